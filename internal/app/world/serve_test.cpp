/*
 * Checks that a runner ends with its context and that serve logs failures, stops its services and
 * returns the right exit code. The tests use real threads: tasks either watch their context or
 * ignore it, and short stop deadlines keep the stuck cases brief. Most log output goes to a string
 * that is searched for whole records.
 */
#include "internal/app/world/serve.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/format.h"
#include "internal/kernel/log.h"
#include "internal/kernel/writer.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::app {
namespace {

// Start may return before the task has run at all. Stop waits until the task has returned, so ran
// is certain to be set when it is checked.
TEST(Runner, StopsWithItsContext) {
  std::atomic<bool> ran{false};
  auto r = std::make_shared<runner>("layout", [&](const base::Context& ctx) {
    ran = true;
    // Nothing notifies this condition and its predicate stays false, so the wait can end through
    // ctx alone.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    (void)base::Wait(ctx, cv, l, [] { return false; });
  });
  ASSERT_FALSE(r->Start(base::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  EXPECT_FALSE(r->Stop(ctx));
  cancel();
  EXPECT_TRUE(ran);
}

// The joined error has two lines: the first carries the prefix and is logged as err, the second as
// more. No services are registered, so the exit code 1 comes from the body.
TEST(Serve, AnErrorOfSeveralLinesIsLoggedALineARecord) {
  kernel::Lifecycle services;
  kernel::StringWriter out;
  kernel::Logger log(out, kernel::LevelInfo, kernel::NewRing(16));
  int code = serve(base::Background(), services, log, [](const base::Context&) {
    return base::Errorf("load SDL3 (run scripts/doctor.sh): %w",
                        base::Join({base::New("/a/libSDL3.so.0: cannot open"), base::New("libSDL3.so.0: cannot open")}));
  });
  EXPECT_EQ(code, 1);
  // Searches for a backslash followed by the letter n, the escaped form a line break would take
  // inside a quoted value.
  EXPECT_EQ(out.text.find("\\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("msg=window err=\"load SDL3 (run scripts/doctor.sh): /a/libSDL3.so.0: cannot open\"\n"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("msg=window more=\"libSDL3.so.0: cannot open\"\n"), std::string::npos) << out.text;
}

TEST(Serve, TaskIgnoringItsStopFailsTheStop) {
  // Declared before the runners so that it outlives the thread that reads it.
  std::atomic<bool> release{false};
  kernel::Lifecycle services;
  auto good = std::make_shared<runner>("search", [](const base::Context& ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto stuck = std::make_shared<runner>("sources", [&](const base::Context&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  services.Register({good, stuck});
  kernel::StringWriter out;
  kernel::Logger log(out, kernel::LevelInfo, kernel::NewRing(16));
  // No stuck function is passed, so serve returns here after the 200 ms deadline instead of ending
  // the process.
  int code = serve(base::Background(), services, log, [](const base::Context&) { return base::Error(); },
                   std::chrono::milliseconds(200));
  // The runner's destructor joins its thread; without this release the test would hang on leaving
  // the scope.
  release = true;
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.text.find("msg=stop err=\"stop sources: sources did not stop: context deadline exceeded"),
            std::string::npos)
      << out.text;
}

TEST(Serve, AWedgedTaskDoesNotHoldTheExit) {
  // The task never ends; the process still ends with the message and 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process whose stderr is matched, hence the logger on descriptor
  // 2. Should serve return, exit code 0 would fail the test.
  EXPECT_EXIT(
      {
        kernel::Lifecycle services;
        services.Register({std::make_shared<runner>("sources", [](const base::Context&) {
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        })});
        kernel::FdWriter errWriter(2);
        kernel::Logger log(errWriter, kernel::LevelInfo, kernel::NewRing(16));
        serve(base::Background(), services, log, [](const base::Context&) { return base::Error(); },
              std::chrono::milliseconds(200), abandonProcess);
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(1), "sources did not stop");
}

TEST(Serve, BodyFailureStillStops) {
  kernel::Lifecycle services;
  std::atomic<bool> stopped{false};
  // The background context is never cancelled, so the loop ends when the runner is told to stop.
  // As serve waits for the task, stopped is already set when serve returns.
  services.Register({std::make_shared<runner>("layout", [&](const base::Context& ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
  })});
  kernel::StringWriter out;
  kernel::Logger log(out, kernel::LevelInfo, kernel::NewRing(16));
  int code = serve(base::Background(), services, log, [](const base::Context&) { return base::New("no window"); });
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(stopped);
  EXPECT_NE(out.text.find("msg=window err=\"no window\""), std::string::npos) << out.text;
}

}  // namespace
}  // namespace vantrel::app
