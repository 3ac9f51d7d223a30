#pragma once
// A wake-up with room for one pending poke, between a thread that notices
// changes and a loop that sleeps on a clock until its next deadline.
//
// Threading: Poke from any thread; Take and Wait from the one waiting loop.
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace vantrel::base {

class Wakeup {
 public:
  // Leaves a poke pending and cuts a running Wait short.
  void Poke();
  // Whether a poke was pending; clears it.
  bool Take();
  // Sleeps on clock until deadline or a poke (a pending one returns at once;
  // the poke stays pending for Take); false when ctx ended.
  bool Wait(const Context& ctx, Clock& clock, Clock::SteadyTime deadline);

 private:
  std::mutex mu_;
  bool pending_ = false;
  CancelFunc waiter_;
};

}  // namespace vantrel::base
