#pragma once
// An injectable clock: wall time, steady time and sleeping. SystemClock() is
// the real one; FakeClock is moved by hand in tests and wakes its sleepers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  // Sleeps for d of this clock's steady time, or until ctx ends (then gives
  // ctx's error).
  virtual Error Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The process's real clock.
Clock& SystemClock();

// Time stands still until Advance. Sleepers wake when the clock reaches their
// time or their context ends (a context's deadline is real time).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime Now() const override;
  SteadyTime Steady() const override;
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  // Moves wall and steady time forward by d and wakes the sleepers due.
  void Advance(std::chrono::nanoseconds d);

  // How many sleepers wait for a time still ahead.
  size_t Sleepers() const;
  // Waits (real time, at most timeout) until Sleepers() >= n; false if not.
  bool AwaitSleepers(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(10));
  // Waits (real time, at most timeout) until a sleeper waits for exactly
  // at: a count can be met by other sleepers while the one meant has not
  // gone to sleep yet.
  bool AwaitSleeperFor(SteadyTime at, std::chrono::nanoseconds timeout = std::chrono::seconds(10));

 private:
  size_t SleepersLocked() const;
  // Waits (real time, at most timeout) until done() holds under mu_.
  template <class P>
  bool awaitChange(std::chrono::nanoseconds timeout, P done);

  mutable std::mutex mu_;
  std::condition_variable_any wake_;     // sleepers wait here
  std::condition_variable_any changed_;  // AwaitSleepers waits here
  WallTime wall_;
  SteadyTime steady_;
  std::vector<SteadyTime> waiting_;  // targets of the current sleepers
};

}  // namespace vantrel::base
