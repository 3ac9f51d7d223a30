/*
 * Builds an application on fake surfaces: the constructor wires app, hooks and loop together and
 * adds n - 1 further views, and front then puts a fake lens on a pane's stage.
 */
#include "cmd/vantrel/shell_rig.h"

#include "internal/text/text.h"

namespace vantrel::app {

shellRig::shellRig(int n, float w, float h) {
  auto first = std::make_unique<fakeSurface>(1, w, h);
  auto made = app::make(false, "linux", "fake", theme::Default(), clock);
  (*made)->hooks = &hooks;
  // Taken before the app is moved into the loop, which leaves made holding null.
  hooks.owner = made->get();
  lp = std::make_unique<loop>(std::move(first), std::move(*made), nullptr, txt, clock, log, probe);
  lp->open = [this](surface&, float ww, float hh) -> base::Result<std::unique_ptr<surface>> {
    auto [sw, sh] = windowSize(ww, hh);
    return std::unique_ptr<surface>(std::make_unique<fakeSurface>(nextID++, sw, sh));
  };
  for (int i = 1; i < n; i++) {
    (void)a().openView();
    a().current().w = w;
    a().current().h = h;
    lp->mirror();
  }
  lp->useFocus();
}

lens::FakeLens& shellRig::front(size_t i) {
  pane& p = *a().panes.at(i);
  auto f = std::make_shared<lens::FakeLens>("probe");
  (void)p.lenses.Add("probe", f);
  // Add has to come first, since the result of Get is dereferenced.
  p.stage = std::make_unique<lens::Stage>(*p.lenses.Get("probe"));
  fakes.push_back(f);
  return *f;
}

}  // namespace vantrel::app
