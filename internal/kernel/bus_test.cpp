/*
 * Checks that topics deliver, drop and count values as subscribers come, fall behind and close.
 * Values go in through Publish and are read back from the subscription's channel, then compared
 * with the counts from Stats, stats and Dropped. The first tests run on one thread with exact
 * counts; the last two use threads, so they assert only sums that hold under any scheduling.
 */
#include "internal/kernel/bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantrel::kernel {
namespace {

using namespace std::chrono_literals;
using Value = std::shared_ptr<const int>;

Value v(int n) { return std::make_shared<const int>(n); }

TEST(Bus, StatsPerTopic) {
  Bus bus;
  EXPECT_TRUE(bus.Stats().empty());
  auto world = NewTopic<Value>(bus, "world");
  EXPECT_EQ(bus.Stats(), (std::vector<TopicStats>{{"world", 0, 0}}));
  world->Publish(v(1));
  world->Publish(v(2));
  auto other = NewTopic<std::string>(bus, "world");  // names are not compared
  other->Publish("x");
  EXPECT_EQ(bus.Stats(), (std::vector<TopicStats>{{"world", 2, 0}, {"world", 1, 0}}));
}

TEST(Topic, CapacityOneDropsAndCounts) {
  Bus bus;
  auto t = NewTopic<Value>(bus, "world");
  auto slow = t->Subscribe(1);
  auto fast = t->Subscribe(8);
  // The queue of one keeps value 1 and refuses 2 to 5, giving 4 drops; the queue of eight takes
  // all five.
  for (int i = 1; i <= 5; i++) t->Publish(v(i));
  EXPECT_EQ(slow->Dropped(), 4u);
  EXPECT_EQ(fast->Dropped(), 0u);
  // Published counts Publish calls, not deliveries, so two subscribers still give 5.
  EXPECT_EQ(t->stats(), (TopicStats{"world", 5, 4}));
  auto first = slow->C().TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_FALSE(slow->C().TryRecv().has_value());
  std::vector<Value> got;
  fast->C().Drain(got);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(*got.back(), 5);
}

TEST(Topic, CloseTwiceAndAfter) {
  Bus bus;
  auto t = NewTopic<Value>(bus, "world");
  auto sub = t->Subscribe(1);
  t->Publish(v(1));
  t->Publish(v(2));
  EXPECT_EQ(t->stats().Dropped, 1u);
  sub->Close();
  sub->Close();
  t->Publish(v(3));
  EXPECT_EQ(t->stats(), (TopicStats{"world", 3, 0}));  // its drops leave the topic
  EXPECT_EQ(sub->Dropped(), 1u);
  // Closing ends the queue but leaves what it holds: value 1 comes out first, and only then
  // ErrClosed.
  auto queued = sub->C().Recv(base::Background());
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(**queued, 1);
  auto end = sub->C().Recv(base::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::ErrClosed));
  sub.reset();  // destroying a closed subscription is harmless too
  auto kept = t->Subscribe(2);
  {
    auto dropped = t->Subscribe(2);
  }  // the last reference closes it
  t->Publish(v(4));
  EXPECT_EQ(kept->C().Len(), 1u);
  EXPECT_EQ(t->stats().Dropped, 0u);
}

TEST(Topic, CapacityZeroNeedsAWaitingReceiver) {
  Bus bus;
  auto t = NewTopic<Value>(bus, "world");
  auto sub = t->Subscribe(0);
  t->Publish(v(1));
  EXPECT_EQ(sub->Dropped(), 1u);
  std::jthread receiver([&] {
    auto got = sub->C().Recv(base::Background());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 2);
  });
  // publish until the receiver is waiting; each miss is a counted drop
  uint64_t drops = sub->Dropped();
  for (;;) {
    t->Publish(v(2));
    // An unchanged drop count means the waiting receiver took this value.
    if (sub->Dropped() == drops) break;
    drops = sub->Dropped();
    std::this_thread::sleep_for(1ms);
  }
  receiver.join();
  // Exactly one publish was accepted, so the two counts differ by one however often the loop ran.
  EXPECT_EQ(t->stats().Published, t->stats().Dropped + 1);
}

TEST(Topic, ConcurrentPublishers) {
  Bus bus;
  auto t = NewTopic<Value>(bus, "world");
  auto sub = t->Subscribe(16);
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<bool> done{false};
  uint64_t received = 0;
  std::jthread reader([&] {
    std::vector<Value> batch;
    while (!done.load()) {
      batch.clear();
      received += sub->C().Drain(batch);
      std::this_thread::yield();
    }
    // Values may arrive between the loop's last drain and its reading of done, so one more drain
    // collects them.
    batch.clear();
    received += sub->C().Drain(batch);
  });
  {
    std::vector<std::jthread> pubs;
    for (int p = 0; p < kThreads; p++) {
      pubs.emplace_back([&] {
        for (int i = 0; i < kEach; i++) t->Publish(v(i));
      });
    }
  }
  // The block above joins the publishers as it ends, so done is set only after the last Publish.
  done = true;
  reader.join();
  EXPECT_EQ(t->stats().Published, uint64_t{kThreads * kEach});
  EXPECT_EQ(received + sub->Dropped(), uint64_t{kThreads * kEach});
}

}  // namespace
}  // namespace vantrel::kernel
