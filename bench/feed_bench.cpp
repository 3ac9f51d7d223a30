// The series feed's planning of 10,000 references over 4 instances and its
// steady poll; the what-changed log taking one step of 1,000 status changes
// in a 100,000-entity world, and its news into a warm buffer. allocs is
// heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/measured.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/observe/observe.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using bench::measured;

// A source that answers out of memory, so the feed's own work dominates. Its Run returns at once
// with no error and publishes nothing to the sink.
class answering final : public module::Module, public module::SeriesQuerier {
 public:
  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
  std::vector<module::Metric> Metrics() override {
    std::vector<module::Metric> out;
    for (const char* name : {"cpu", "mem", "disk", "net"}) {
      module::Metric m;
      m.Name = name;
      m.Unit = model::Unit("percent");
      m.Kinds = {model::Kind("host")};
      out.push_back(std::move(m));
    }
    return out;
  }
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context&, const data::SeriesQuery& q) override {
    std::vector<data::Series> out;
    auto [from, to] = q.Window.key();
    for (const auto& e : q.Entities)
      for (const auto& m : q.Metrics) {
        data::Series s{{e, m}, model::Unit("percent"), {}};
        // Dividing before multiplying keeps the 60 points evenly spaced and inside the window. An
        // hour gives one point a minute, the last a minute before the end.
        for (int i = 0; i < 60; i++) s.Points.push_back({from + (to - from) / 60 * i, double(i)});
        out.push_back(std::move(s));
      }
    return out;
  }
};

// Members are destroyed in reverse order, so the feed goes before the logger, and the logger
// before the writer it writes to.
struct feeds {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(8));
  std::vector<modhost::Instance> insts;
  std::unique_ptr<seriesFeed> feed;
  std::vector<data::SeriesRef> refs;
  explicit feeds(int n) {
    for (int i = 0; i < 4; i++)
      insts.push_back({model::ModuleID("source-" + std::to_string(i)), "bench", std::make_shared<answering>(), {}});
    feed = std::make_unique<seriesFeed>(insts, log, base::SystemClock());
    // Sources repeat every 4 references and metrics every 3, so each source is asked for both cpu
    // and mem; a third of the references want mem.
    for (int i = 0; i < n; i++)
      refs.push_back({*model::NewEntityRef("source-" + std::to_string(i % 4), "host", "h" + std::to_string(i)),
                      i % 3 == 0 ? "mem" : "cpu"});
    feed->follow(refs);
  }
};

// A fixed end gives the same window on each call and each run, whatever the real time is.
const model::TimePoint kEnd = model::TimePoint(std::chrono::seconds(1'800'000'000));

void BM_PlanQueries(benchmark::State& state) {
  feeds f(10'000);
  seriesView v{1, {kEnd - 1h, kEnd}, 10 * base::Second};
  size_t jobs = 0;
  for (auto _ : state) {
    // Plans the same view afresh each time; the queries are counted but not run here.
    auto q = f.feed->queries(v);
    jobs = q.size();
    benchmark::DoNotOptimize(q.data());
  }
  state.counters["jobs"] = double(jobs);
}
BENCHMARK(BM_PlanQueries)->Unit(benchmark::kMicrosecond);

void BM_SteadyPoll(benchmark::State& state) {
  feeds f(100);
  seriesFeed& feed = *f.feed;
  // Polls until a complete answer arrives, for at most 10 s. Running out of time only ends the
  // loop; the comparison of shown and wanted references below is what reports it.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    auto r = feed.poll(kEnd - 1h, kEnd, 400, false);
    if (r && !r->partial) break;
    std::this_thread::sleep_for(1ms);
  }
  if (!(feed.shown() == feed.want())) state.SkipWithError("nothing was delivered");
  // Asks for the same window and size as the warm-up, so the polls measured are repeats of one
  // already answered.
  measured(state, [&] { benchmark::DoNotOptimize(feed.poll(kEnd - 1h, kEnd, 400, false)); });
}
BENCHMARK(BM_SteadyPoll);

// The reference depends on i alone, so a later upsert made from the same i changes that entity
// instead of adding another.
model::Entity entity(int i, model::StatusLevel level) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("demo", "host", "h" + std::to_string(i));
  e.Kind = model::Kind("host");
  e.Name = "h" + std::to_string(i);
  e.Source = model::ModuleID("demo");
  e.Status.Level = level;
  return e;
}

// The log's clock captures this and reads now at each call, so the object must stay where it was
// built.
struct changing {
  std::shared_ptr<model::Store> store = model::NewStore(model::StoreOptions{});
  observe::Time now = observe::Time(std::chrono::seconds(1'800'000'000));
  observe::Log log{observe::Options{base::Duration(), [this] { return now; }, nullptr, model::StatusLevel::Unknown}};
  std::vector<model::Entity> all;
  int step = 0;
  changing() {
    model::ChangeSet cs;
    for (int i = 0; i < 100'000; i++) all.push_back(entity(i, model::StatusLevel::OK));
    cs.Upserts = all;
    // The log takes the all-ok world first, so the steps that follow are compared with it.
    log.Feed(store->Apply(std::move(cs)).first);
  }
  // The next step: 1,000 entities change their status.
  model::SnapshotPtr next() {
    model::ChangeSet cs;
    // Each block of 1,000 goes crit, then back to ok.
    const auto level = step % 2 == 0 ? model::StatusLevel::Crit : model::StatusLevel::OK;
    for (int i = 0; i < 1000; i++) {
      // Works on a copy, leaving all at ok. Steps 0 and 1 take entities 0 to 999, steps 2 and 3
      // take 1000 to 1999; step 200 is back at 0, which by then is ok again, so each step is a
      // real change.
      model::Entity e = all[size_t((step / 2 * 1000 + i) % 100'000)];
      e.Status.Level = level;
      cs.Upserts.push_back(std::move(e));
    }
    step++;
    // Moves the log's clock on, so successive steps fall one second apart.
    now += 1s;
    return store->Apply(std::move(cs)).first;
  }
};

void BM_LogFeedStep(benchmark::State& state) {
  changing c;
  for (auto _ : state) {
    // Building the change set and applying it to the store stay out of the timing, which covers
    // Feed alone.
    state.PauseTiming();
    auto snap = c.next();
    state.ResumeTiming();
    c.log.Feed(snap);
  }
  state.counters["groups"] = double(c.log.Groups().size());
}
BENCHMARK(BM_LogFeedStep)->Unit(benchmark::kMillisecond);

void BM_NewsWarm(benchmark::State& state) {
  changing c;
  // Six steps send three blocks to crit and back, giving the log some news to tell.
  for (int i = 0; i < 6; i++) c.log.Feed(c.next());
  std::string buf;
  buf.reserve(256);
  measured(state, [&] {
    // clear keeps the reserved 256 bytes, so text that fits in them needs no allocation by the
    // buffer.
    buf.clear();
    benchmark::DoNotOptimize(c.log.News(buf));
  });
}
BENCHMARK(BM_NewsWarm);

}  // namespace
}  // namespace vantrel::app
