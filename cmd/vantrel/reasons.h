#pragma once
// Frames by cause: the counts of the current one-second window, the rates
// of the last finished one and their text for the frame-time overlay; and
// the ring of the last 240 frame intervals.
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

// The last 240 frame intervals, oldest overwritten first.
class frameTimes {
 public:
  static constexpr size_t kCap = 240;
  void Add(base::Duration d);
  size_t Len() const { return n_; }
  // The i-th interval, 0 the oldest held.
  base::Duration At(size_t i) const { return ring_[(head_ + kCap - n_ + i) % kCap]; }
  base::Duration Last() const { return n_ == 0 ? base::Duration() : At(n_ - 1); }

 private:
  std::array<base::Duration, kCap> ring_{};
  size_t head_ = 0, n_ = 0;
};

}  // namespace vantrel::app
