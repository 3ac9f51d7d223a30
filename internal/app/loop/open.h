#pragma once
// Opening the main loop: the first window, the text system, the theme from
// the configuration and the desktop's look, the application object and its
// keys (the windows body that runs it is internal/app/shell).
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
#include "internal/app/loop/surface.h"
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

}  // namespace vantrel::app
