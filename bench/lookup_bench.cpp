// The assistant's reads of a large world: the view block of a pane with a
// filter and merge groups (BM_ViewBlock; goals 2 ms at 10,000 entities and
// 20 ms at 100,000, the attribute keys counted once per world), taking a
// lookup with 200 change groups (BM_TakeLookup; goal 0.2 ms) and listing
// the places (BM_ListPlaces; goal 60 ms at 100,000).
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/app/view_block.h"
#include "internal/app/pane/pane.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/observe/observe.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

using L = model::StatusLevel;

// n hosts over 1,000 places, every tenth linked as the same as the next,
// each calling the one after it.
model::ChangeSet hosts(int64_t n) {
  model::ChangeSet cs;
  const L levels[] = {L::OK, L::OK, L::OK, L::Warn, L::Crit, L::Down, L::Unknown};
  for (int64_t i = 0; i < n; i++) {
    model::Entity e;
    e.Ref = model::EntityRef(base::Sprintf("m/host/h%06d", i));
    e.Kind = model::Kind("host");
    e.Name = base::Sprintf("h%06d", i);
    e.Source = model::ModuleID("m");
    e.Status.Level = levels[i % 7];
    e.Attrs["team"] = model::String(base::Sprintf("t%d", i % 13));
    if (i % 3 == 0) e.Attrs["zone"] = model::String("z");
    e.Place = {static_cast<float>(i % 1000) / 10, 8, true};
    cs.Upserts.push_back(std::move(e));
    if (i + 1 < n) {
      model::Edge edge{.From = cs.Upserts.back().Ref, .To = model::EntityRef(base::Sprintf("m/host/h%06d", i + 1)),
                       .Rel = model::Relation(i % 10 == 0 ? "same_as" : "calls"), .Source = model::ModuleID("m")};
      edge.Traffic = {1.0 + i % 17, model::TrafficUnit::Requests};
      cs.Edges.push_back(std::move(edge));
    }
  }
  return cs;
}

struct bench {
  base::FakeClock clock;
  model::Store store;
  std::unique_ptr<app> a;
  observe::Log log{observe::Options{}};

  explicit bench(int64_t n) {
    a = std::move(*app::make(false, "linux", "fake", theme::Default(), clock));
    auto [snap, err] = store.Apply(hosts(n));
    a->current().view.World = snap;
    a->useFilter("kind:host team=t1,t2,t3");
    a->regroup();
  }

  // 200 groups: one kind each, all gone crit in one step.
  void changes() {
    model::ChangeSet before, after;
    for (int k = 0; k < 200; k++) {
      model::Entity e;
      e.Ref = model::EntityRef(base::Sprintf("c/kind%03d/e", k));
      e.Kind = e.Ref.Kind();
      e.Source = model::ModuleID("c");
      e.Status.Level = L::OK;
      before.Upserts.push_back(e);
      e.Status.Level = L::Crit;
      after.Upserts.push_back(e);
    }
    model::Store s;
    log.Feed(s.Apply(before).first);
    log.Feed(s.Apply(after).first);
    a->observed = &log;
  }
};

void BM_ViewBlock(benchmark::State& state) {
  bench b(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(b.a->scene().Block(8192));
}
BENCHMARK(BM_ViewBlock)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_TakeLookup(benchmark::State& state) {
  bench b(state.range(0));
  b.changes();
  if (b.a->lookup()->changes.size() != 200) state.SkipWithError("want 200 change groups");
  for (auto _ : state) benchmark::DoNotOptimize(b.a->lookup());
}
BENCHMARK(BM_TakeLookup)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_ListPlaces(benchmark::State& state) {
  bench b(state.range(0));
  auto l = b.a->lookup();
  for (auto _ : state) benchmark::DoNotOptimize(l->listPlaces(base::Background(), {}));
}
BENCHMARK(BM_ListPlaces)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::app
