/*
 * Runs the application's tick for the current pane: takes in what has arrived, hands the view to
 * the lenses, steps what moves and draws the frame. syncWhy is the full pass, which flushes the
 * world and polls for replies; syncView is the shorter one, told by its caller whether the world
 * moved. Both answer with a cause and whether anything changed. step then advances camera, lenses
 * and stage by the time passed, and draw fills the pane's lens frame before the stage reads it.
 */
#include "internal/app/app/app.h"
#include "internal/lens/geo/geo.h"
#include "internal/app/app/narration.h"
#include "internal/app/app/observing.h"
#include "internal/scene/camera.h"
#include "internal/app/world/world.h"
#include "internal/draw/list.h"

namespace vantrel::app {

void app::resize(float w, float h) {
  pane_->w = w;
  pane_->h = h;
  pane_->fitCamera(th);
}

// The strongest cause wins: world before series before input, so a tick with both new feed data
// and a poke reports Series. Without a world just the control socket and the assistant are polled,
// and the assistant waits a tick when control had something.
std::pair<cause, bool> app::syncWhy() {
  worldMoved = false;
  pane_->fitCamera(th);
  appHooks& hk = *hooks;
  if (!world) {
    if (pollControl()) return {cause::Input, true};
    return {cause::Input, hk.pollAsk()};
  }
  // The flush comes first because syncLenses takes its snapshot from the world; later, the lenses
  // would show the state before this commit.
  bool committed = world->flush();
  followLeader();
  obs->observe();
  if (committed) {
    hk.collectEvents();
    refreshCatalogue();
  }
  bool lenses = syncLenses();
  if (narr->sync()) lenses = true;
  bool machine = focusMachine();
  bool fed = syncFeeds();
  // Counts as a commit from here on, for the panels and worldMoved, but does not bring on the
  // event collection above.
  if (obs->update()) committed = true;
  lenses = lenses || machine;
  // When a reply came in, takePoke is not called, so a poke stays for a later pass.
  bool poked = pollReplies() || pane_->takePoke();
  bool dotted = redot();
  // Runs after redot and the lenses, as the panels are told whether either of them changed.
  bool panels = syncPanels(committed || dotted || lenses);
  worldMoved = committed || dotted;
  if (committed || lenses || dotted || panels) return {cause::World, true};
  if (fed) return {cause::Series, true};
  return {cause::Input, poked};
}

std::pair<cause, bool> app::syncView(bool moved) {
  if (!world) return {cause::Input, false};
  followLeader();
  bool lenses = syncLenses();
  bool fed = syncFeeds();
  bool panels = syncPanels(moved || lenses);
  bool poked = pane_->takePoke();
  if (moved || lenses || panels) return {cause::World, true};
  if (fed) return {cause::Series, true};
  return {cause::Input, poked};
}

// Without a world the view keeps its snapshot and placement, and the lenses are still updated with
// focus and selection.
bool app::syncLenses() {
  if (world) {
    lens::View& v = pane_->view;
    if (v.World != world->snap()) v.World = world->snap();
    auto placed = world->layout().Placement();
    if (v.Placement != placed) v.Placement = std::move(placed);
    if (pane_->geo) pane_->geo->SetTrailStore(&world->trails());
    timeBarEvents();
  }
  return updateLenses();
}

bool app::updateLenses() {
  lens::View& v = pane_->view;
  v.Focus = pane_->focus;
  if (v.Selected != selected) v.Selected = selected;
  regroup();
  bool changed = false;
  // Update stands left of the || so that each lens gets the view even after an earlier one has
  // reported a change.
  for (lens::Lens* l : pane_->lenses.All()) changed = l->Update(v) || changed;
  return changed;
}

bool app::syncFeeds() {
  followBack();
  bool series = pollSeries();
  bool events = pollEvents();
  return series || events;
}

bool app::pollReplies() {
  appHooks& h = *hooks;
  // Every poll runs on every tick, whatever the others return.
  bool any = false;
  // A braced list runs its elements in order.
  for (bool got : {h.pollPalette(), h.pollAction(), pollSources(), h.pollSources(), pollRefusals(), h.pollRefusals(),
                   pollLeftOut(), h.pollLeftOut(), pollInstalls(), h.pollInstalls(), pollDownloaded(), h.pollDownloaded(), askMissing(),
                   h.askMissing(), pollReleaseDownloaded(), h.pollReleaseDownloaded(), pollReleaseInstalled(),
                   h.pollReleaseInstalled(), pollChecks(), h.pollChecks(),
                   h.lapseProposal(), pollControl(), h.pollAsk()})
    any = any || got;
  return any;
}

bool app::chordWaiting() { return keys && keys->Waiting(clock->Steady()).second; }

// Time left until the waiting chord lapses; nothing when no chord is pending or its window has
// passed. With a window of 800 ms armed 300 ms ago it gives 500 ms and one nanosecond.
std::optional<base::Duration> app::chordLeft() {
  if (!keys || !keys->Pending()) return std::nullopt;
  auto now = clock->Steady();
  if (!keys->Waiting(now).second) return std::nullopt;
  // The window is inclusive: wake just past its end.
  auto left = keys->ArmedAt() + command::Keymap::kChordWindow - now;
  return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 1);
}

// A pending search counts only while the palette is open, and the hooks' ringing only while their
// tour is on; the latency display alone keeps this true.
bool app::animating() {
  appHooks& h = *hooks;
  return latency || peekDue() || keyTour.rings() || (h.tourOn() && h.ringing()) || (h.paletteOpen() && h.paletteSearching()) ||
         !pane_->cam->Settled() || !pane_->stage->Settled() || obs->newsFading(now()) ||
         h.newsFading() || (world && !world->layout().Idle());
}

// Hover is worked out last, since a moving camera or stage can bring something else under a
// pointer that stands still.
void app::stepView(base::Duration dt) {
  pane_->cam->Step(dt.Nanoseconds());
  for (lens::Lens* l : pane_->lenses.All()) l->Step(dt, th);
  pane_->stage->Step(dt, th);
  aimWaiting();
  updateHover();
}

void app::step(base::Duration dt) {
  stepView(dt);
  keyTour.grow(dt);
  if (hooks->tourOn()) hooks->stepTour(dt);
}

data::TimeWindow app::dataWindow() const {
  auto [from, to] = win.Bounds(now());
  return data::TimeWindow{model::TimePoint(from), model::TimePoint(to)};
}

// The duration means something only with the pending flag; zero or less is due, so a breath that
// is 5 ms late still gets its frame.
bool app::breathFrameDue() {
  auto [d, pending] = breathDue();
  return pending && d <= base::Duration();
}

bool app::liveFrameDue() {
  auto [d, pending] = timeDue();
  return pending && d <= base::Duration();
}

void app::draw(draw::List& list, float scale) {
  pane& p = *pane_;
  p.ui.scale = scale;
  p.scale = scale;
  p.drawnAt = now();
  p.drawnSteady = clock->Steady();
  lens::Frame& f = p.lensFrame;
  f.Full = {0, 0, p.w, p.h};
  f.Content = p.content(th);
  f.Scale = scale;
  f.Window = dataWindow();
  f.Live = win.Live;
  p.frameNew();
  p.stage->Draw(list, th, f);
  obs->seeShown();
  hooks->seeShown();
  // From here on things are drawn over the lens; the palette goes last so that it covers the
  // chrome and the latency display.
  list.SetLayer(draw::LayerOverlay);
  // The hint bar shows a chord's hints while it waits (chordLapsed).
  chordShown = chordWaiting();
  drawChrome(list, scale);
  if (latency) drawLatency(list, scale);
  hooks->drawPalette(list);
}

}  // namespace vantrel::app
