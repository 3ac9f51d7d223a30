/*
 * Measures the detail lens on one service with about a thousand neighbours, first opening it and
 * then redrawing it while its spark lines' window slides. withNeighbours grows a demo world around
 * the service and hands back the snapshot, its groups and the service's reference; both benchmarks
 * give the lens its groups before they open it. They check the snapshot and the shared text system
 * first, because either may be null.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/frames.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/lens/detail/detail.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// Dereferences the shared system, so a caller must have found texttest::Shared() non-null before.
text::System& textSystem() { return *texttest::Shared(); }

model::TimePoint at(int64_t s) { return model::TimePoint(std::chrono::seconds(s)); }

// snap stays null when either Apply fails, even if svc is already set, so callers test snap alone.
struct world {
  model::SnapshotPtr snap;
  model::Groups merge;
  model::EntityRef svc;
};

// The demo world at scale 6 and one of its services linked to new entities,
// one edge each, over seven relations both ways, until it has n neighbours.
world withNeighbours(int n) {
  model::Store store;
  world w;
  auto [first, err] = store.Apply(demo::World(1, 6));
  if (err) return w;
  // Taking the smallest reference makes the choice independent of the order in which ByKind visits
  // the services.
  first->ByKind(model::Kind("service"), [&](const model::EntityRef& r) {
    if (w.svc.empty() || r.view() < w.svc.view()) w.svc = r;
  });
  int64_t have = 0;
  for (const auto& g : detail::GroupNeighbours(*first, model::GroupsOf(first), w.svc)) have += g.Total;
  // Neighbours the service already has count towards n: with 12 present and n at 1000, the loop
  // adds 988. If it has n or more, nothing is added.
  n -= static_cast<int>(have);
  const char* rels[] = {"runs_on", "depends_on", "talks_to", "member_of", "owns", "parent_of", "routes_to"};
  const char* kinds[] = {"host", "database", "service", "cluster", "team", "process", "queue"};
  model::ChangeSet cs;
  for (int i = 0; i < n; i++) {
    model::Entity e;
    std::string id = "nb-" + std::to_string(i);
    e.Ref = *model::NewEntityRef("demo", kinds[i % 7], id);
    e.Kind = model::Kind(kinds[i % 7]);
    e.Name = id;
    e.Source = model::ModuleID("demo");
    e.Status.Level = static_cast<model::StatusLevel>(i % 5);
    model::Edge ed;
    // Odd entities point at the service and even ones are pointed at. Since the relation is picked
    // by i / 2, entities 0 and 1 share runs_on in opposite directions, 2 and 3 share depends_on,
    // and 14 entities cover the seven relations both ways.
    ed.From = i % 2 ? e.Ref : w.svc;
    ed.To = i % 2 ? w.svc : e.Ref;
    ed.Rel = model::Relation(rels[(i / 2) % 7]);
    ed.Source = e.Source;
    cs.Upserts.push_back(std::move(e));
    cs.Edges.push_back(std::move(ed));
  }
  auto [snap, err2] = store.Apply(std::move(cs));
  if (err2) return w;
  w.snap = snap;
  w.merge = model::GroupsOf(snap);
  return w;
}

void BM_DetailOpen(benchmark::State& state) {
  world w = withNeighbours(static_cast<int>(state.range(0)));
  if (!w.snap || !texttest::Shared()) {
    state.SkipWithError("no world or no text system");
    return;
  }
  detail::Lens lens(&textSystem());
  lens.SetMerge(w.merge);
  // The same lens is opened again on each call, with no close in between.
  bench::timeFrames(state, [&] { lens.Open(w.snap, w.svc, {10, 10}); });
  int64_t total = 0;
  for (const auto& g : lens.Groups()) total += g.Total;
  state.counters["neighbours"] = static_cast<double>(total);
}
BENCHMARK(BM_DetailOpen)->Arg(1000)->Unit(benchmark::kMillisecond);

// The open lens on that service with 10 spark lines of 300 points in a
// window that moves one point a frame, so every line refits.
void BM_DetailFrame(benchmark::State& state) {
  world w = withNeighbours(1000);
  if (!w.snap || !texttest::Shared()) {
    state.SkipWithError("no world or no text system");
    return;
  }
  theme::Theme th = theme::Default();
  detail::Lens lens(&textSystem());
  lens.SetMerge(w.merge);
  lens.SetReduceMotion(true);
  lens.Open(w.snap, w.svc, {10, 10});
  lens.Step(base::Millisecond, th);
  std::vector<std::shared_ptr<const data::Series>> series;
  for (int m = 0; m < 10; m++) {
    auto s = std::make_shared<data::Series>();
    s->Ref = {w.svc, "metric_" + std::to_string(m)};
    s->Unit = "percent";
    // The 600 points lie 10 s apart, so the last is 5990 s after the first. That is exactly where
    // the furthest window ends: 299 * 10 + 3000.
    for (int k = 0; k < 600; k++)
      s->Points.push_back({at(1'700'000'000 + 10 * k).time_since_epoch().count(), double((m * 13 + k * 7) % 100)});
    series.push_back(s);
  }
  lens.SetSeries(w.svc, series);
  draw::List list;
  draw::Rect full{0, 0, 2560, 1440}, content{0, 26, 2560, 1340};
  int64_t frame = 0;
  auto draw = [&] {
    // Without the reset the commands of earlier frames would pile up, and the count reported at
    // the end would not be one frame's.
    list.Reset();
    const int64_t from = 1'700'000'000 + (frame % 300) * 10;
    lens.SetWindow({at(from), at(from + 3000)});
    frame++;
    lens.Step(base::Millisecond, th);
    lens.Draw(list, th, full, content);
  };
  // 400 frames pass the wrap at 300, so each window position has been drawn once before timing
  // starts, at position 100.
  for (int i = 0; i < 400; i++) draw();
  bench::timeFrames(state, draw);
  state.counters["commands"] = static_cast<double>(list.Len());
}
BENCHMARK(BM_DetailFrame)->Unit(benchmark::kMillisecond);

}  // namespace
