#pragma once
// Ticks at a fixed period on its own thread, into a queue of one: a reader
// that falls behind finds one tick waiting, the others dropped, and the next
// ones stay on the period's grid.
#include <chrono>
#include <functional>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace vantrel::base {

class Ticker {
 public:
  // period must be positive; a ticker with no positive period never ticks.
  // wake, when given, runs after each tick is queued (see Chan).
  Ticker(Clock& clock, std::chrono::nanoseconds period, std::function<void()> wake = {});
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The ticks: the clock's steady time at which each was sent.
  Chan<Clock::SteadyTime>& C() { return ticks_; }

  // Stops ticking and joins the thread; more calls do nothing.
  void Stop();

 private:
  void Run();

  Clock& clock_;
  const std::chrono::nanoseconds period_;
  Chan<Clock::SteadyTime> ticks_;
  Context ctx_;
  CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace vantrel::base
