// Flow lens over the demo estate grown to at least 10,000 entities (and to
// 100,000: the argument), built through the store, no focus, the busiest
// choice's whole diagram.
//   BM_FlowFrame   steady frames (step and draw, nothing placed again);
//                  entities, bands, commands, p99_ms, allocs_per_frame
//   BM_FlowUpdate  one service's status changed a frame: the update (its
//                  node renamed and recoloured in place), then the labels
//                  placed again and the draw; p99_ms, update_ms (the mean
//                  of the update alone)
//   BM_FlowRate    one flow's rate changed a frame: the same, its band and
//                  the rates of its ends updated in place
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/frames.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/lens/flow/lens.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

text::System* textSystem() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return s.get();
}

struct estate {
  std::shared_ptr<model::Store> store = model::NewStore();
  model::SnapshotPtr snap;
  std::vector<model::Entity> services;
  std::vector<model::Edge> flows;  // edges with traffic
};

// The smallest demo scale with least entities or more (10,000 or 100,000).
estate makeEstate(size_t least) {
  estate out;
  for (int scale = 1; scale < 1024; scale++) {
    model::ChangeSet cs = demo::World(1, scale);
    if (cs.Upserts.size() < least) continue;
    for (const model::Entity& x : cs.Upserts)
      if (x.Kind == model::Kind("service")) out.services.push_back(x);
    for (const model::Edge& x : cs.Edges)
      if (x.Traffic.Known()) out.flows.push_back(x);
    auto [snap, err] = out.store->Apply(std::move(cs));
    if (!err) out.snap = snap;
    break;
  }
  return out;
}

estate& big(int64_t least) {
  if (least >= 100000) {
    static estate huge = makeEstate(100000);
    return huge;
  }
  static estate e = makeEstate(10000);
  return e;
}

struct opened {
  theme::Theme th = theme::Default();
  flow::Lens lens{textSystem()};
  draw::List list;
  lens::Frame frame{.Full = {0, 0, 1600, 1000}, .Content = {0, 0, 1600, 1000}, .Live = true};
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
};

void BM_FlowFrame(benchmark::State& state) {
  estate& e = big(state.range(0));
  if (!e.snap) return state.SkipWithError("the demo estate did not load");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  opened o(e.snap);
  auto frame = [&] {
    o.lens.Step(16 * base::Millisecond, o.th);
    o.draw();
  };
  for (int i = 0; i < 120; i++) frame();
  bench::timeFrames(state, frame);
  state.counters["entities"] = double(e.snap->Len());
  state.counters["bands"] = double(o.lens.Bands().size());
  state.counters["commands"] = double(o.list.Len());
}
BENCHMARK(BM_FlowFrame)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One change a frame, made by change: applied, the lens updated, stepped
// and drawn.
template <typename Change>
void timeUpdates(benchmark::State& state, estate& e, opened& o, Change change) {
  std::vector<double> ms;
  double upd = 0;
  for (auto _ : state) {
    model::ChangeSet cs;
    change(cs);
    auto [snap, err] = e.store->Apply(std::move(cs));
    if (err) return state.SkipWithError("the store refused the change");
    o.view.World = snap;
    o.view.Merge = o.view.Merge.In(snap);
    auto t0 = std::chrono::steady_clock::now();
    o.lens.Update(o.view);
    auto t1 = std::chrono::steady_clock::now();
    o.lens.Step(16 * base::Millisecond, o.th);
    o.draw();
    upd += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["bands"] = double(o.lens.Bands().size());
  state.counters["entities"] = double(e.snap->Len());
  state.counters["update_ms"] = upd / double(ms.size());
}

void BM_FlowUpdate(benchmark::State& state) {
  estate& e = big(state.range(0));
  if (!e.snap || e.services.empty()) return state.SkipWithError("the demo estate did not load");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  opened o(e.snap);
  size_t k = 0;
  timeUpdates(state, e, o, [&](model::ChangeSet& cs) {
    model::Entity s = e.services[k++ % e.services.size()];
    s.Status.Level = s.Status.Level == model::StatusLevel::Warn ? model::StatusLevel::OK : model::StatusLevel::Warn;
    cs.Upserts.push_back(s);
  });
}
BENCHMARK(BM_FlowUpdate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FlowRate(benchmark::State& state) {
  estate& e = big(state.range(0));
  if (!e.snap || e.flows.empty()) return state.SkipWithError("the demo estate did not load");
  if (!textSystem()) return state.SkipWithError("the text system's faces did not load");
  // The store's world: other benches may have changed it since.
  opened o(e.store->Current());
  size_t k = 0;
  int64_t turn = 0;
  timeUpdates(state, e, o, [&](model::ChangeSet& cs) {
    model::Edge& x = e.flows[k++ % e.flows.size()];
    if (k % e.flows.size() == 0) turn++;
    x.Traffic.Rate = x.Traffic.Rate * (turn % 2 == 0 ? 1.25 : 0.8) + 1;
    cs.Edges.push_back(x);
  });
  state.counters["builds"] = double(o.lens.Builds());
}
BENCHMARK(BM_FlowRate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
