/*
 * Exercises Chan and Published with real threads and short real-time waits. The first tests pin
 * down one rule each: order, capacity, closing, a context that ends, hand-off at capacity 0,
 * draining. The two stress tests then compare tallies kept by the senders with tallies kept by the
 * receivers. Where a thread writes plain variables, it is joined before they are checked, either
 * by the end of an inner block or by hand.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/published.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedFifoAndFull) {
  // A plain int is enough: the hook runs on the sending thread, which here is the test's own.
  int wakes = 0;
  Chan<std::string> ch(2, [&] { wakes++; });
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Len(), 2u);
  // The refused "c" ran no hook, so the count stays at 2.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(ch.TryRecv(), "a");
  // Taking "a" freed a slot, so this send returns at once; with the queue still full it would
  // block this only thread for good.
  EXPECT_TRUE(ch.Send(Background(), "d").ok());
  EXPECT_EQ(wakes, 3);
  auto r = ch.Recv(Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "b");
  EXPECT_EQ(ch.TryRecv(), "d");
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  // Two of the four slots are free, but closing is tested before room.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_TRUE(Is(ch.Send(Background(), 3), ErrClosed));
  // Recv looks at the queue before the closed flag, so both values still come out, in order.
  EXPECT_EQ(ch.Recv(Background()).value(), 1);
  EXPECT_EQ(ch.Recv(Background()).value(), 2);
  auto end = ch.Recv(Background());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "queue closed");
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  // One queue has no free slot and the other holds nothing, so both threads have to wait until
  // Close.
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Chan<int> empty(1);
  Error sendErr, recvErr;
  {
    std::jthread s([&] { sendErr = full.Send(Background(), 1); });
    std::jthread r([&] { auto r = empty.Recv(Background()); if (!r) recvErr = r.error(); });
    // Gives both threads time to block. If Close still comes first, they get ErrClosed without
    // waiting, so the result does not hang on timing.
    std::this_thread::sleep_for(5ms);
    full.Close();
    empty.Close();
  }
  EXPECT_TRUE(Is(sendErr, ErrClosed));
  EXPECT_TRUE(Is(recvErr, ErrClosed));
}

TEST(Chan, SendWaitsForRoomOrContext) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  {  // room made by a receiver
    std::jthread r([&] {
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(ch.TryRecv(), 1);
    });
    // The 2 sent here stays queued and keeps the queue full for the next two blocks, whose sends
    // must therefore wait.
    EXPECT_TRUE(ch.Send(Background(), 2).ok());
  }
  {  // deadline
    auto [ctx, cancel] = WithTimeout(Background(), 5ms);
    EXPECT_TRUE(Is(ch.Send(ctx, 3), ErrDeadlineExceeded));
    cancel();
  }
  {  // cancelled while waiting
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread c([cancel = cancel] {
      std::this_thread::sleep_for(5ms);
      cancel();
    });
    // Nothing notifies the queue here; the context's stop token ends the wait.
    EXPECT_TRUE(Is(ch.Send(ctx, 4), ErrCanceled));
  }
  {  // receive with a context
    Chan<int> none(1);
    auto [ctx, cancel] = WithTimeout(Background(), 5ms);
    auto r = none.Recv(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
    cancel();
  }
  // The sends of 3 and 4 failed without leaving anything behind, so 2 is next.
  EXPECT_EQ(ch.TryRecv(), 2);
}

TEST(Chan, CapacityZeroHandsOffToWaitingReceiver) {
  Chan<int> ch(0);
  // Room means size < capacity + waiting receivers, here 0 < 0 + 0, which is false.
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(Is(ch.Send(ctx, 1), ErrDeadlineExceeded));
  cancel();

  // Starts as an error, so the check below passes only if the receiver stored a value.
  Result<int> got = Fail(ErrClosed);
  {
    std::jthread r([&] { got = ch.Recv(Background()); });
    // Waits until Recv has counted itself as a receiver; then 0 < 0 + 1 holds and the value goes
    // through.
    EXPECT_TRUE(ch.Send(Background(), 7).ok());
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, DrainTakesUpToMaxAndMakesRoom) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(ch.TrySend(i));
  // The -1 shows that Drain appends and keeps what out already held.
  std::vector<int> out{-1};
  EXPECT_EQ(ch.Drain(out, 2), 2u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1}));
  // Two of three values were taken, so there is room, and 3 lands behind the remaining 2.
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.Drain(out), 2u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3}));
  EXPECT_EQ(ch.Drain(out), 0u);
}

// 8 producers against one consumer through a small queue: every value
// arrives once and each producer's values arrive in order. Half the
// producers also send with contexts that are cancelled mid-wait.
TEST(ChanStress, ProducersConsumerAndCancellation) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  std::atomic<int> wakes{0};
  Chan<std::pair<int, int>> ch(16, [&] { wakes.fetch_add(1, std::memory_order_relaxed); });
  auto [stopCtx, stop] = WithCancel(Background());
  std::atomic<int> sent{0}, cancelled{0};
  std::vector<int> received(kProducers, 0);
  // Starts below the first sequence number, so that 0 counts as in order. Later numbers must be
  // strictly greater: gaps from cancelled sends pass, while a repeat or a swap fails.
  std::vector<int> last(kProducers, -1);
  bool ordered = true;

  std::jthread consumer([&] {
    for (;;) {
      auto r = ch.Recv(Background());
      // With a background context Recv fails only once the queue is closed and drained, so the
      // tallies are complete when this thread ends.
      if (!r) return;
      auto [p, seq] = *r;
      if (seq <= last[p]) ordered = false;
      last[p] = seq;
      received[p]++;
      if ((seq & 255) == 0) std::this_thread::yield();
    }
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; p++) {
      producers.emplace_back([&, p] {
        for (int seq = 0; seq < kPerProducer; seq++) {
          Error err;
          if (p % 2 == 0) {
            err = ch.Send(Background(), {p, seq});
          } else {
            // A short deadline under a shared parent that is cancelled
            // halfway: some sends end waiting.
            auto [ctx, cancel] = WithTimeout(stopCtx, 50us);
            err = ch.Send(ctx, {p, seq});
            cancel();
          }
          if (err) {
            // ErrClosed would be wrong here, since the queue is closed only after the producers
            // are joined.
            EXPECT_TRUE(Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) << err.Text();
            cancelled++;
          } else {
            sent++;
          }
          // Ends the parent of the odd producers' contexts after number 1000. Their later sends
          // can still succeed when there is room, because the wait tests its condition once more
          // before giving up.
          if (p == 1 && seq == kPerProducer / 2) stop();
        }
      });
    }
  }
  ch.Close();
  consumer.join();
  int total = 0;
  for (int n : received) total += n;
  EXPECT_EQ(total, sent.load());
  // Each of the 16000 attempts is counted exactly once, as sent or as cancelled.
  EXPECT_EQ(sent + cancelled, kProducers * kPerProducer);
  EXPECT_GT(cancelled.load(), 0);
  // The even producers send without a deadline, so none of their values may be missing.
  for (int p = 0; p < kProducers; p += 2) EXPECT_EQ(received[p], kPerProducer);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(wakes.load(), sent.load());
}

// Hand-offs through capacity 0 with receivers that give up: no value is lost
// or received twice.
TEST(ChanStress, HandOffWithImpatientReceivers) {
  Chan<int> ch(0);
  constexpr int kValues = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> receivers;
    for (int i = 0; i < 4; i++) {
      receivers.emplace_back([&] {
        for (;;) {
          auto [ctx, cancel] = WithTimeout(Background(), 100us);
          // The deadline can pass just as a sender relies on this receiver. Recv then returns the
          // value rather than the error, or it would be left in the queue.
          auto r = ch.Recv(ctx);
          cancel();
          if (r) {
            sum += *r;
            // Only ErrClosed ends the loop; after a deadline the receiver tries again.
            count++;
          } else if (Is(r.error(), ErrClosed)) {
            return;
          }
        }
      });
    }
    for (int v = 1; v <= kValues; v++) ASSERT_TRUE(ch.Send(Background(), v).ok());
    ch.Close();
  }
  EXPECT_EQ(count.load(), kValues);
  // The count alone would miss one value lost and another taken twice; the sum, 2001000, shows
  // that too.
  EXPECT_EQ(sum.load(), long(kValues) * (kValues + 1) / 2);
}

// The writer stores only pairs with equal halves, so a reader that finds them different has seen a
// mix of two stores.
TEST(Published, ReadersSeeWholeValues) {
  struct Pair {
    int a, b;
  };
  Published<Pair> pub(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; i++) {
      readers.emplace_back([&] {
        while (!done.load()) {
          auto v = pub.Load();
          if (v->a != v->b) torn = true;
        }
      });
    }
    for (int i = 1; i <= 20000; i++) pub.Store(std::make_shared<const Pair>(Pair{i, i}));
    done = true;
  }
  EXPECT_FALSE(torn.load());
  // Exchange gives back the last value stored and leaves null in its place.
  EXPECT_EQ(pub.Exchange(nullptr)->a, 20000);
  EXPECT_EQ(pub.Load(), nullptr);
}

}  // namespace
}  // namespace vantrel::base
