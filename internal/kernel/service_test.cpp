/*
 * Checks the order and the error texts of Lifecycle with two kinds of service. Fake writes each
 * call into a log shared by the test and keeps the contexts it was given, so a test can ask later
 * whether they ended. Worker runs a real thread and shows that Stop joins it. An Error tests true
 * when it holds a failure, so ASSERT_FALSE on Start means that it succeeded.
 */
#include "internal/kernel/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrel::kernel {
namespace {

using namespace std::chrono_literals;

// Records every call into a shared log; fails on request.
class Fake : public Service {
 public:
  // The log is kept by reference, so the vector must outlive the Fake.
  Fake(std::string name, std::vector<std::string>& log, base::Error startErr = {},
       base::Error stopErr = {})
      : name_(std::move(name)), log_(log), startErr_(startErr), stopErr_(stopErr) {}
  std::string Name() const override { return name_; }
  base::Error Start(const base::Context& ctx) override {
    // Logged before the result is returned, so a start that fails shows up in the log too.
    log_.push_back("start " + name_);
    run_ = ctx;
    return startErr_;
  }
  base::Error Stop(const base::Context& ctx) override {
    // The suffix appears when the run context ended before this call; logs compared without it
    // prove that services stop first and the context ends afterwards.
    log_.push_back("stop " + name_ + (run_.Done() ? " (run ended)" : ""));
    stopCtx_ = ctx;
    return stopErr_;
  }
  base::Context run_;
  base::Context stopCtx_;

 private:
  std::string name_;
  std::vector<std::string>& log_;
  base::Error startErr_, stopErr_;
};

// A service with a worker thread that ends with the run context or Stop.
class Worker : public Service {
 public:
  std::string Name() const override { return "worker"; }
  base::Error Start(const base::Context& ctx) override {
    thread_ = std::jthread([this, ctx](std::stop_token own) {
      // Wakes the wait when the run context ends, as the wait itself watches only the thread's own
      // token. Declared before lk, so the callback can take mu_ both when it runs at once in the
      // constructor and when the destructor has to wait for it.
      std::stop_callback onRun(ctx.StopToken(), [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, own, [&] { return ctx.Done(); });
      // Reached once in each thread's life, by either way of ending, so a count of 1 shows that
      // the body ran to its end.
      ticks_++;
    });
    return {};
  }
  base::Error Stop(const base::Context&) override {
    thread_.request_stop();
    // Joining leaves the thread not joinable, which is what running() reports. Stop needs an
    // earlier Start: joining a thread that was never started throws.
    thread_.join();
    return {};
  }
  std::atomic<int> ticks_{0};
  bool running() const { return thread_.joinable(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

TEST(Lifecycle, StartFailureStopsStarted) {
  std::vector<std::string> log;
  auto a = std::make_shared<Fake>("A", log, base::Error(), base::New("a stuck"));
  auto b = std::make_shared<Fake>("B", log, base::New("port in use"));
  auto c = std::make_shared<Fake>("C", log);
  Lifecycle lc;
  // A starts, B fails and C is not reached, so only A is there to be stopped. Its own stop failure
  // must be joined after B's error rather than replace it.
  lc.Register({a, b, c});
  base::Error err = lc.Start(base::Background());
  EXPECT_EQ(err.Text(), "start B: port in use\nstop A: a stuck");
  EXPECT_EQ(log, (std::vector<std::string>{"start A", "start B", "stop A"}));
  EXPECT_EQ(lc.Started(), 0u);
  EXPECT_TRUE(a->run_.Done());  // run context cancelled
  EXPECT_FALSE(a->stopCtx_.Deadline().has_value());
}

TEST(Lifecycle, ReverseStopJoinsFailures) {
  std::vector<std::string> log;
  auto a = std::make_shared<Fake>("A", log, base::Error(), base::New("a failed"));
  auto b = std::make_shared<Fake>("B", log, base::Error(), base::New("b failed"));
  auto c = std::make_shared<Fake>("C", log, base::Error(), base::New("c failed"));
  Lifecycle lc;
  lc.Register({a, b});
  lc.Register({c});
  auto [caller, cancelCaller] = base::WithCancel(base::Background());
  ASSERT_FALSE(lc.Start(caller));
  cancelCaller();
  EXPECT_FALSE(a->run_.Done());  // the caller's cancellation does not reach services
  auto [stopCtx, cancelStop] = base::WithTimeout(base::Background(), 5s);
  base::Error err = lc.Stop(stopCtx);
  cancelStop();
  EXPECT_EQ(err.Text(), "stop C: c failed\nstop B: b failed\nstop A: a failed");
  // every service is stopped before the run context ends
  EXPECT_EQ(log, (std::vector<std::string>{"start A", "start B", "start C", "stop C", "stop B",
                                           "stop A"}));
  EXPECT_TRUE(a->run_.Done());
  EXPECT_TRUE(a->stopCtx_.Deadline().has_value());
}

TEST(Lifecycle, StopAfterDeadlineStillCallsEveryone) {
  std::vector<std::string> log;
  auto a = std::make_shared<Fake>("A", log);
  auto b = std::make_shared<Fake>("B", log);
  Lifecycle lc;
  lc.Register({a, b});
  ASSERT_FALSE(lc.Start(base::Background()));
  // A zero timeout has already passed when Stop is called. Lifecycle does not look at the deadline
  // itself; it hands the context to each service and goes on.
  auto [past, cancel] = base::WithTimeout(base::Background(), 0ns);
  EXPECT_FALSE(lc.Stop(past));
  cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"start A", "start B", "stop B", "stop A"}));
}

TEST(Lifecycle, CancelledCallerStartsNothing) {
  std::vector<std::string> log;
  Lifecycle lc;
  lc.Register({std::make_shared<Fake>("A", log)});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Start looks at ctx before the first service. Nothing has started, so the Stop it falls back on
  // adds no text to the error.
  base::Error err = lc.Start(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_TRUE(log.empty());
  Lifecycle empty;
  // Stop without a Start has nothing to count down and no run context to cancel, and succeeds.
  EXPECT_FALSE(empty.Stop(base::Background()));
}

TEST(Lifecycle, WorkerThreadsJoined) {
  auto w = std::make_shared<Worker>();
  std::vector<std::string> log;
  auto after = std::make_shared<Fake>("after", log);
  Lifecycle lc;
  lc.Register({w, after});
  ASSERT_FALSE(lc.Start(base::Background()));
  EXPECT_TRUE(w->running());
  EXPECT_FALSE(lc.Stop(base::Background()));
  EXPECT_FALSE(w->running());
  EXPECT_EQ(w->ticks_.load(), 1);
}

TEST(Lifecycle, SecondStartRefused) {
  std::vector<std::string> log;
  Lifecycle lc;
  lc.Register({std::make_shared<Fake>("a", log), std::make_shared<Fake>("b", log)});
  ASSERT_FALSE(lc.Start(base::Background()));
  // The refusal comes before started_ or the run context is touched; the count stays 2, and the
  // log below shows one start for each service.
  base::Error again = lc.Start(base::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "lifecycle already started");
  EXPECT_EQ(lc.Started(), 2u);
  EXPECT_FALSE(lc.Stop(base::Background()));
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  // Once stopped it may start again.
  ASSERT_FALSE(lc.Start(base::Background()));
  EXPECT_EQ(lc.Started(), 2u);
  EXPECT_FALSE(lc.Stop(base::Background()));
}

}  // namespace
}  // namespace vantrel::kernel
