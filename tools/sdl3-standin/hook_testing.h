#pragma once
// Helpers for tests and benchmarks that drive the stand-in through its hook:
// finding the hook of the loaded library and reading the call log as text.
// Header only. Threading: as hook.h (the log belongs to the rendering thread).
#include <dlfcn.h>

#include <string>
#include <vector>

#include "tools/sdl3-standin/hook.h"

namespace vantrel::standin {

// The hook of the SDL3 library this process loaded (with RTLD_GLOBAL, as the
// program's loader does); null when none is loaded or it is not the stand-in.
inline const StandinHook* FindHook() {
  auto get = reinterpret_cast<StandinHookFn>(dlsym(RTLD_DEFAULT, StandinHookSymbol));
  return get != nullptr ? get() : nullptr;
}

// The call log, one line a call, oldest first.
inline std::vector<std::string> LogLines(const StandinHook& h) {
  std::vector<std::string> out;
  out.reserve(h.logSize());
  for (size_t i = 0; i < h.logSize(); i++) {
    char buf[512];
    h.logLine(i, buf, sizeof buf);
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace vantrel::standin
