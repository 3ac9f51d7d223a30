// The chrome a window draws over its lens, as far as this program fills
// it: the hint bar the key map gives, the time bar of the shared time
// window and the status strip with the window's note, through the pane's
// overlay drawer. The chip tests know the registered commands and the
// bound key names.
#include "cmd/vantrel/app.h"
#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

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
  if (const std::vector<ui::Hint>* hs = shownHints()) u.HintBar(*hs);
  auto [from, to] = win.Bounds(now());
  timeBar_.From = from;
  timeBar_.To = to;
  timeBar_.Span = win.Span;
  timeBar_.Live = win.Live;
  u.DrawTimeBar(timeBar_);
  status_.Right = p.note;
  u.StatusStrip(status_);
}

}  // namespace vantrel::app
