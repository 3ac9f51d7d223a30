/*
 * Checks the module from its options to what it sends. Most tests feed frames, bus totals or
 * module lists into a fixture's probe, tick, and read the rings back through QuerySeries; the Run
 * tests instead let Run tick on the fixture's clock and look at what reaches a recording sink.
 * Values can be compared exactly because readings and elapsed time are set by the test, not taken
 * from the machine. Rates need two ticks, so the sample tests first set a baseline and then move
 * the counters.
 */
#include "modules/self/module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "modules/self/fixture_test.h"
#include "sdk/module/registry.h"

namespace vantrel::self {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;

// Gives the error's text for one options string; an accepted string gives "", so the same
// comparison serves good and bad cases.
std::string configure(std::string_view optionsYAML) {
  Module m;
  return m.Configure(base::Background(), testing::config(optionsYAML)).Text();
}

// The bounds are tested on both sides: 10ms passes and 9ms fails, 10 intervals pass and 9 fail,
// 24h passes and one second more fails. The last case sets only the interval: ten times 7m is 70m,
// more than the default history of 1h, so the message is about a history the user never wrote.
TEST(Options, Messages) {
  struct {
    const char* yaml;
    std::string want;
  } cases[] = {
      {"", ""},
      {"interval: 10ms", ""},
      {"interval: 9ms", "line 7: interval 9ms is below 10ms"},
      {"interval: 1s, history: 9s", "line 7: history 9s must be at least 10 intervals and at most 24h"},
      {"interval: 1s, history: 10s", ""},
      {"history: 24h", ""},
      {"history: 24h1s", "line 7: history 24h0m1s must be at least 10 intervals and at most 24h"},
      {"interval: 7m", "line 7: history 1h0m0s must be at least 10 intervals and at most 24h"},
  };
  for (const auto& c : cases) EXPECT_EQ(configure(c.yaml), c.want) << c.yaml;
  // A misspelt key must be refused rather than ignored, and the message must name both the key and
  // the accepted ones. Only these fragments are compared, not the whole text.
  std::string unknown = configure("intervals: 1s");
  EXPECT_NE(unknown.find("intervals"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("want history, interval"), std::string::npos) << unknown;
  EXPECT_NE(configure("interval: soon"), "");
}

// Builds the module through the default registry, as a program would, instead of by its
// constructor. With default options a ring needs 1h / 1s = 3600 points, below kRingCap, so no note
// is expected.
TEST(Module, Registration) {
  EXPECT_TRUE(Registered());
  module::Config cfg = testing::config("");
  auto m = module::DefaultRegistry().New(base::Background(), "internal", cfg);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  module::Info info = (*m)->Info();
  EXPECT_EQ(info.Kind, "internal");
  EXPECT_EQ(info.Version, "(devel)");
  EXPECT_EQ(info.Description, "Vantrel itself: frame time, memory, the event bus, modules and the log");
  data::Health h = (*m)->Health();
  EXPECT_TRUE(h.Err.ok());
  EXPECT_EQ(h.Note, "");
}

// Pins positions as well as names. The frame rates start at index 9, and 9 plus the enum value
// gives the row: Input is 0 at 9, Desktop is 5 at 14.
TEST(Module, MetricTable) {
  const auto& t = metricTable();
  ASSERT_EQ(t.size(), 15u);
  EXPECT_EQ(t[0].Name, "frame.time");
  EXPECT_EQ(t[6].Name, "bus.published");
  EXPECT_EQ(t[6].Kinds, std::vector<model::Kind>{"vantrel/bus"});
  EXPECT_EQ(t[9].Name, "frame.rate.input");
  EXPECT_EQ(t[14].Name, "frame.rate.desktop");
  EXPECT_EQ(t[14].Description, "frames drawn because the desktop's look changed");
  for (const auto& m : t) EXPECT_TRUE(m.Unit.Validate().ok()) << m.Name;
}

// The points of one metric on one entity over all time.
std::vector<data::Point> points(Module& m, std::string_view ref, std::string_view metric,
                                base::Duration step = base::Duration()) {
  // The end of the window must be non-zero, since a zero end means an open "since" query. The
  // result is empty both when no series came back and when the series has no points; callers that
  // use at(0) then fail by exception.
  data::SeriesQuery q;
  q.Entities = {model::EntityRef(ref)};
  q.Metrics = {std::string(metric)};
  q.Window = {model::TimePoint{}, model::TimePoint(std::chrono::seconds(4'000'000'000))};
  q.Step = step;
  auto got = m.QuerySeries(base::Background(), q);
  EXPECT_TRUE(got.has_value());
  if (!got || got->empty()) return {};
  return got->front().Points;
}

constexpr std::string_view kProc = "vantrel/process/vantrel";
// The kind "vantrel/bus" has a slash of its own, written %2F here so that the ref still splits
// into three parts.
constexpr std::string_view kBus = "vantrel/vantrel%2Fbus/bus";

TEST(Runtime, ReadsThisProcess) {
  // Reading from a second thread makes the thread count certain: the test's thread is still alive,
  // waiting in join, so at least 2 are running.
  std::thread other([] {
    runtimeReadings r = readRuntime();
    EXPECT_GE(r.tasks, 2u) << "this thread and the test's";
    EXPECT_GT(r.held, 0u);
    EXPECT_GT(r.heap, 0u);
  });
  other.join();
}

TEST(Sample, FirstAndLaterTicks) {
  Fixture f;
  f.probe.SetBus([] { return BusTraffic{1, 100, 0}; });
  f.probe.RecordFrame(10 * base::Millisecond, FrameReason::Input);
  f.probe.RecordFrame(30 * base::Millisecond, FrameReason::World);
  f.probe.RecordFrame(20 * base::Millisecond, FrameReason::World);
  f.tick();
  // First tick: frame times and memory, no rate and no log.missed.
  EXPECT_EQ(points(f.m, kProc, "frame.time").at(0).V, 0.02);
  EXPECT_EQ(points(f.m, kProc, "frame.time_max").at(0).V, 0.03);
  EXPECT_EQ(points(f.m, kProc, "memory.heap").at(0).V, 1000);
  EXPECT_EQ(points(f.m, kProc, "memory.runtime").at(0).V, 5000);
  EXPECT_EQ(points(f.m, kProc, "runtime.tasks").at(0).V, 4);
  EXPECT_TRUE(points(f.m, kProc, "memory.limit").empty());
  EXPECT_TRUE(points(f.m, kProc, "frame.rate.world").empty());
  EXPECT_TRUE(points(f.m, kProc, "log.missed").empty());
  EXPECT_TRUE(points(f.m, kBus, "bus.published").empty());

  // Two seconds on: four world frames, 40 more published events, a limit.
  for (int i = 0; i < 4; i++) f.probe.RecordFrame(base::Millisecond, FrameReason::World);
  f.readings.limit = 1u << 30;
  f.probe.SetBus([] { return BusTraffic{1, 140, 0}; });
  f.tick(2s);
  // The two world frames drawn before the first tick are the baseline, not part of the rate: the
  // total goes from 2 to 6 over 2 s, giving 2 per second. The bus likewise gives (140 - 100) / 2 =
  // 20.
  EXPECT_EQ(points(f.m, kProc, "frame.rate.world").at(0).V, 2);
  EXPECT_EQ(points(f.m, kProc, "frame.rate.input").at(0).V, 0);
  // Index 1, as the first tick left a point. Its 30 ms maximum and its frames are gone from this
  // mean, because each tick takes the frame counters.
  EXPECT_EQ(points(f.m, kProc, "frame.time").at(1).V, 0.001);
  EXPECT_EQ(points(f.m, kProc, "memory.limit").at(0).V, double(1u << 30));
  EXPECT_EQ(points(f.m, kBus, "bus.published").at(0).V, 20);
  EXPECT_EQ(points(f.m, kBus, "bus.dropped").at(0).V, 0);
  EXPECT_EQ(points(f.m, kProc, "log.missed").at(0).V, 0);

  // No frame drawn: no frame.time point; a counter that went back: no rate.
  f.probe.SetBus([] { return BusTraffic{1, 5, 0}; });
  f.tick();
  // The two frame metrics part here: a mean of no frames has no value, so its size stays at 2,
  // while a rate of no frames is a real 0 and adds a point. The bus total fell from 140 to 5, and
  // an unsigned difference would wrap to a huge rate, so that tick is left out.
  EXPECT_EQ(points(f.m, kProc, "frame.time").size(), 2u);
  EXPECT_EQ(points(f.m, kProc, "frame.rate.world").size(), 2u);
  EXPECT_EQ(points(f.m, kBus, "bus.published").size(), 1u);
}

TEST(Sample, RingsHoldTheHistory) {
  Fixture f("interval: 1s, history: 10s");
  for (int i = 0; i < 25; i++) f.tick();
  auto got = points(f.m, kProc, "memory.heap");
  // 10s / 1s gives room for 10 points; of the 25 ticks the newest 10 remain.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back().T, f.now().time_since_epoch().count());

  // 24h of 10ms asks for 8,640,000 points; the rings stop at the cap and
  // the health note says so.
  Fixture big("interval: 10ms, history: 24h");
  EXPECT_EQ(big.m.Health().Note, "series keep at most 86400 points, less than the history asks for");
}

TEST(Series, Queries) {
  Fixture f;
  f.probe.SetBus([] { return BusTraffic{1, 0, 0}; });
  // Sets a window that covers every tick so far, so the cases below differ only in entities and
  // metrics.
  auto query = [&](data::SeriesQuery q) {
    q.Window = {model::TimePoint{}, f.now() + 1h};
    auto got = f.m.QuerySeries(base::Background(), q);
    EXPECT_TRUE(got.has_value());
    return *got;
  };
  // Before any tick nothing was sent: no series at all.
  EXPECT_TRUE(query({.Entities = {model::EntityRef(kProc)}, .Metrics = {"frame.time"}}).empty());
  f.tick();
  // An unknown metric and one of another kind are passed over without an error. A metric that fits
  // the entity is answered even when it has no points yet.
  auto s = query({.Entities = {model::EntityRef(kProc)}, .Metrics = {"frame.time", "bus.published", "nope"}});
  ASSERT_EQ(s.size(), 1u);  // bus.published is not a process metric
  EXPECT_EQ(s[0].Ref.Metric, "frame.time");
  EXPECT_EQ(s[0].Unit, "seconds");
  EXPECT_TRUE(s[0].Points.empty());  // no frame drawn yet

  // A filter picks entities in ref order; a query without metrics gets none.
  data::SeriesQuery byKind{.Metrics = {"memory.heap", "bus.dropped"}};
  byKind.Filter.Kinds = {"vantrel/bus", "process"};
  s = query(byKind);
  // Two entities and two metrics give 2 series, not 4, since each metric belongs to one kind. The
  // process comes first although the filter names the bus first: its ref sorts lower.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Ref.Entity, kProc);
  EXPECT_EQ(s[0].Ref.Metric, "memory.heap");
  EXPECT_EQ(s[1].Ref.Entity, kBus);
  EXPECT_EQ(s[1].Ref.Metric, "bus.dropped");
  EXPECT_TRUE(query({.Entities = {model::EntityRef(kProc)}}).empty());

  // A ref listed twice is answered twice; one never sent is skipped.
  s = query({.Entities = {model::EntityRef(kProc), "vantrel/process/other", model::EntityRef(kProc)},
             .Metrics = {"memory.heap"}});
  EXPECT_EQ(s.size(), 2u);

  // A step longer than the window: the downsampled count is 0.
  for (int i = 0; i < 5; i++) f.tick();
  EXPECT_EQ(points(f.m, kProc, "memory.heap").size(), 6u);
  // The step is 200 years and the window of points() about 127, so window / step rounds down to 0
  // points.
  EXPECT_EQ(points(f.m, kProc, "memory.heap", 24 * 365 * 200 * base::Hour).size(), 0u);
  // No end ("since"): the points from From on, thinned over their own span.
  data::SeriesQuery since{.Entities = {model::EntityRef(kProc)}, .Metrics = {"memory.heap"}};
  // Ticks are 1 s apart, so the points at 3, 2, 1 and 0 seconds ago qualify and span 3 s. A 500 ms
  // step allows 3 s / 500 ms = 6 and all 4 stay; a 4 s step allows 0.
  since.Window = {f.now() - 3s, model::TimePoint{}};
  since.Step = 500 * base::Millisecond;  // room for 6 of the 4 points
  s = f.m.QuerySeries(base::Background(), since).value();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Points.size(), 4u);
  since.Step = 4 * base::Second;  // longer than the points' span
  EXPECT_EQ(f.m.QuerySeries(base::Background(), since).value()[0].Points.size(), 0u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A context that has already ended makes the query fail, even one that asks for nothing.
  EXPECT_FALSE(f.m.QuerySeries(ctx, {}).has_value());
}

// Records what a run sends.
class recordingSink final : public module::Sink {
 public:
  base::Error Snapshot(const base::Context&, model::ChangeSet cs) override { return put(std::move(cs), true); }
  base::Error Delta(const base::Context&, model::ChangeSet cs) override { return put(std::move(cs), false); }
  // Waits until n change sets arrived; false after 10 s.
  bool await(size_t n) {
    std::unique_lock l(mu_);
    // The wait is in real time, apart from the fixture's clock. Because the test is "at least n",
    // sets that came before the call count too.
    return cv_.wait_for(l, 10s, [&] { return sets.size() >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, model::ChangeSet>> sets;
  // Index of the set whose delivery reports an error, counted over all runs on this sink; -1
  // matches none.
  int failAt = -1;

 private:
  // The set is stored before the failure is decided, so a refused set still counts in sets and
  // still wakes await.
  base::Error put(model::ChangeSet cs, bool snapshot) {
    std::lock_guard l(mu_);
    sets.emplace_back(snapshot, std::move(cs));
    cv_.notify_all();
    if (int(sets.size()) - 1 == failAt) return base::New("sink closed");
    return {};
  }
};

TEST(Run, SnapshotThenDeltasUntilTheContextEnds) {
  Fixture f;
  f.probe.SetModules([] { return std::vector<ModuleState>{{.Name = "this-machine", .Kind = "localhost"}}; });
  recordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error runErr;
  std::thread run([&] { runErr = f.m.Run(ctx, sink); });
  ASSERT_TRUE(sink.await(1));
  // The run must be asleep on the clock before time moves; otherwise its sleep could start after
  // the advance and the second set would never come.
  ASSERT_TRUE(f.clock.AwaitSleepers(1));
  f.clock.Advance(1s);
  ASSERT_TRUE(sink.await(2));
  cancel();
  // Joining first makes runErr fit to read, as the run's thread writes it.
  run.join();
  EXPECT_TRUE(runErr.ok()) << runErr.Text();
  std::lock_guard l(sink.mu_);
  EXPECT_TRUE(sink.sets[0].first);
  EXPECT_EQ(sink.sets[0].second.Upserts.size(), 2u);
  EXPECT_EQ(sink.sets[0].second.Edges.size(), 1u);
  EXPECT_FALSE(sink.sets[1].first);
  // Nothing in the world changed between the ticks, yet the delta is sent, without upserts.
  EXPECT_TRUE(sink.sets[1].second.Upserts.empty());
}

TEST(Run, AFailingSinkEndsTheRunAndTheNextRunStartsWhole) {
  Fixture f;
  recordingSink sink;
  sink.failAt = 0;
  EXPECT_EQ(f.m.Run(base::Background(), sink).Text(), "sink closed");
  // Index 0 was the first run's snapshot, so the second run gets 1 for its snapshot and 2 for its
  // first delta, which fails. The context never ends, so only that error lets join return.
  sink.failAt = 2;
  std::thread run([&] { EXPECT_EQ(f.m.Run(base::Background(), sink).Text(), "sink closed"); });
  ASSERT_TRUE(sink.await(2));
  ASSERT_TRUE(f.clock.AwaitSleepers(1));
  f.clock.Advance(1s);
  run.join();
  std::lock_guard l(sink.mu_);
  ASSERT_EQ(sink.sets.size(), 3u);
  // The second run's snapshot carries the process again.
  EXPECT_EQ(sink.sets[1].second.Upserts.size(), 1u);
}

}  // namespace
}  // namespace vantrel::self
