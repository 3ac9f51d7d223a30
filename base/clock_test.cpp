/*
 * Tests the real clock, FakeClock and a Ticker driven by either. The fake-clock tests wait until a
 * sleeper is registered before they move time, because a Sleep that began after Advance would
 * count from the new time and not wake.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/ticker.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SystemClockIsReal) {
  auto before = std::chrono::system_clock::now();
  EXPECT_GE(SystemClock().Now(), before);
  auto s = SystemClock().Steady();
  EXPECT_TRUE(SystemClock().Sleep(Background(), 1ms).ok());
  EXPECT_GE(SystemClock().Steady() - s, 1ms);
}

TEST(FakeClock, AdvanceWakesSleepersWhenDue) {
  FakeClock clock;
  auto wall = clock.Now();
  auto start = clock.Steady();
  // Starts as an error, so that success at the end can only come from Sleep.
  Error err = New("not yet");
  std::jthread t([&] { err = clock.Sleep(Background(), 10s); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9s);
  // Still asleep: its time is ahead.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(clock.Steady() - start, 10s);
  EXPECT_EQ(clock.Now() - wall, 10s);
  EXPECT_EQ(clock.Sleepers(), 0u);
  // A zero sleep returns at once, with nobody to advance the clock.
  EXPECT_TRUE(clock.Sleep(Background(), 0s).ok());
}

TEST(FakeClock, AwaitSleeperForTellsOneSleeperFromAnother) {
  FakeClock clock;
  auto start = clock.Steady();
  std::jthread early([&] { (void)clock.Sleep(Background(), 1s); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // One sleeper is waiting, but for start + 1s, so a count would be met while the exact target is
  // not.
  EXPECT_FALSE(clock.AwaitSleeperFor(start + 10s, 20ms));
  std::jthread meant([&] { (void)clock.Sleep(Background(), 10s); });
  EXPECT_TRUE(clock.AwaitSleeperFor(start + 10s));
  clock.Advance(10s);
  early.join();
  meant.join();
  // Once its time has passed, nobody waits for it.
  EXPECT_FALSE(clock.AwaitSleeperFor(start + 10s, 20ms));
}

TEST(FakeClock, SleepEndsWithContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  std::jthread t([&, c = ctx] { err = clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  // The cancelled sleeper removed its target on the way out, although the clock never moved.
  EXPECT_FALSE(clock.AwaitSleepers(1, 1ms));
}

TEST(Ticker, TicksOnTheGridAndDropsWhenReaderIsSlow) {
  FakeClock clock;
  auto start = clock.Steady();
  Ticker ticker(clock, 100ms);
  // A real-time limit: a tick that never comes fails the test instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);

  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(100ms);
  auto tick = ticker.C().Recv(ctx);
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick - start, 100ms);

  // Five periods pass with nobody reading: one tick waits, the rest are gone.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(100ms);
  }
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(ticker.C().Len(), 1u);
  // Time went from 100 ms to 600 ms. The tick of 200 ms was kept, and those of 300 to 600 ms found
  // the queue full.
  EXPECT_EQ(*ticker.C().TryRecv() - start, 200ms);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);

  // A jump over several periods gives one tick and keeps the grid.
  clock.Advance(350ms);
  tick = ticker.C().Recv(ctx);
  ASSERT_TRUE(tick);
  // 600 + 350 = 950: the tick carries the time at waking, not the 700 ms grid point that was due
  // first.
  EXPECT_EQ(*tick - start, 950ms);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(50ms);
  tick = ticker.C().Recv(ctx);
  ASSERT_TRUE(tick);
  // The next tick falls on the grid at 1000 ms, not one period after the late one at 1050 ms.
  EXPECT_EQ(*tick - start, 1000ms);

  ticker.Stop();
  // A second Stop must do no harm, and the ticker's sleeper must be gone afterwards.
  ticker.Stop();
  EXPECT_EQ(clock.Sleepers(), 0u);
  cancel();
}

TEST(Ticker, RealClock) {
  Ticker ticker(SystemClock(), 1ms);
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(ticker.C().Recv(ctx));
  cancel();
}

}  // namespace
}  // namespace vantrel::base
