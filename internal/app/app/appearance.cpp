// The look: the theme and reduced motion the configuration picks for the
// desktop's appearance, and reduced motion handed to everything that moves.
#include "internal/app/app/app.h"
#include "internal/app/app/observing.h"
#include "internal/desktop/desktop.h"

namespace vantrel::app {

base::Error app::applyLook(const desktop::Look& look, const kernel::Config& cfg) {
  auto t = cfg.ThemeFor(look);
  if (!t) return t.error();
  th = std::move(*t);
  setReduceMotion(cfg.ReduceMotion.For(look));
  return base::Error();
}

void app::setReduceMotion(bool on) {
  reduceMotion = on;
  keyTour.still = on;
  obs->cut = on;
  for (auto& p : panes) p->setReduceMotion(on);
}

}  // namespace vantrel::app
