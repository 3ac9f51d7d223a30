/*
 * Times the graph layout stage by stage: building a graph from a store snapshot, packing groups,
 * single force steps, whole runs until settled, and the calls that exchange data with a running
 * service. The step benchmark fills a layout graph directly, while those that start from a world
 * put a change set through a store and hand the snapshot to the build or the service. A simulation
 * is made from a graph, optionally after an earlier one, and then stepped. Random input comes from
 * fixed seeds, so runs can be compared.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/pcg.h"
#include "base/testing/alloc_counter.h"
#include "internal/demo/world.h"
#include "internal/layout/force.h"
#include "internal/layout/graph.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// n nodes in 100 named groups over 4 sources, 2n links of which 90 % join
// two members of one group.
layout::Graph synthetic(int64_t n) {
  layout::Graph g;
  constexpr uint32_t groups = 100, sources = 4;
  for (uint32_t j = 0; j < groups; j++) {
    g.Loose.push_back(false);
    g.Named.push_back(true);
    // 100 / 4 = 25 groups a source: groups 0 to 24 belong to source 0, groups 75 to 99 to source
    // 3.
    g.Source.push_back(j / (groups / sources));
  }
  char key[32];
  for (int64_t i = 0; i < n; i++) {
    // Zero padding keeps the keys in index order when they are sorted as text.
    std::snprintf(key, sizeof key, "bench/host/%08lld", static_cast<long long>(i));
    g.Nodes.push_back(layout::Node{key, static_cast<uint32_t>(i % groups), false});
  }
  base::PCG rng(1, 2);
  for (int64_t e = 0; e < 2 * n; e++) {
    uint32_t a = static_cast<uint32_t>(rng.Uint64N(static_cast<uint64_t>(n)));
    uint32_t b;
    if (rng.Uint64N(10) < 9) {
      // Picks a random row of 100 nodes and the member in it that shares a's group, since groups
      // repeat every 100 nodes. With n = 10000 and a = 1234, row 57 gives 5734, also in group 34.
      // n must be at least 100, or there is no row to draw from.
      b = static_cast<uint32_t>((rng.Uint64N(static_cast<uint64_t>(n / groups)) * groups + a % groups) % n);
    } else {
      b = static_cast<uint32_t>(rng.Uint64N(static_cast<uint64_t>(n)));
    }
    // Smaller index first, so a pair drawn in both directions becomes the same edge, which unique
    // can drop once the sort has put equals side by side. Self links are left out too, so fewer
    // than 2n edges may remain.
    if (a != b) g.Edges.push_back(layout::Edge{std::min(a, b), std::max(a, b), false});
  }
  std::sort(g.Edges.begin(), g.Edges.end(), [](auto& x, auto& y) { return x.A != y.A ? x.A < y.A : x.B < y.B; });
  g.Edges.erase(std::unique(g.Edges.begin(), g.Edges.end()), g.Edges.end());
  return g;
}

// One hot step of a warm simulation (alpha held above the re-pack), on
// range(1) tasks: the repulsion and the far field split over that many.
void BM_ForceStep(benchmark::State& state) {
  layout::Graph g = synthetic(state.range(0));
  auto f = layout::newAfter(nullptr, g);
  f->SetTasks(static_cast<int>(state.range(1)));
  for (int i = 0; i < 10; i++) f->Step();
  // Created after the ten warm-up steps, so what those allocate is not in the figure.
  base::AllocCounter allocs;
  for (auto _ : state) {
    // Set again before every step, so each iteration starts equally hot however many are run.
    f->alpha = 0.9;
    f->Step();
  }
  state.counters["allocs"] = static_cast<double>(allocs.Count()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ForceStep)->Args({10000, 1})->Args({100000, 1})->Args({100000, 4})->Args({100000, 8})->Unit(benchmark::kMillisecond);

// The caller keeps l, so a second build can go on from the state the first one left, as
// BM_NewGroup does.
layout::built demoGraph(layout::live& l, model::ChangeSet cs) {
  model::Store store;
  auto [snap, err] = store.Apply(std::move(cs));
  return layout::build(l, *snap);
}

// demo::World(1, 5) from cold until settled.
void BM_Settle(benchmark::State& state) {
  layout::live l(layout::ByGroup);
  layout::built b = demoGraph(l, demo::World(1, 5));
  int64_t steps = 0;
  for (auto _ : state) {
    auto f = layout::newAfter(nullptr, *b.graph);
    // Reset for each run, so the counter shows the steps of the last run and not a sum.
    steps = 0;
    while (!f->Settled()) f->Step(), steps++;
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_Settle)->Name("BM_Settle/demo")->Unit(benchmark::kMillisecond);

// 2000 groups of 1 to 400 members packed into one ground.
void BM_Pack(benchmark::State& state) {
  base::PCG rng(9, 4);
  std::vector<layout::room> rooms;
  for (int64_t i = 0; i < state.range(0); i++) {
    int64_t rank = 1 + static_cast<int64_t>(rng.Uint64N(400));
    // The size grows with the square root of the member count, so the area follows the members:
    // 26.4 for one, 264 for 100, 528 for 400.
    rooms.push_back(layout::room{24 * 1.1 * std::sqrt(static_cast<double>(rank)), rank, i % 50 == 0, false, {}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(layout::pack(rooms).data());
}
BENCHMARK(BM_Pack)->Arg(2000)->Unit(benchmark::kMillisecond);

// The settled demo gains a group of 100 linked hosts: the known nodes are
// carried and pinned, the layout settles again.
void BM_NewGroup(benchmark::State& state) {
  model::ChangeSet first = demo::World(1, 5);
  model::ChangeSet second = first;
  for (int i = 0; i < 100; i++) {
    model::Entity e;
    e.Ref = *model::NewEntityRef("demo", "host", "zz-new-" + std::to_string(i));
    e.Kind = model::Kind("host");
    e.Name = "new" + std::to_string(i);
    e.Source = model::ModuleID("demo");
    e.Attrs["group"] = model::String("newcomers");
    // Links each newcomer to the one before it, still the last upsert because e is pushed
    // afterwards. That makes a chain of 99 links; the first has no newcomer to link to.
    if (i > 0) {
      model::Edge link;
      link.From = e.Ref;
      link.To = second.Upserts.back().Ref;
      link.Rel = model::Relation("depends_on");
      link.Source = e.Source;
      second.Edges.push_back(link);
    }
    second.Upserts.push_back(std::move(e));
  }
  layout::live l(layout::ByGroup);
  layout::built a = demoGraph(l, first);
  auto old = layout::newAfter(nullptr, *a.graph);
  while (!old->Settled()) old->Step();
  layout::built b = demoGraph(l, second);
  int64_t moved = 0;
  for (auto _ : state) {
    auto f = layout::newAfter(old.get(), *b.graph);
    for (uint32_t i = 0; i < b.graph->Nodes.size(); i++) {
      auto at = a.index->find((*b.refs)[i]);
      // A node's index can differ between the two graphs, so it is looked up by reference. Only a
      // host known before and still in the same group keeps its old place; the others are left for
      // the simulation to position.
      if (at != a.index->end() && a.graph->Nodes[at->second].Group == b.graph->Nodes[i].Group) {
        f->SetPosition(i, old->pos[at->second]);
        f->Pin(i);
      }
    }
    while (!f->Settled()) f->Step();
    moved = 0;
    for (uint32_t i = 0; i < b.graph->Nodes.size(); i++) {
      auto at = a.index->find((*b.refs)[i]);
      // Counts hosts without an old position as well as known ones whose position is not exactly
      // the same, so the newcomers are part of the figure.
      moved += at == a.index->end() || !(old->pos[at->second] == f->pos[i]);
    }
  }
  state.counters["moved"] = static_cast<double>(moved);
}
BENCHMARK(BM_NewGroup)->Name("BM_NewGroup/demo")->Unit(benchmark::kMillisecond);

// The graph of a world of n hosts in 100 groups, half of them linked to the
// next host: the sort by reference, the index and the edges. An iteration
// is one build from a fresh state, and the release of what it built.
void BM_GraphBuild(benchmark::State& state) {
  const int64_t n = state.range(0);
  model::ChangeSet cs;
  for (int64_t i = 0; i < n; i++) {
    model::Entity e;
    // Shuffles the names so that the sort has work to do: i = 1 gives h7919, i = 26 gives h5894.
    // Names stay unique only while n is not a multiple of the prime 7919.
    e.Ref = *model::NewEntityRef("bench", "host", "h" + std::to_string(i * 7919 % n));
    e.Kind = model::Kind("host");
    e.Source = model::ModuleID("bench");
    e.Attrs["group"] = model::String("g" + std::to_string(i % 100));
    cs.Upserts.push_back(std::move(e));
  }
  // Steps by two, so hosts pair up as 0 and 1, 2 and 3; 200,000 hosts give 100,000 links. The
  // bound leaves an odd last host unlinked.
  for (int64_t i = 0; i + 1 < n; i += 2) {
    model::Edge link;
    link.From = cs.Upserts[static_cast<size_t>(i)].Ref;
    link.To = cs.Upserts[static_cast<size_t>(i + 1)].Ref;
    link.Rel = model::Relation("depends_on");
    link.Source = model::ModuleID("bench");
    cs.Edges.push_back(link);
  }
  model::Store store;
  auto [snap, err] = store.Apply(std::move(cs));
  if (err) return state.SkipWithError(err.Text().c_str());
  for (auto _ : state) {
    layout::live l(layout::ByGroup);
    layout::built b = layout::build(l, *snap);
    benchmark::DoNotOptimize(b.graph.get());
  }
}
BENCHMARK(BM_GraphBuild)->Arg(200000)->Unit(benchmark::kMillisecond);

// Update and Placement on the calling thread while the service steps a
// 100,000-node world on its own.
void BM_ServiceHandOff(benchmark::State& state) {
  model::ChangeSet cs;
  for (int i = 0; i < 100000; i++) {
    model::Entity e;
    e.Ref = *model::NewEntityRef("bench", "host", std::to_string(i));
    e.Kind = model::Kind("host");
    e.Name = std::to_string(i);
    e.Source = model::ModuleID("bench");
    e.Attrs["group"] = model::String(std::to_string(i % 100));
    cs.Upserts.push_back(std::move(e));
  }
  model::Store store;
  auto [snap, err] = store.Apply(std::move(cs));
  auto svc = layout::NewService(layout::ByGroup);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread runner([&, c = ctx] { svc->Run(c); });
  // The wait that follows lets the service finish two steps first, so the timed calls meet a
  // simulation already under way.
  svc->Update(snap);
  while (svc->Steps() < 2) std::this_thread::yield();
  // Every call is kept, because the benchmark's own time is an average and would hide the slow
  // ones.
  std::vector<double> updates, placements;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    svc->Update(snap);
    auto t1 = clock::now();
    benchmark::DoNotOptimize(svc->Placement());
    auto t2 = clock::now();
    updates.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    placements.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  // Cancelled before the join, which would otherwise wait for a service still running.
  cancel();
  runner.join();
  // Sorts in place and takes the value 99 % of the way up: of 20,000 samples index 19800, with 199
  // after it.
  auto p99 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() * 99 / 100];
  };
  state.counters["update_p99_ns"] = p99(updates);
  state.counters["placement_p99_ns"] = p99(placements);
}
BENCHMARK(BM_ServiceHandOff)->Iterations(20000);

}  // namespace
