// The chrome a window draws over its lens, as far as this program fills
// it: the lens bar, the hint bar the key map gives, the frame-time overlay,
// the time bar of the shared time window with the world's events, the status
// strip (app_draw.cpp fills its content) and the tour's card, through the
// pane's overlay drawer. The chip tests know the registered commands and the
// bound key names; a chip pressed in the strip runs.
#include "internal/app/app/app.h"
#include "internal/app/app/narration.h"
#include "internal/app/app/observing.h"
#include "internal/app/app/palette.h"
#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

namespace {
constexpr int64_t kFrameBudgetNs = 8333333;
}

void app::markHints() {
  hintKeys_.clear();
  if (keys)
    for (const command::Binding& b : keys->Bindings()) hintKeys_.try_emplace(keys->Name(b.Keys), b);
  chipTests_.Command = [this](std::string_view w) { return cmds.Lookup(w) != nullptr; };
  chipTests_.Key = [this](std::string_view w) { return hintKeys_.contains(w); };
  chipTests_.Version++;
}

void app::giveChrome(pane& p) {
  auto* sys = dynamic_cast<text::System*>(txt);
  if (!sys || p.chrome) return;
  p.chrome = std::make_unique<ui::UI>(*sys, th);
  p.chrome->SetHints(&chipTests_);
}

void app::drawChrome(draw::List& list, float scale) {
  pane& p = *pane_;
  if (!p.chrome) return;
  ui::UI& u = *p.chrome;
  u.SetTheme(th);
  u.SetScale(scale);
  u.SetLensBar(p.ui.lensBar);
  u.Begin(list, p.w, p.h);
  drawLensBar(u);
  if (const std::vector<ui::Hint>* hs = shownHints()) u.HintBar(*hs);
  if (overlay) {
    whyText.clear();
    why.appendRates(whyText);
    u.FrameOverlay(frames, base::Duration(kFrameBudgetNs), whyText);
  }
  u.DrawTimeBar(timeBar());
  u.StatusStrip(status(scale));
  drawSidePanels(u);
  if (const ui::Peek* card = peekContent()) u.PeekCard(*card, p.ptr.pos);
  drawTour(u);
}

const ui::TimeBar& app::timeBar() {
  auto [from, to] = win.Bounds(now());
  timeBar_.From = from;
  timeBar_.To = to;
  timeBar_.Span = win.Span;
  timeBar_.Live = win.Live;
  timeBar_.Loc = loc;
  timeBarEvents();
  return timeBar_;
}

void app::drawSidePanels(ui::UI& u) {
  narr->draw(u);
  obs->draw(u);
  drawSources(u);
  drawUpdates(u);
  drawActions(u);
}

void app::timeBarEvents() {
  // The snapshot's event times; the bar skips those outside the window.
  const model::SnapshotPtr& w = pane_->view.World;
  if (w == timeBarWorld_) return;
  timeBarWorld_ = w;
  timeBar_.Events.clear();
  if (w) w->Events([&](const model::Event& e) { timeBar_.Events.push_back(e.At); });
}

bool app::hintClick(const input::Event& ev) {
  pane& p = *pane_;
  if (!p.chrome || ev.Kind != input::Kind::PointerDown || ev.Button != 1) return false;
  auto [hit, ok] = p.chrome->HintHit(strip, draw::Point{ev.Pos.X, ev.Pos.Y});
  if (!ok) return false;
  runHint(hit.Text, hit.Key);
  return true;
}

void app::runHint(std::string_view text, bool key) {
  std::string id;
  command::Args args;
  if (key) {
    if (auto it = hintKeys_.find(text); it != hintKeys_.end()) {
      id = it->second.Command;
      args = it->second.Args;
    }
  } else {
    id = std::string(text);
  }
  if (base::Error err = cmds.Check(id, args)) {
    if (palette) palette->openWith(">" + id + " ");
    return;
  }
  (void)runCommand(id, args);
}

}  // namespace vantrel::app
