/*
 * Supplies the window maker for a build without windows: asking it for a window always fails with
 * advice to use --dump-world.
 */
#include "cmd/vantrel/open.h"
#include "internal/selfpath/selfpath.h"

namespace vantrel::app {

windowMaker sdlWindows() {
  windowMaker m;
  m.first = [](float, float, bool) -> base::Result<std::unique_ptr<surface>> {
    return base::Fail(base::New("no window: the windowed application is not part of this build; use --dump-world"));
  };
  m.byLoader = [] { return selfpath::StartedByLoader(); };
  return m;
}

}  // namespace vantrel::app
