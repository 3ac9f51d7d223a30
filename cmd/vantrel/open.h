#pragma once
// Opening the main loop: the first window, the text system, the theme from
// the configuration and the desktop's look, the application object and its
// keys; and the windows body that runs it (runWindows in serve.h).
//
// Threads: the main thread only.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/vantrel/surface.h"
#include "internal/kernel/state.h"

namespace vantrel::kernel {
class Logger;
struct Config;
struct OpenedConfig;
}  // namespace vantrel::kernel

namespace vantrel::app {

class loop;
class world;
struct options;

// How windows are made: the SDL windows, or a test's doubles.
struct windowMaker {
  // The first window, titled "Vantrel", of that logical size.
  std::function<base::Result<std::unique_ptr<surface>>(float w, float h, bool vsync)> first;
  // Further windows beside the first, with the same vsync choice.
  std::function<opener(bool vsync)> more;
  // The video driver's name once a window is open.
  std::function<std::string()> driver;
  // Whether the program was started through the system's dynamic loader.
  std::function<bool()> byLoader;
};

// The SDL windows.
windowMaker sdlWindows();

[[nodiscard]] base::Result<std::unique_ptr<loop>> openLoop(const base::Context& ctx, bool vsync,
                                                           const kernel::WindowState& first, kernel::Logger& log,
                                                           const kernel::Config& cfg, const windowMaker& make,
                                                           base::Clock& clock = base::SystemClock());

// The error with the hint for a system that keeps the window libraries out
// of reach, when the program was started through the system's loader.
[[nodiscard]] base::Error noWindow(const base::Error& err, bool startedByLoader);

// The remembered windows and the windows file; warnings when unreadable or
// without host paths (then no list and no path).
std::pair<std::vector<kernel::WindowState>, std::string> loadWindows(kernel::Logger& log);

// The windows body over a window maker (runWindows uses sdlWindows()).
[[nodiscard]] base::Error runWindowsWith(const base::Context& ctx, world& w, std::FILE* out, kernel::Logger& log,
                                         const kernel::OpenedConfig& cfg, const options& o, const windowMaker& make);

}  // namespace vantrel::app
