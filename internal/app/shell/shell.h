#pragma once
// The windowed program's one entry: the body that runs the windows (the main
// loop over the SDL windows, or one of the benchmark modes) once the world is
// wired, and the remembered windows it reopens.
//
// Threads: the main thread only (the body's thread under serve).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/app/loop/open.h"
#include "internal/app/shell/options.h"

namespace vantrel::kernel {
class Logger;
struct OpenedConfig;
struct WindowState;
}  // namespace vantrel::kernel

namespace vantrel::app {

class world;

// The windows body over the SDL windows.
[[nodiscard]] base::Error runWindows(const base::Context& ctx, world& w, std::FILE* out, kernel::Logger& log,
                                     const kernel::OpenedConfig& cfg, const options& o);

// The windows body over a window maker (runWindows uses sdlWindows()).
[[nodiscard]] base::Error runWindowsWith(const base::Context& ctx, world& w, std::FILE* out, kernel::Logger& log,
                                         const kernel::OpenedConfig& cfg, const options& o, const windowMaker& make);

// The remembered windows and the windows file; warnings when unreadable or
// without host paths (then no list and no path).
std::pair<std::vector<kernel::WindowState>, std::string> loadWindows(kernel::Logger& log);

}  // namespace vantrel::app
