/*
 * Times scene::Nodes over a demo world, once rebuilding it from a snapshot and once moving its
 * nodes. Both benchmarks first build a demoScene, which takes two snapshots from one store and
 * runs the layout service on a thread until it has placed the full one. They then warm the nodes
 * before counting, so the allocation figures describe steady running.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/testing/alloc_counter.h"
#include "internal/demo/world.h"
#include "internal/layout/layout.h"
#include "internal/scene/nodes.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// demo::World(1, 6) with its settled placement, and the same world less one edge.
struct demoScene {
  model::SnapshotPtr full, less;
  layout::PlacementPtr placed;
  demoScene() {
    model::ChangeSet cs = demo::World(1, 6);
    model::Store store;
    // cs is copied rather than moved here, because its last edge is read below to get the key to
    // remove.
    full = store.Apply(cs).first;
    model::ChangeSet drop;
    drop.RemoveEdges = {cs.Edges.back().Key()};
    less = store.Apply(std::move(drop)).first;
    auto svc = layout::NewService(layout::ByGroup);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The thread refers to the local svc, so it has to be joined before this constructor returns.
    std::thread t([&, c = ctx] { svc->Run(c); });
    svc->Update(full);
    // Waits for a placement of exactly this snapshot. The middle test keeps the version check from
    // reading a null placement.
    while (!(svc->Idle() && svc->Placement() && svc->Placement()->World == full->Version()))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    placed = svc->Placement();
    // Cancelling must come before the join, since Run works until its context ends.
    cancel();
    t.join();
  }
};

void BM_NodesBuild(benchmark::State& state) {
  demoScene d;
  scene::Nodes n;
  // Three generations rotate their lists; warm all three.
  n.Update(d.full, d.placed, model::Groups());
  n.Update(d.less, d.placed, model::Groups());
  n.Update(d.full, d.placed, model::Groups());
  n.Update(d.less, d.placed, model::Groups());
  base::AllocCounter allocs;
  // The last warming update used d.less, so starting with d.full makes every timed update a change
  // from the one before.
  bool flip = false;
  for (auto _ : state) {
    n.Update(flip ? d.less : d.full, d.placed, model::Groups());
    flip = !flip;
  }
  state.counters["allocs"] = static_cast<double>(allocs.Count()) / static_cast<double>(state.iterations());
  state.counters["nodes"] = static_cast<double>(n.Len());
}
BENCHMARK(BM_NodesBuild)->Name("BM_NodesBuild/10000")->Unit(benchmark::kMillisecond);

// Nodes are displaced once before the loop and keep easing through it, so each step has movement
// to compute.
void BM_NodesStep(benchmark::State& state) {
  demoScene d;
  scene::Nodes n;
  n.Update(d.full, d.placed, model::Groups());
  for (size_t i = 0; i < n.Len(); i++) n.Pos[i].X += 50;  // every node away from its target
  n.Update(d.less, d.placed, model::Groups());            // carried, so it eases
  base::AllocCounter allocs;
  for (auto _ : state) n.Step(1000, 300000000, 1e-9);  // a spring too weak to arrive
  state.counters["allocs"] = static_cast<double>(allocs.Count()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NodesStep)->Name("BM_NodesStep/10000")->Unit(benchmark::kMillisecond);

}  // namespace
