// Treemap: the containment tree and tile choice of a 100,000-entity world
// (sized entities under 10 kinds, nested four deep by parent_of and owns,
// built through the store), and the tiling of the picked tiles.
//   BM_TreemapPick/100000   pick within the 2,000 budget; nodes, tiles, p99_ms
//   BM_TreemapBuild/100000  Build, pick, label and Place each timed per iteration
//   BM_TreemapFrame         a warm frame of the lens over about 2,000 tiles; p99_ms, allocs_per_frame
//   BM_TreemapSnapshot/entities:100000/churn:0  the lens's Update on a new snapshot in which 1,000
//                           entities have new sizes; churn:1, and 100 unsized entities come and go
//   BM_TreemapSeries/100000 the lens's SetSeries under a metric measure: 1,000 of 100,000 series move
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/pcg.h"
#include "bench/frames.h"
#include "internal/draw/list.h"
#include "internal/lens/treemap/fixture.h"
#include "internal/lens/treemap/pick.h"
#include "internal/lens/treemap/probe.h"
#include "internal/lens/treemap/tile/tile.h"
#include "internal/lens/treemap/tree.h"
#include "internal/lens/treemap/treemap.h"
#include "sdk/data/series.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/groups.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

const treemap::Measure kSize{.Name = "size_bytes", .Unit = "bytes"};

std::shared_ptr<model::Store> forestStore() {
  static std::shared_ptr<model::Store> store = model::NewStore();
  return store;
}

// Levels of 1,000, 4,000, 15,000 and 80,000 entities; each entity lies in
// one of the level above, by parent_of and owns in turn.
model::SnapshotPtr forest(int n) {
  base::PCG rng(51, 100);
  const int levels[4] = {n / 100, n / 25, n * 3 / 20, n - n / 100 - n / 25 - n * 3 / 20};
  model::ChangeSet cs;
  std::vector<std::string> prev, cur;
  for (int l = 0; l < 4; l++) {
    cur.clear();
    for (int j = 0; j < levels[l]; j++) {
      std::string ref = "bench/k" + std::to_string(j % 10) + "/l" + std::to_string(l) + "e" + std::to_string(j);
      model::Entity e = treemap::fixtureEntity(ref);
      e.Attrs.emplace("size_bytes", model::Number(double(1 + rng.IntN(1000000))).In("bytes"));
      cs.Upserts.push_back(std::move(e));
      if (l > 0) {
        const std::string& parent = prev[size_t(j) % prev.size()];
        cs.Edges.push_back(model::Edge{.From = parent, .To = ref,
                                       .Rel = j % 2 ? model::kOwns : model::kParentOf, .Source = "bench"});
      }
      cur.push_back(ref);
    }
    std::swap(prev, cur);
  }
  auto [snap, err] = forestStore()->Apply(std::move(cs));
  return err ? nullptr : snap;
}

text::System* textSystem() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return s.get();
}

// The lens opened on w and drawn once in a 1600 × 1000 frame.
struct opened {
  treemap::Lens lens{textSystem()};
  theme::Theme th = theme::Default();
  draw::List list;
  lens::Frame frame{.Full = {0, 0, 1600, 1000}, .Content = {0, 0, 1600, 1000}};
  lens::View view;

  explicit opened(const model::SnapshotPtr& w) {
    view.World = w;
    view.Merge = model::GroupsOf(w);
    lens.SetReduceMotion(true);
    lens.Open(view, {});
    draw();
  }
  void draw() {
    list.Reset();
    lens.Draw(list, th, frame);
  }
};

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double p99(std::vector<double>& ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_TreemapPick(benchmark::State& state) {
  static const model::SnapshotPtr w = forest(int(state.range(0)));
  if (!w) return state.SkipWithError("store refused the world");
  treemap::Tree tree = treemap::Build(*w, model::GroupsOf(w), {}, {}, kSize);
  std::vector<treemap::shown> tiles;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    treemap::pick(tree, -1, 2000, tiles);
    ms.push_back(msSince(t0));
    benchmark::DoNotOptimize(tiles.data());
  }
  state.counters["nodes"] = double(tree.Nodes.size());
  state.counters["tiles"] = double(tiles.size());
  state.counters["p99_ms"] = p99(ms);
}
BENCHMARK(BM_TreemapPick)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TreemapBuild(benchmark::State& state) {
  static const model::SnapshotPtr w = forest(int(state.range(0)));
  if (!w) return state.SkipWithError("store refused the world");
  model::Groups groups = model::GroupsOf(w);
  std::vector<treemap::shown> tiles;
  std::vector<tile::Item> items;
  tile::Layout lay;
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  opened o(w);
  double build = 0, pick = 0, label = 0, place = 0;
  size_t nodes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    treemap::Tree tree = treemap::Build(*w, groups, {}, {}, kSize);
    build += msSince(t0);
    t0 = std::chrono::steady_clock::now();
    treemap::pick(tree, -1, 2000, tiles);
    pick += msSince(t0);
    t0 = std::chrono::steady_clock::now();
    treemap::lensProbe::label(o.lens);
    label += msSince(t0);
    t0 = std::chrono::steady_clock::now();
    items.clear();
    for (const treemap::shown& s : tiles) items.push_back({s.parent, s.weight});
    if (lay.Place(items, {0, 0, 1600, 1000}, {2, 18})) state.SkipWithError("place failed");
    place += msSince(t0);
    nodes = tree.Nodes.size();
    benchmark::DoNotOptimize(lay.Tiles.data());
  }
  double n = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["nodes"] = double(nodes);
  state.counters["tiles"] = double(tiles.size());
  state.counters["build_ms"] = build / n;
  state.counters["pick_ms"] = pick / n;
  state.counters["label_ms"] = label / n;
  state.counters["place_ms"] = place / n;
}
BENCHMARK(BM_TreemapBuild)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TreemapFrame(benchmark::State& state) {
  static const model::SnapshotPtr w = forest(100000);
  if (!w) return state.SkipWithError("store refused the world");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  opened o(w);
  o.draw();
  bench::timeFrames(state, [&] { o.draw(); });
  state.counters["tiles"] = double(o.lens.Tiles());
  state.counters["commands"] = double(o.list.Len());
}
BENCHMARK(BM_TreemapFrame)->Unit(benchmark::kMillisecond);

// Each iteration commits 1,000 entities of the forest with new sizes (not
// timed) and times the opened lens's Update on the new snapshot, the merge
// groups kept as the app keeps them. With churn, 100 unsized entities under
// the forest's second level come and the previous 100 go in the same commit.
void BM_TreemapSnapshot(benchmark::State& state) {
  const bool churn = state.range(1) != 0;
  static const model::SnapshotPtr first = forest(int(state.range(0)));
  if (!first) return state.SkipWithError("store refused the world");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  std::vector<model::EntityRef> refs;
  first->Entities([&](const model::Entity& e) { refs.push_back(e.Ref); });
  std::sort(refs.begin(), refs.end());
  // The store's latest, so that each run starts from what the lens holds.
  model::SnapshotPtr w = forestStore()->Current();
  opened o(w);
  lens::View& v = o.view;
  base::PCG rng(7, 11);
  std::vector<double> ms;
  int64_t round = 0;
  for (auto _ : state) {
    model::ChangeSet cs;
    for (int k = 0; churn && k < 100; k++) {
      std::string ref = "bench/proc/r" + std::to_string(round) + "p" + std::to_string(k);
      cs.Upserts.push_back(treemap::fixtureEntity(ref));
      cs.Edges.push_back(model::Edge{.From = refs[size_t(k) * 37 % refs.size()], .To = ref, .Rel = model::kParentOf,
                                     .Source = "bench"});
      if (round > 0) cs.Removes.push_back("bench/proc/r" + std::to_string(round - 1) + "p" + std::to_string(k));
    }
    round++;
    for (int k = 0; k < 1000; k++) {
      model::Entity e = *w->Entity(refs[size_t(rng.IntN(int(refs.size())))]);
      e.Attrs.insert_or_assign("size_bytes", model::Number(double(1 + rng.IntN(1000000))).In("bytes"));
      cs.Upserts.push_back(std::move(e));
    }
    auto [next, err] = forestStore()->Apply(std::move(cs));
    if (err) return state.SkipWithError("store refused the change");
    v.Merge = next->SameGraph(w.get()) ? v.Merge.In(next) : model::GroupsOf(next);
    w = next;
    v.World = w;
    auto t0 = std::chrono::steady_clock::now();
    bool changed = o.lens.Update(v);
    double took = msSince(t0);
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    if (!changed) return state.SkipWithError("the lens took no new snapshot");
    o.draw();
  }
  state.counters["tiles"] = double(o.lens.Tiles());
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["p99_ms"] = p99(ms);
}
BENCHMARK(BM_TreemapSnapshot)
    ->ArgNames({"entities", "churn"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The forest sized by a metric: every entity's latest value is delivered
// once (not timed); each iteration delivers 1,000 of them with new values
// and times SetSeries.
void BM_TreemapSeries(benchmark::State& state) {
  static const model::SnapshotPtr first = forest(int(state.range(0)));
  if (!first) return state.SkipWithError("store refused the world");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  treemap::Lens lens(textSystem());
  lens.SetReduceMotion(true);
  lens.SetCatalogue({{"bench", "net.rx_bytes", "bytes", {}, false}});
  lens::View v{.World = forestStore()->Current()};
  lens.Open(v, {});
  if (!lens.Choose("net.rx_bytes")) return state.SkipWithError("no metric measure");
  base::PCG rng(9, 13);
  auto one = [&](const data::SeriesRef& ref) {
    auto s = std::make_shared<data::Series>();
    s->Ref = ref;
    s->Points.push_back({1, double(1 + rng.IntN(1000000))});
    return std::shared_ptr<const data::Series>(std::move(s));
  };
  std::vector<data::SeriesRef> refs = lens.Series();
  std::vector<std::shared_ptr<const data::Series>> all;
  for (const data::SeriesRef& r : refs) all.push_back(one(r));
  lens.SetSeries(all);
  std::vector<double> ms;
  std::vector<std::shared_ptr<const data::Series>> batch;
  for (auto _ : state) {
    batch.clear();
    for (int k = 0; k < 1000; k++) batch.push_back(one(refs[size_t(rng.IntN(int(refs.size())))]));
    auto t0 = std::chrono::steady_clock::now();
    lens.SetSeries(batch);
    double took = msSince(t0);
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
  }
  state.counters["series"] = double(refs.size());
  state.counters["tiles"] = double(lens.Tiles());
  state.counters["p99_ms"] = p99(ms);
}
BENCHMARK(BM_TreemapSeries)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
