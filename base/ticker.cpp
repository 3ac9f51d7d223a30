/*
 * Sleeps until the next grid point, then offers the current steady time to a one-slot channel;
 * Stop cancels the context the sleep watches before it joins the thread.
 */
#include "base/ticker.h"

namespace vantrel::base {

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period, std::function<void()> wake)
    : clock_(clock), period_(period), ticks_(1, std::move(wake)) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
  if (period_ > std::chrono::nanoseconds::zero()) thread_ = std::jthread([this] { Run(); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

// A late wake sends one tick: with next 20, period 10 and now 45, next becomes 20 + 10 * (1 + 2) =
// 50.
void Ticker::Run() {
  Clock::SteadyTime next = clock_.Steady() + period_;
  for (;;) {
    Clock::SteadyTime now = clock_.Steady();
    if (now < next) {
      if (clock_.Sleep(ctx_, next - now)) return;
      continue;
    }
    (void)ticks_.TrySend(now);  // a slow reader loses this tick
    // Skip the grid points already passed.
    next += period_ * (1 + (now - next) / period_);
  }
}

}  // namespace vantrel::base
