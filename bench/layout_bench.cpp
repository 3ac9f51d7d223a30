#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/pcg.h"
#include "internal/layout/force.h"
#include "internal/layout/graph.h"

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
    g.Source.push_back(j / (groups / sources));
  }
  char key[32];
  for (int64_t i = 0; i < n; i++) {
    std::snprintf(key, sizeof key, "bench/host/%08lld", static_cast<long long>(i));
    g.Nodes.push_back(layout::Node{key, static_cast<uint32_t>(i % groups), false});
  }
  base::PCG rng(1, 2);
  for (int64_t e = 0; e < 2 * n; e++) {
    uint32_t a = static_cast<uint32_t>(rng.Uint64N(static_cast<uint64_t>(n)));
    uint32_t b;
    if (rng.Uint64N(10) < 9) {
      b = static_cast<uint32_t>((rng.Uint64N(static_cast<uint64_t>(n / groups)) * groups + a % groups) % n);
    } else {
      b = static_cast<uint32_t>(rng.Uint64N(static_cast<uint64_t>(n)));
    }
    if (a != b) g.Edges.push_back(layout::Edge{std::min(a, b), std::max(a, b), false});
  }
  std::sort(g.Edges.begin(), g.Edges.end(), [](auto& x, auto& y) { return x.A != y.A ? x.A < y.A : x.B < y.B; });
  g.Edges.erase(std::unique(g.Edges.begin(), g.Edges.end()), g.Edges.end());
  return g;
}

// One hot step of a warm simulation (alpha held above the re-pack).
void BM_ForceStep(benchmark::State& state) {
  layout::Graph g = synthetic(state.range(0));
  auto f = layout::newAfter(nullptr, g);
  for (int i = 0; i < 10; i++) f->Step();
  for (auto _ : state) {
    f->alpha = 0.9;
    f->Step();
  }
  state.counters["edges"] = static_cast<double>(g.Edges.size());
}
BENCHMARK(BM_ForceStep)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
