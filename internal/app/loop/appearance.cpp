// The desktop look followed once per pass, and the theme handed to the
// windows.
#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/desktop/desktop.h"
#include "internal/kernel/log.h"

namespace vantrel::app {

bool loop::followDesktop() {
  auto [look, version] = desktop::LookOf(desk.get());
  if (version == deskSeen) return false;
  deskSeen = version;
  if (base::Error err = app_->applyLook(look, app_->config)) {
    log.Warn("desktop appearance", {{"err", err}});
    return false;
  }
  useTheme();
  return true;
}

void loop::useTheme() {
  for (auto& w : wins) w->surf->SetBloom(app_->th.Bloom);
  const theme::Colour& c = app_->th.Colours.Background;
  bg = {c.R, c.G, c.B, c.A};
}

}  // namespace vantrel::app
