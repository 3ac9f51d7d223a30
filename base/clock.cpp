/*
 * Provides the real clock over the standard ones, and a fake whose time moves only by Advance. A
 * fake Sleep records its target and blocks on wake_; Advance moves both times under mu_, then
 * notifies. Sleepers that come or go, and Advance, also signal changed_, where the Await calls
 * block.
 */
#include "base/clock.h"

#include <algorithm>

namespace vantrel::base {

namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) override { return SleepFor(ctx, d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start), steady_(std::chrono::hours(1)) {}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard g(mu_);
  return wall_;
}

Clock::SteadyTime FakeClock::Steady() const {
  std::lock_guard g(mu_);
  return steady_;
}

Error FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  if (Error err = ctx.Err()) return err;
  if (d <= std::chrono::nanoseconds::zero()) return {};
  // Fixed before waiting, so advances add up: a 10 s sleep wakes after 9 s and 1 s.
  SteadyTime target = steady_ + d;
  waiting_.push_back(target);
  changed_.notify_all();
  Error err = Wait(ctx, wake_, lk, [&] { return steady_ >= target; });
  // The lock is held again here. Sleepers with equal targets may remove each other's entry, which
  // changes nothing.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), target));
  changed_.notify_all();
  return err;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard g(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    steady_ += d;
  }
  wake_.notify_all();
  changed_.notify_all();
}

// A woken sleeper stays in waiting_ until its thread runs, so targets already reached are not
// counted.
size_t FakeClock::SleepersLocked() const {
  return static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [&](SteadyTime t) { return t > steady_; }));
}

size_t FakeClock::Sleepers() const {
  std::lock_guard g(mu_);
  return SleepersLocked();
}

// done runs with mu_ held, so it must not call methods that lock it, such as Sleepers.
template <class P>
bool FakeClock::awaitChange(std::chrono::nanoseconds timeout, P done) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  std::unique_lock lk(mu_);
  bool ok = Wait(ctx, changed_, lk, done).ok();
  lk.unlock();
  cancel();
  return ok;
}

bool FakeClock::AwaitSleepers(size_t n, std::chrono::nanoseconds timeout) {
  return awaitChange(timeout, [&] { return SleepersLocked() >= n; });
}

bool FakeClock::AwaitSleeperFor(SteadyTime at, std::chrono::nanoseconds timeout) {
  return awaitChange(timeout, [&] { return at > steady_ && std::find(waiting_.begin(), waiting_.end(), at) != waiting_.end(); });
}

}  // namespace vantrel::base
