// The chrome a window draws over its lens, as far as this program fills
// it: the lens bar, the hint bar the key map gives, the frame-time overlay,
// the time bar of the shared time window and the status strip (app_draw.cpp
// fills its content), through the pane's overlay drawer. The chip tests know the registered commands and the
// bound key names.
#include "cmd/vantrel/app.h"
#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

namespace {
constexpr int64_t kFrameBudgetNs = 8333333;
}

void app::markHints() {
  keyNames_.clear();
  if (keys)
    for (const command::Binding& b : keys->Bindings()) keyNames_.insert(keys->Name(b.Keys));
  chipTests_.Command = [this](std::string_view w) { return cmds.Lookup(w) != nullptr; };
  chipTests_.Key = [this](std::string_view w) { return keyNames_.contains(w); };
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
  if (p.ui.lensBar) {
    if (lensBar_.Entries.empty())
      for (const char* name : kLensNames) lensBar_.Entries.push_back(ui::LensEntry{"", name, false});
    int active = -1;
    for (size_t i = 0; i < lensBar_.Entries.size(); i++)
      if (lensBar_.Entries[i].Name == p.lensName()) active = static_cast<int>(i);
    u.DrawLensBar(lensBar_, active);
  }
  if (const std::vector<ui::Hint>* hs = shownHints()) u.HintBar(*hs);
  if (overlay) {
    whyText.clear();
    why.appendRates(whyText);
    stats_ = ui::FrameStats{};
    for (size_t i = 0; i < frames.Len(); i++) stats_.Add(frames.At(i));
    u.FrameOverlay(stats_, base::Duration(kFrameBudgetNs), whyText);
  }
  auto [from, to] = win.Bounds(now());
  timeBar_.From = from;
  timeBar_.To = to;
  timeBar_.Span = win.Span;
  timeBar_.Live = win.Live;
  u.DrawTimeBar(timeBar_);
  u.StatusStrip(status(scale));
}

}  // namespace vantrel::app
