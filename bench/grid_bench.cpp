#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/frames.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/lens/grid/grid.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

text::System& textSystem() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return *s;
}

model::TimePoint at(int64_t ns) { return model::TimePoint(model::TimePoint::duration(ns)); }

// 500 hosts with names, values and spark lines of 300 points in a 2560 ×
// 1440 window whose time window moves one point every frame, so every spark
// refits. Values repeat every 100 points: once warm, every value text is in
// the run cache. An iteration is one frame: the list reset and the lens drawn
// into it (refits, value texts, ranking, tiles and spark lines).
void BM_GridFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  model::Store store;
  model::ChangeSet cs;
  for (int i = 0; i < n; i++) {
    model::Entity e;
    std::string id = "host-" + std::to_string(i);
    e.Ref = *model::NewEntityRef("lh", "host", id);
    e.Kind = "host";
    e.Name = id;
    e.Source = model::ModuleID("lh");
    cs.Upserts.push_back(e);
  }
  auto [snap, err] = store.Apply(std::move(cs));
  if (err || textSystem().FaceCount() == 0) {
    state.SkipWithError("no world or no text system");
    return;
  }
  theme::Theme th = theme::Default();
  grid::Lens lens(&textSystem());
  lens.SetCatalogue({{"lh", "cpu", "percent", {}, false}});
  lens::View view;
  view.World = snap;
  lens.Open(view, {});
  std::vector<std::shared_ptr<const data::Series>> series;
  const int64_t step = 1000;
  for (const auto& ref : lens.Series()) {
    auto s = std::make_shared<data::Series>();
    s->Ref = ref;
    s->Unit = "percent";
    const int seed = static_cast<int>(std::hash<std::string_view>()(ref.Entity.str()) % 100);
    for (int k = 0; k < 600; k++) s->Points.push_back({k * step, double((seed + k * 7) % 100)});
    series.push_back(s);
  }
  lens.SetSeries(series, grid::Load::LoadComplete);
  draw::List list;
  lens::Frame f;
  f.Full = f.Content = {0, 0, 2560, 1440};
  f.Scale = 1;
  int64_t frame = 0;
  auto draw = [&] {
    list.Reset();
    const int64_t from = (frame % 300) * step;
    f.Window = {at(from), at(from + 300 * step)};
    frame++;
    lens.Draw(list, th, f);
  };
  for (int i = 0; i < 400; i++) draw();  // every value text and window seen once
  bench::timeFrames(state, draw);
  state.counters["tiles"] = static_cast<double>(lens.Shown());
  state.counters["tile_h"] = lens.Tiling().H;
}
BENCHMARK(BM_GridFrame)->Arg(500)->Unit(benchmark::kMillisecond);

// A new snapshot of the demo world at scale 53 each time: choices and cells
// rebuilt.
void BM_GridUpdate(benchmark::State& state) {
  model::Store store;
  auto [first, err] = store.Apply(demo::World(1, 53));
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  grid::Lens lens(&textSystem());
  lens.SetCatalogue({{"demo", "cpu", "percent", {"host"}, false}, {"demo", "mem", "bytes", {}, true}});
  lens::View view;
  view.World = first;
  lens.Open(view, {});
  // Two snapshots of the same world, alternated, so every Update rebuilds.
  auto [second, err2] = store.Apply(demo::World(1, 53));
  std::vector<model::SnapshotPtr> snaps = {first, second};
  size_t i = 0;
  for (auto _ : state) {
    view.World = snaps[++i % 2];
    benchmark::DoNotOptimize(lens.Update(view));
  }
  state.counters["cells"] = static_cast<double>(lens.Ranked().size());
  state.counters["entities"] = static_cast<double>(first->Len());
}
BENCHMARK(BM_GridUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
