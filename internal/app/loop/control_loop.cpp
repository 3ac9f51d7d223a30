// The loop's side of the control jobs: the control side woken through the
// first surface, and the socket opened when the configuration allows it.
#include "internal/app/app/controlling.h"
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/app/pane/pane.h"
#include "internal/app/app/view_block.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"

namespace vantrel::app {

std::function<void()> loop::startControl(const base::Context& ctx, const kernel::Config& cfg) {
  std::function<void()> wake;
  if (!wins.empty() || win) wake = [w = waker] { w->poke(); };
  application().ctl = std::make_unique<ops::controlling>(std::move(wake), log);
  auto paths = kernel::hostPaths();
  if (!paths) {
    log.Warn("no control socket", {{"err", paths.error()}});
    return [] {};
  }
  auto stop = ops::listenControl(ctx, paths->ControlSocket, *application().ctl, log, cfg);
  if (!stop) {
    log.Warn("no control socket", {{"err", stop.error()}});
    return [] {};
  }
  return std::move(*stop);
}

}  // namespace vantrel::app
