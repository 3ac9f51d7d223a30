/*
 * Sets up the application with its first pane and steers input to whatever should take it. make
 * opens the pane, registers the commands and only then binds the keys, because the keymap is built
 * from the command table. Input enters at handle, which tries quitting, closing, cancelling a
 * request, the palette and the panels before it falls back to route. There, strokes go to the
 * keymap, and pointer events run down a chain that stops at the first taker and otherwise reaches
 * the front lens.
 */
#include "internal/app/app/app.h"
#include "internal/app/app/controlling.h"
#include "internal/app/app/narration.h"
#include "internal/app/app/observing.h"
#include "internal/app/app/palette.h"
#include "internal/app/reload/reload.h"
#include "internal/nl/assist/assist.h"
#include "internal/control/acting/acting.h"

#include <algorithm>

#include "base/alloc_hook.h"
#include "internal/command/keys.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

namespace {
// Modifiers are ignored, so Shift+Escape counts as Escape too.
bool isKey(const input::Event& ev, input::Key k) { return ev.Kind == input::Kind::KeyPress && ev.Key == k; }
}  // namespace

// The pointers start on do-nothing members, so they can be called before anything real is set.
// hooks moves to the palette glue once that exists.
app::app(base::Clock& c) : notices(&noNotices_), clock(&c), hooks(&absent_), ops(&noOps_) {
  now = [this] { return clock->Now(); };
  obs = std::make_unique<observing>(*this);
  observed = obs->log.get();
  narr = std::make_unique<narrating>(*this);
  palette = std::make_unique<paletteGlue>(*this);
  hooks = palette.get();
  // What the palette asks of the command table goes through its runner.
  palette->table.run = [this](std::string_view id, const command::Args& args) { (void)runCommand(id, args); };
  palette->table.filterTo = [this](std::string_view f) { filterTo(f); };
  palette->table.visit = [this](const model::EntityRef& ref) {
    // Starts from the present place, so the camera stays as it is unless ops has one for this ref.
    nav::Place p = here();
    p.Focus = ref;
    if (auto cam = ops->focusPlace(*pane_, ref)) p.Camera = *cam;
    visit(p);
  };
  makeAssistant();
  useActions(nullptr);
}

app::~app() = default;

base::Result<std::unique_ptr<app>> app::make(bool reduceMotion, std::string goos, std::string driver,
                                             const theme::Theme& th, base::Clock& clock, text::Source* txt) {
  std::unique_ptr<app> a(new app(clock));
  a->th = th;
  a->txt = txt;
  a->goos = std::move(goos);
  a->driver = std::move(driver);
  auto p = a->newPane();
  if (!p) return base::Fail(p.error());
  a->use(*p);
  a->setReduceMotion(reduceMotion);
  if (base::Error err = a->registerCommands()) return base::Fail(err);
  // The raw pointer stays good after the return, since moving the unique_ptr doesn't move the app.
  a->cmds.Observe([p = a.get()](std::string_view id) { p->tourTried(id); });
  if (base::Error err = a->bindKeys({})) return base::Fail(err);
  return a;
}

// The pane joins panes last, so a failure in making it leaves the list as it was, and
// panes.empty() is true for the first pane only. The caller gets a pointer that panes owns.
base::Result<pane*> app::newPane() {
  auto p = pane::make(th, txt);
  if (!p) return base::Fail(p.error());
  (*p)->ui.lensBar = chrome.ShowsLensBar();
  topologyOf(**p, config.Topology);
  metricLensesOf(**p);
  detailOf(**p);
  geoOf(**p, config.Geo);
  giveChrome(**p);
  (*p)->setReduceMotion(reduceMotion);
  (*p)->useFeed(feed, panes.empty());
  hooks->setCatalogue(**p, catalogue);
  panes.push_back(std::move(*p));
  return panes.back().get();
}

base::Error app::bindKeys(const command::Overrides& overrides) {
  // A bad override returns here with the old keymap and hints still in force. Past this point,
  // everything derived from the keys is rebuilt.
  auto km = command::NewKeymap(cmds, goos, defaultKeys(), overrides);
  if (!km) return km.error();
  keys.emplace(std::move(*km));
  this->overrides = overrides;
  hintsBy.bars = hintBars(*keys);
  hintsBy.chords = chordHints(*keys);
  hintsBy.latency = latencyHints(*keys);
  markHints();
  lensBar_.Entries = barEntries(*keys);
  palette->bound();
  detailKeys();
  // Skipped while a request is running, so that rebinding keys doesn't wipe its panel.
  if (!hooks->asking()) narr->panel.Reset(narr->askHint());
  return base::Error();
}

const std::vector<ui::Hint>* app::shownHints() {
  if (!keys) return nullptr;
  return vantrel::app::shownHints(hintsBy, *keys, clock->Steady(), latency, hints, pane_->lensName());
}

void app::useChrome(const kernel::Chrome& c) {
  chrome = c;
  for (auto& p : panes) p->ui.lensBar = c.ShowsLensBar();
}

void app::handle(const input::Event& ev) {
  base::AllocTag watched(base::AllocPath::Render);
  using input::Kind;
  // Only a press clears the note, so it survives pointer moves and releases. The line of a running
  // action stays.
  if (ev.Kind == Kind::KeyPress || ev.Kind == Kind::PointerDown) {
    pane_->note.clear();
    if (!hooks->actionRunning()) hooks->clearActionLine();
  }
  if (ev.Kind == Kind::PointerDown || ev.Kind == Kind::Wheel || ev.Kind == Kind::KeyPress) acted();
  if (ev.Kind == Kind::Quit) {
    quit = true;
  } else if (ev.Kind == Kind::CloseRequest) {
    closeView(pane_);
  } else if (isKey(ev, input::KeyEsc) && !hooks->actionsOpen() && hooks->cancelAsk()) {
    // The running request is cancelled and the Escape consumed.
  } else if (hooks->paletteOpen() && !(acts && acts->panel.Confirming())) {
    // While a confirm step is shown it takes the keys, not the palette.
    hooks->paletteInput(ev);
  } else if (!panelKey(ev)) {
    route(ev);
  }
  tourPointer(ev);
}

bool app::tourKey(const input::Event& ev) {
  if (!touring() || ev.Kind != input::Kind::KeyPress || ev.Mods != 0) return false;
  if (ev.Key == input::KeyEsc) {
    endTour();
    return true;
  }
  if (ev.Key == input::KeyEnter) {
    advanceTour();
    return true;
  }
  return false;
}

// A drag counts from a travel of 4, so a press that slips by 3 doesn't advance the tour.
void app::tourPointer(const input::Event& ev) {
  if (!touring() || !(keyTour.on ? keyTour.countsPointer() : hooks->tourCountsPointer())) return;
  bool used = ev.Kind == input::Kind::Wheel || ev.Kind == input::Kind::Pinch ||
              (ev.Kind == input::Kind::PointerMove && pane_->ptr.pressed && pane_->ptr.travel >= 4);
  if (used) advanceTour();
}

// Stops at the first taker. Actions come first, so Escape or Enter in a confirm step never reaches
// the tour.
bool app::panelKey(const input::Event& ev) {
  appHooks& h = *hooks;
  return h.actionKey(ev) || h.confirmKey(ev) || tourKey(ev) || updatesKey(ev) || h.updatesKey(ev) || sourcesKey(ev) || h.sourcesKey(ev) ||
         obs->changesKey(ev) || h.changesKey(ev) || narr->narrationKey(ev) || h.narrationKey(ev);
}

void app::route(const input::Event& ev) {
  using input::Kind;
  if (ev.Kind == Kind::KeyPress) {
    if (keys) failed(keys->Press(command::Stroke{ev.Key, ev.Mods}, clock->Steady()).Err);
    return;
  }
  if (ev.Kind == Kind::TextInput || ev.Kind == Kind::TextEditing) return;
  // Must come before the lens handles the event, which may move the camera.
  latencyProbe.observe(*pane_->cam, ev, cameraOrigin());
  appHooks& h = *hooks;
  if (lensBarClick(ev) || h.lensBarClick(ev) || actionsPointer(ev) || updatesPointer(ev) || h.updatesPointer(ev) || sourcesPointer(ev) || h.sourcesPointer(ev) || obs->changesPointer(ev) || h.changesPointer(ev) ||
      narr->narrationPointer(ev) || h.narrationPointer(ev) || obs->newsClick(ev) || h.newsClick(ev) || versionClick(ev) || h.versionClick(ev) || hintClick(ev) || h.hintClick(ev) ||
      sourceClick(ev) || h.sourceClick(ev) ||
      timeInput(ev) || h.timeInput(ev))
    return;
  // Handle runs for whichever lens is in front, but only the topology pane marks the camera as
  // moved. Hover is updated either way.
  if (pane_->stage->Front().Lens->Handle(ev) && pane_->stage->Front().Lens.get() == pane_->topo) pane_->moved = true;
  point(ev);
  h.point(ev);
}

}  // namespace vantrel::app
