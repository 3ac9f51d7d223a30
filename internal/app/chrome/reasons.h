#pragma once
// Frames by cause: the counts of the current one-second window, the rates
// of the last finished one and their text for the frame-time overlay.
//
// Threads: the main thread only.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "modules/self/probe.h"

namespace vantrel::app {

using cause = self::FrameReason;
using steadyTime = std::chrono::steady_clock::time_point;

class frameReasons {
 public:
  // Counts one frame of the cause at now; the frame that closes a second
  // counts in the next window.
  void add(cause c, steadyTime now);
  // Appends "name rate/s" for each cause with a rate, two spaces apart.
  std::string& appendRates(std::string& buf) const;

  std::array<int64_t, self::kFrameReasons> count{};
  std::array<double, self::kFrameReasons> rate{};
  steadyTime since{};
};

}  // namespace vantrel::app
