#include "base/wakeup.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel::base {
namespace {

TEST(Wakeup, PokesCutWaitsShortAndStayPendingUntilTaken) {
  FakeClock clock;
  Wakeup w;
  auto far = clock.Steady() + std::chrono::hours(1);
  // A poke before the wait: it returns at once and the poke is still there.
  w.Poke();
  EXPECT_TRUE(w.Wait(Background(), clock, far));
  EXPECT_TRUE(w.Take());
  EXPECT_FALSE(w.Take());
  // A poke from another thread ends a sleeping wait.
  std::thread poker([&] {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    w.Poke();
  });
  EXPECT_TRUE(w.Wait(Background(), clock, far));
  poker.join();
  EXPECT_TRUE(w.Take());
  // The deadline passing ends it too, with nothing pending.
  std::thread advancer([&] {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(std::chrono::hours(2));
  });
  EXPECT_TRUE(w.Wait(Background(), clock, far));
  advancer.join();
  EXPECT_FALSE(w.Take());
  // An ended context: false.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(w.Wait(ctx, clock, far));
}

}  // namespace
}  // namespace vantrel::base
