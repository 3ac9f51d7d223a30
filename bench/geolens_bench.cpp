// Geo lens: 100,000 placed entities on 2,000 spots across the Earth, built
// through the store.
//   BM_GeoFrame/100000    the lens settled at the fan-out zoom, panning one step
//                         a frame; placed, members (the live marks' summed),
//                         marks, commands, p99_ms, allocs_per_frame
//   BM_GeoRegroup/100000  a level change between the grouped and the fanned-out
//                         zoom, regroup and springs included: the step that
//                         crosses the level and the one after; p99_ms of those
//                         steps, crossing_ms (the mean of the crossing step)
//   BM_GeoLines/100000    the same with 50,000 traffic edges, the lines built at
//                         the step after each regroup; lines (kept), total
//                         (pairs before the cap), p99_ms, crossing_ms
//   BM_GeoLinesFrame      a frame at home with 500 lines and 200 trails of 64
//                         points, panning a step a frame; lines, trails, p99_ms,
//                         allocs_per_frame
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/pcg.h"
#include "bench/frames.h"
#include "internal/draw/list.h"
#include "internal/lens/geo/geo.h"
#include "internal/text/text.h"
#include "internal/trail/trail.h"
#include "internal/theme/theme.h"
#include "sdk/model/groups.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

model::Entity placedAt(const std::string& ref, float lat, float lon, model::StatusLevel s) {
  model::Entity e;
  e.Ref = ref;
  e.Kind = e.Ref.Kind();
  e.Source = e.Ref.Module();
  e.Name = e.Ref.Native();
  e.Status.Level = s;
  e.Place = {lat, lon, true, model::PlaceSource::Module};
  return e;
}

std::string hostRef(int i) { return "bench/host/h" + std::to_string(i); }

// n entities on n / 50 spots scattered over latitudes −60 to 70, with edges
// traffic edges between random entities.
model::SnapshotPtr spots(int n, int edges = 0) {
  static std::shared_ptr<model::Store> store = model::NewStore();
  base::PCG rng(98, 7);
  int sites = std::max(n / 50, 1);
  std::vector<std::pair<float, float>> at;
  for (int s = 0; s < sites; s++)
    at.emplace_back(float(-60 + 130 * rng.Float64()), float(-180 + 360 * rng.Float64()));
  model::ChangeSet cs;
  for (int i = 0; i < n; i++) {
    auto [lat, lon] = at[size_t(i % sites)];
    cs.Upserts.push_back(
        placedAt(hostRef(i), lat, lon, i % 97 == 0 ? model::StatusLevel::Warn : model::StatusLevel::OK));
  }
  for (int k = 0; k < edges; k++) {
    model::Edge e{.From = hostRef(rng.IntN(n)), .To = hostRef(rng.IntN(n)), .Rel = "calls", .Source = "bench"};
    if (e.From == e.To) continue;
    e.Traffic = {1 + 1000 * rng.Float64(), model::TrafficUnit(1 + rng.IntN(3))};
    cs.Edges.push_back(std::move(e));
  }
  auto [snap, err] = store->Apply(std::move(cs));
  return err ? nullptr : snap;
}

text::System* textSystem() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return s.get();
}

struct opened {
  theme::Theme th = theme::Default();
  geolens::Lens lens{textSystem(), &th.Motion};
  draw::List list;
  lens::Frame frame{.Full = {0, 0, 1600, 1000}, .Content = {0, 0, 1600, 1000}};
  lens::View view;

  explicit opened(const model::SnapshotPtr& w) {
    view.World = w;
    view.Merge = model::GroupsOf(w);
    lens.Open(view, {});
    draw();
  }
  void draw() {
    list.Reset();
    lens.Draw(list, th, frame);
  }
  void settle() {
    for (int i = 0; i < 2000 && !lens.Settled(); i++) {
      lens.Step(16 * base::Millisecond, th);
      draw();
    }
  }
  int64_t members() const {
    int64_t n = 0;
    for (int i = 0; i < lens.Live(); i++) n += lens.Items()[size_t(i)].size();
    return n;
  }
};

void BM_GeoFrame(benchmark::State& state) {
  static const model::SnapshotPtr w = spots(int(state.range(0)));
  if (!w) return state.SkipWithError("store refused the world");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  opened o(w);
  o.lens.ShowPlace({48.85f, 2.35f, true});
  o.settle();
  // Round a square of 30 steps a side, so the view stays over Europe.
  const draw::Point dirs[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  int frame = 0;
  auto pan = [&] {
    o.lens.Pan(dirs[(frame++ / 30) % 4], false);
    o.lens.Step(16 * base::Millisecond, o.th);
    o.draw();
  };
  // Warm: the buffers grow to what a panning frame needs.
  for (int i = 0; i < 240; i++) pan();
  bench::timeFrames(state, pan);
  state.counters["placed"] = double(o.lens.Placed());
  state.counters["members"] = double(o.members());
  state.counters["marks"] = double(o.lens.Live());
  state.counters["commands"] = double(o.list.Len());
  state.counters["level"] = double(o.lens.Level());
}
BENCHMARK(BM_GeoFrame)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GeoRegroup(benchmark::State& state) {
  static const model::SnapshotPtr w = spots(int(state.range(0)));
  if (!w) return state.SkipWithError("store refused the world");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  opened o(w);
  o.lens.ShowPlace({48.85f, 2.35f, true});
  o.settle();
  std::vector<double> ms;
  double crossing = 0;
  int step = -1;
  for (auto _ : state) {
    // The camera lands in one long step, so each timed step crosses a level.
    o.lens.ZoomStep(step);
    step = -step;
    int was = o.lens.Level();
    auto t0 = std::chrono::steady_clock::now();
    o.lens.Step(2 * base::Second, o.th);
    auto t1 = std::chrono::steady_clock::now();
    if (o.lens.Level() == was) state.SkipWithError("the level did not change");
    o.lens.Step(2 * base::Second, o.th);
    auto t2 = std::chrono::steady_clock::now();
    crossing += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["crossing_ms"] = ms.empty() ? 0 : crossing / double(ms.size() / 2);
  std::sort(ms.begin(), ms.end());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["marks"] = double(o.lens.Live());
  state.counters["members"] = double(o.members());
}
BENCHMARK(BM_GeoRegroup)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GeoLines(benchmark::State& state) {
  static const model::SnapshotPtr w = spots(int(state.range(0)), 50000);
  if (!w) return state.SkipWithError("store refused the world");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  opened o(w);
  o.lens.ShowPlace({48.85f, 2.35f, true});
  o.settle();
  std::vector<double> ms;
  double crossing = 0;
  int step = -1;
  for (auto _ : state) {
    o.lens.ZoomStep(step);
    step = -step;
    int was = o.lens.Level();
    auto t0 = std::chrono::steady_clock::now();
    o.lens.Step(2 * base::Second, o.th);
    auto t1 = std::chrono::steady_clock::now();
    if (o.lens.Level() == was) state.SkipWithError("the level did not change");
    o.lens.Step(2 * base::Second, o.th);
    auto t2 = std::chrono::steady_clock::now();
    crossing += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["crossing_ms"] = ms.empty() ? 0 : crossing / double(ms.size() / 2);
  std::sort(ms.begin(), ms.end());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["lines"] = double(o.lens.LineCount());
  state.counters["total"] = double(o.lens.LineTotal());
}
BENCHMARK(BM_GeoLines)->Arg(100000)->Unit(benchmark::kMillisecond);

// 1,000 entities over the Earth joined by 3,000 traffic edges, and 200 of
// them moved 64 times, a minute apart, all selected.
void BM_GeoLinesFrame(benchmark::State& state) {
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  static std::shared_ptr<model::Store> store = model::NewStore();
  trail::Store trails(trail::Options{.Points = 64, .Entities = 1000, .Keep = 24 * base::Hour});
  const model::TimePoint t0 = model::TimePoint(std::chrono::seconds(1'800'000'000));
  base::PCG rng(99, 3);
  std::vector<std::pair<float, float>> at;
  model::ChangeSet cs;
  for (int i = 0; i < 1000; i++) {
    // West of 170°, so 64 steps of 0.1° east stay on the map.
    at.emplace_back(float(-60 + 130 * rng.Float64()), float(-180 + 350 * rng.Float64()));
    cs.Upserts.push_back(placedAt(hostRef(i), at.back().first, at.back().second, model::StatusLevel::OK));
  }
  for (int k = 0; k < 3000; k++) {
    model::Edge e{.From = hostRef(rng.IntN(1000)), .To = hostRef(rng.IntN(1000)), .Rel = "calls", .Source = "bench"};
    if (e.From == e.To) continue;
    e.Traffic = {1 + 1000 * rng.Float64(), model::TrafficUnit::Requests};
    cs.Edges.push_back(std::move(e));
  }
  auto [w, err] = store->Apply(std::move(cs));
  if (err) return state.SkipWithError("store refused the world");
  trails.Update(w, t0);
  for (int s = 1; s <= 64; s++) {
    model::ChangeSet move;
    for (int i = 0; i < 200; i++)
      move.Upserts.push_back(
          placedAt(hostRef(i), at[size_t(i)].first + 0.05f * s, at[size_t(i)].second + 0.1f * s, model::StatusLevel::OK));
    auto [next, e2] = store->Apply(std::move(move));
    if (e2) return state.SkipWithError("store refused a move");
    w = next;
    trails.Update(w, t0 + std::chrono::minutes(s));
  }
  opened o(w);
  for (int i = 0; i < 200; i++) o.view.Selected.push_back(model::EntityRef(hostRef(i)));
  o.lens.Update(o.view);
  o.lens.SetTrailStore(&trails);
  o.frame.Window = {t0, t0 + std::chrono::minutes(65)};
  o.settle();
  int frame = 0;
  auto pan = [&] {
    o.lens.Pan({(frame++ / 20) % 2 ? -1.0f : 1.0f, 0}, false);
    o.lens.Step(16 * base::Millisecond, o.th);
    o.draw();
  };
  for (int i = 0; i < 80; i++) pan();
  bench::timeFrames(state, pan);
  state.counters["lines"] = double(o.lens.LineCount());
  state.counters["trails"] = double(o.lens.TrailRefs().size());
  state.counters["commands"] = double(o.list.Len());
}
BENCHMARK(BM_GeoLinesFrame)->Unit(benchmark::kMillisecond);

}  // namespace
