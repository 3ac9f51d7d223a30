#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing/alloc_counter.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/layout/layout.h"
#include "internal/lens/topology/topology.h"
#include "internal/scene/camera.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;

// The demo world at a scale, laid out until settled or for at most 60 s.
struct placed {
  model::SnapshotPtr world;
  layout::PlacementPtr placement;
};

placed layOut(int scale) {
  model::Store store;
  auto [snap, err] = store.Apply(demo::World(1, scale));
  if (err) return {};
  auto svc = layout::NewService(layout::ByGroup);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, c = ctx] { svc->Run(c); });
  svc->Update(snap);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  layout::PlacementPtr p;
  while (std::chrono::steady_clock::now() < deadline) {
    p = svc->Placement();
    if (p && p->Settled && svc->Idle()) break;
    std::this_thread::sleep_for(10ms);
  }
  p = svc->Placement();
  cancel();
  run.join();
  return {snap, p};
}

// Update, Step and Draw into a cleared list, every node in a 1920 × 1080
// view at the nodes band, with a focus set.
void BM_TopologyFrame(benchmark::State& state) {
  const int scale = state.range(0) == 10000 ? 6 : 53;
  placed w = layOut(scale);
  if (!w.world || !w.placement) {
    state.SkipWithError("no placement");
    return;
  }
  theme::Theme th = theme::Default();
  scene::Camera cam = scene::NewCamera({});
  cam.SetViewport(1920, 1080);
  topology::Lens lens;
  lens.SetCamera(&cam);
  lens.SetBlobsBelow(0);
  model::Groups groups = model::GroupsOf(w.world);
  lens.Update(w.world, w.placement, groups);
  const scene::Nodes& nodes = lens.Nodes();
  if (nodes.Len() == 0) {
    state.SkipWithError("no nodes");
    return;
  }
  scene::Box all = nodes.Box(0);
  for (size_t i = 1; i < nodes.Len(); i++) all = all.Union(nodes.Box(i));
  double zoom = std::min(1920 / (all.MaxX - all.MinX), 1080 / (all.MaxY - all.MinY));
  cam.JumpTo({{(all.MinX + all.MaxX) / 2, (all.MinY + all.MaxY) / 2}, std::min(std::log(zoom), 0.2)});
  lens.SetFocus(nodes.Refs[nodes.Len() / 2], std::vector<model::EntityRef>{nodes.Refs[0]});
  draw::List list;
  const base::Duration dt(16000000);
  auto frame = [&] {
    lens.Update(w.world, w.placement, groups);
    lens.Step(dt, th);
    list.Reset();
    lens.Draw(list, th);
  };
  for (int i = 0; i < 3; i++) frame();

  std::vector<double> ms;
  ms.reserve(1 << 16);
  base::AllocCounter allocs;
  size_t counted = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    frame();
    auto t1 = std::chrono::steady_clock::now();
    if (ms.size() < ms.capacity()) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    counted++;
  }
  const size_t a = allocs.Count();
  std::sort(ms.begin(), ms.end());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["allocs_per_frame"] = static_cast<double>(a) / static_cast<double>(std::max<size_t>(counted, 1));
  state.counters["visible"] = static_cast<double>(lens.Visible());
  state.counters["commands"] = static_cast<double>(list.Len());
  state.counters["entities"] = static_cast<double>(w.world->Len());
}
BENCHMARK(BM_TopologyFrame)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
