#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelSibling();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(child.Err().ok());

  cancelParent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    Error err = c->Err();
    EXPECT_TRUE(Is(err, ErrCanceled));
    EXPECT_EQ(err.Text(), "context canceled");
    EXPECT_TRUE(c->StopToken().stop_requested());
  }
  cancelParent();  // twice is harmless
  cancelChild();
  cancelGrand();

  // A child of an ended context is born ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
  cancelLate();
}

TEST(Context, DeadlinesTakeTheEarliest) {
  auto [outer, c1] = WithTimeout(Background(), 10ms);
  auto [later, c2] = WithTimeout(outer, 1h);
  auto [plain, c3] = WithCancel(outer);
  ASSERT_TRUE(outer.Deadline().has_value());
  EXPECT_EQ(later.Deadline(), outer.Deadline());
  EXPECT_EQ(plain.Deadline(), outer.Deadline());
  // Ended only once the deadline has passed (the machine may be slow).
  if (outer.Err()) {
    EXPECT_GE(std::chrono::steady_clock::now(), *outer.Deadline());
  }

  std::this_thread::sleep_until(*outer.Deadline());
  for (const Context* c : {&outer, &later, &plain}) {
    Error err = c->Err();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    EXPECT_EQ(err.Text(), "context deadline exceeded");
  }
  // Cancelling after the deadline keeps the deadline's error.
  c1();
  EXPECT_TRUE(Is(outer.Err(), ErrDeadlineExceeded));
  c2();
  c3();

  auto [past, c4] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  c4();
  auto [forever, c5] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_TRUE(forever.Err().ok());
  c5();
}

TEST(Context, WithoutCancelOutlivesParent) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Err());
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(Context, WaitEndsOnPredicateCancelOrDeadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  {  // predicate
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread t([&] {
      std::lock_guard g(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(Wait(ctx, cv, lk, [&] { return ready; }).ok());
    cancel();
  }
  {  // cancel from another thread, with a parent in between
    auto [parent, cancelParent] = WithCancel(Background());
    auto [ctx, cancel] = WithCancel(parent);
    std::jthread t([&, cp = cancelParent] {
      std::this_thread::sleep_for(5ms);
      cp();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(Is(Wait(ctx, cv, lk, [] { return false; }), ErrCanceled));
    cancel();
  }
  {  // deadline: nobody notifies
    auto [ctx, cancel] = WithTimeout(Background(), 10ms);
    std::unique_lock lk(mu);
    EXPECT_TRUE(Is(Wait(ctx, cv, lk, [] { return false; }), ErrDeadlineExceeded));
    EXPECT_GE(std::chrono::steady_clock::now(), *ctx.Deadline());
    cancel();
  }
}

TEST(Context, SleepFor) {
  EXPECT_TRUE(SleepFor(Background(), 1ms).ok());
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(Is(SleepFor(ctx, 1h), ErrDeadlineExceeded));
  cancel();
  auto [ctx2, cancel2] = WithCancel(Background());
  std::jthread t([c = cancel2] {
    std::this_thread::sleep_for(2ms);
    c();
  });
  EXPECT_TRUE(Is(SleepFor(ctx2, 1h), ErrCanceled));
}

// Many threads derive, wait on and cancel children of one parent while the
// parent is cancelled under them.
TEST(ContextStress, ChildrenRaceParentCancel) {
  for (int round = 0; round < 6; round++) {
    auto [parent, cancelParent] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i, p = parent] {
        std::mutex mu;
        std::condition_variable_any cv;
        for (int k = 0; k < 30; k++) {
          auto [c, cancel] = WithCancel(p);
          if ((k + i) % 3 == 0) cancel();
          std::unique_lock lk(mu);
          auto [w, cw] = WithTimeout(c, 200us);
          Error err = Wait(w, cv, lk, [] { return false; });
          if (Is(err, ErrCanceled)) ended++;
          cw();
          cancel();
        }
      });
    }
    std::this_thread::sleep_for(1ms);
    cancelParent();
    threads.clear();
    EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
    EXPECT_GT(ended.load(), 0);
  }
}

}  // namespace
}  // namespace vantrel::base
