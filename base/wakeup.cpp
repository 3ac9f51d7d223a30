/*
 * Hands the waiting loop's cancel function to pokers under the mutex, so that a poke ends the
 * clock sleep early.
 */
#include "base/wakeup.h"

#include <utility>

namespace vantrel::base {

void Wakeup::Poke() {
  CancelFunc w;
  {
    std::lock_guard g(mu_);
    pending_ = true;
    w = waiter_;
  }
  if (w) w();
}

bool Wakeup::Take() {
  std::lock_guard g(mu_);
  return std::exchange(pending_, false);
}

bool Wakeup::Wait(const Context& ctx, Clock& clock, Clock::SteadyTime deadline) {
  auto [child, cancel] = WithCancel(ctx);
  bool now;
  {
    // Setting the waiter and reading the flag under one lock leaves no gap for a poke to slip
    // through.
    std::lock_guard g(mu_);
    waiter_ = cancel;
    now = pending_;
  }
  if (!now) {
    auto left = deadline - clock.Steady();
    if (left > std::chrono::nanoseconds(0)) (void)clock.Sleep(child, left);
  }
  {
    std::lock_guard g(mu_);
    waiter_ = nullptr;
  }
  cancel();
  return !ctx.Err();
}

}  // namespace vantrel::base
