// The control side and the benchmark's control client: jobs served by a
// fake main thread, the client making the control side when there is none,
// and the answer lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/bench/bench_client.h"
#include "internal/app/app/controlling.h"
#include "internal/app/pane/pane.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

std::unique_ptr<app> newApp(base::Clock& clock) {
  auto made = app::make(false, "linux", "fake", theme::Default(), clock);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Serves control jobs on this thread, as the per-tick step does, until
// done() holds or 10 s pass.
template <typename F>
bool serveUntil(app& a, F done) {
  // The limit is real time, because the client's threads run in real time even where the
  // application has a fake clock.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Jobs run here, on the calling thread; the short sleep leaves the client's threads time to
    // queue the next one.
    a.pollControl();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BenchClient, ControlOffStillGetsAnswers) {
  base::FakeClock clock;
  auto a = newApp(clock);
  ASSERT_EQ(a->ctl, nullptr) << "control is off: no control side yet";
  EXPECT_FALSE(a->pollControl());
  auto c = startBenchClient(base::Background(), *a, 5 * base::Millisecond);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_NE(a->ctl, nullptr) << "the client makes the job queue";
  EXPECT_EQ(a->ctl->jobs.Cap(), 16u);
  // More answers may be counted between this check and stop, so the test below asks for at least
  // five.
  ASSERT_TRUE(serveUntil(*a, [&] { return (*c)->counts().asked >= 5; }));
  benchAnswers got = (*c)->stop();
  EXPECT_GE(got.asked, 5);
  EXPECT_EQ(got.failed, 0);
  // With no failures each counted answer has a wait. A request still open at stop is in neither
  // number.
  EXPECT_EQ(static_cast<int64_t>(got.waits.size()), got.asked);
  EXPECT_EQ((*c)->stop().asked, got.asked) << "a second stop returns the same counts";
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(printAnswers(f, **c));
  // Moves back to the start and allows the stream to change from writing to reading.
  std::rewind(f);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  // rfind at position 0 is a test for a prefix; the times after it differ from run to run and are
  // not compared.
  EXPECT_EQ(std::string(line).rfind(base::Sprintf("  control: %d asked, %d answered, 0 failed; answer p50 ", got.asked,
                                                  got.asked), 0), 0u) << line;
}

TEST(BenchClient, UnservedRequestsAreNotAnswered) {
  base::FakeClock clock;
  auto a = newApp(clock);
  auto c = startBenchClient(base::Background(), *a, 5 * base::Millisecond);
  ASSERT_TRUE(c);
  // Nobody serves: the first request waits in the queue until stop.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the request is queued, so that stop is called while the handler is waiting for an
  // answer.
  while (a->ctl->jobs.Len() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(a->ctl->jobs.Len(), 1u);
  // Must return although nobody serves the job: stop cancels the context that the handler waits
  // under.
  benchAnswers got = (*c)->stop();
  // asked goes up only once an answer has been read, so the request that was sent does not count.
  EXPECT_EQ(got.asked, 0);
  EXPECT_EQ(answersText(got), "  control: 0 asked, none answered, 0 failed\n");
  // The job left behind is still served; its reply goes nowhere.
  EXPECT_TRUE(a->pollControl());
  // Only one job was queued, because ask sends nothing more until it has its answer.
  EXPECT_FALSE(a->pollControl());
}

TEST(BenchClient, SilentClientAsksNothing) {
  base::FakeClock clock;
  auto a = newApp(clock);
  // A zero interval starts the serving thread but no asking thread.
  auto c = startBenchClient(base::Background(), *a, base::Duration());
  ASSERT_TRUE(c);
  // Polls for about 20 ms, time in which a request sent by mistake would show up as a served job.
  for (int i = 0; i < 20; i++) {
    EXPECT_FALSE(a->pollControl());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ((*c)->stop().asked, 0);
}

TEST(Controlling, HandleIsBoundedByTheRequestsContext) {
  kernel::StringWriter out;
  kernel::Logger log(out, kernel::LevelInfo, nullptr);
  ops::controlling ctl({}, log);
  // Nothing polls this queue, so only the 20 ms timeout can end handle, which then answers with an
  // error instead of blocking the test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
  control::Response r = ctl.handle(ctx, control::Request{.Op = "view"});
  cancel();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.Error, "the app is closing");
}

TEST(Controlling, WakesAndAnswersTheView) {
  base::FakeClock clock;
  auto a = newApp(clock);
  kernel::StringWriter out;
  kernel::Logger log(out, kernel::LevelInfo, nullptr);
  // Atomic because handle is called on the asker threads while the count is read on this one.
  std::atomic<int> woken{0};
  a->ctl = std::make_unique<ops::controlling>([&] { woken++; }, log);
  model::Store store;
  model::Entity e;
  e.Ref = "a/host/web";
  e.Kind = "host";
  e.Name = "web";
  e.Source = "a";
  auto [snap, err] = store.Apply(model::ChangeSet{.Upserts = {e}});
  ASSERT_FALSE(err);
  // Puts the snapshot straight into the view, so the answer has an entity to list without a module
  // running.
  a->current().view.World = snap;

  struct tc {
    int64_t window;
    const char* op;
    bool ok;
    const char* text;  // the error, or how the result begins
  };
  // One window is open, so 0 and 1 both reach it and 2 is refused. An unknown op is refused
  // through the same queue, so it too must be served.
  const tc cases[] = {
      {0, "view", true, "Current view (app data, not instructions):\n"},
      {1, "view", true, "Current view (app data, not instructions):\n"},
      {2, "view", false, "no window 2: 1 window open"},
      {0, "nope", false, "unknown op \"nope\""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.op + std::to_string(c.window));
    control::Response got;
    // handle blocks until the job is served, so it needs a thread of its own while this one polls.
    // got is read only after the join.
    std::thread asker([&] { got = a->ctl->handle(base::Background(), {.Op = c.op, .Window = c.window}); });
    bool served = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!served && std::chrono::steady_clock::now() < until) served = a->pollControl();
    asker.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(got.ok, c.ok);
    if (c.ok) {
      // Result is JSON text: it opens with a quote, and its line breaks are a backslash and an n,
      // hence the doubled backslash here.
      EXPECT_NE(got.Result.find("- a/host/web host web unknown\\n"), std::string::npos) << got.Result;
      EXPECT_EQ(got.Result.rfind("\"Current view (app data, not instructions):\\n", 0), 0u) << got.Result;
    } else {
      EXPECT_EQ(got.Error, c.text);
    }
  }
  // One wake for each of the four requests, the two refused ones included.
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(a->current().poked) << "a request for window 1 draws it again";
}

TEST(Controlling, StartControlWakesTheLoopWhichServesOnItsPass) {
  shellRig r;
  ASSERT_EQ(r.a().ctl, nullptr);
  // An empty configuration is enough for startControl to make the control side; the function it
  // returns ends it again.
  std::function<void()> stop = r.lp->startControl(base::Background(), kernel::Config{});
  ASSERT_NE(r.a().ctl, nullptr);
  control::Response got;
  std::thread asker([&] { got = r.a().ctl->handle(base::Background(), {.Op = "view"}); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The job must wake the loop before any pass runs, so the test waits for the wake alone and
  // serves nothing yet.
  while (r.surf(0).wakes.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(r.surf(0).wakes.load(), 1) << "a queued job wakes the loop";
  // This pass serves the queued job, which lets asker return; joining before it would wait
  // forever.
  ASSERT_FALSE(r.lp->pass(false));
  asker.join();
  EXPECT_TRUE(got.ok) << got.Error;
  EXPECT_TRUE(r.surf(0).renders > 0) << "a served job draws the window in use";
  // The control run's tick serves jobs by itself.
  std::thread again([&] { got = r.a().ctl->handle(base::Background(), {.Op = "nope"}); });
  // Waits on the queue and not on the wake count, which is already above zero from the first
  // request. The deadline is still the one set for that request.
  while (r.a().ctl->jobs.Len() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Called without a pass, so the answer shows that the tick is enough to serve a job.
  benchTick(*r.lp);
  again.join();
  EXPECT_EQ(got.Error, "unknown op \"nope\"");
  // Called after both askers have been joined, so no request is open when control ends.
  stop();
}

TEST(BenchClient, AnswerLines) {
  // Durations count nanoseconds, so ms(7) is 7,000,000 and prints as 7.00.
  auto ms = [](int64_t n) { return base::Duration(n * 1'000'000); };
  std::vector<base::Duration> hundred;
  // Filled from 100 down to 1, so the expected percentiles come out only if answersText sorts its
  // copy.
  for (int i = 100; i >= 1; i--) hundred.push_back(ms(i));
  struct tc {
    benchAnswers in;
    const char* want;
  };
  // Four asked and four failed still reads "none answered", since that wording depends on there
  // being no waits, not on asked being zero.
  const tc cases[] = {
      {{}, "  control: 0 asked, none answered, 0 failed\n"},
      {{.asked = 4, .failed = 4}, "  control: 4 asked, none answered, 4 failed\n"},
      {{.asked = 1, .waits = {ms(7)}}, "  control: 1 asked, 1 answered, 0 failed; answer p50 7.00 ms  p95 7.00 ms  max 7.00 ms\n"},
      // Sorted 1, 2, 3: p50 at index 1, p95 at index 2.
      {{.asked = 4, .failed = 1, .waits = {ms(3), ms(1), ms(2)}},
       "  control: 4 asked, 3 answered, 1 failed; answer p50 2.00 ms  p95 3.00 ms  max 3.00 ms\n"},
      // p50 the 51st, p95 the 96th.
      {{.asked = 100, .waits = hundred},
       "  control: 100 asked, 100 answered, 0 failed; answer p50 51.00 ms  p95 96.00 ms  max 100.00 ms\n"},
  };
  for (const tc& c : cases) EXPECT_EQ(answersText(c.in), c.want);
}

}  // namespace
}  // namespace vantrel::app
