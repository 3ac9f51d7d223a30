// Flow layout: Place on a warm Layout of 1,000 nodes and 5,000 links, once
// as 8 layers of 125 nodes with 5 % of the links pointing back or staying in
// their layer, once as a random graph (many cycles). allocs is heap
// allocations per iteration once warm.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/pcg.h"
#include "base/testing/alloc_counter.h"
#include "internal/layout/sankey/sankey.h"

namespace {

using vantrel::sankey::Link;

std::vector<Link> layered(int layers, int per, int m) {
  vantrel::base::PCG rng(3, 5);
  std::vector<Link> links;
  for (int i = 0; i < m; i++) {
    int a = rng.IntN(layers * per), la = a / per, b;
    if (i % 20 == 0) {
      b = rng.IntN((la + 1) * per);  // back or within the layer
    } else {
      int lb = la + 1 + (la + 1 < layers - 1 ? rng.IntN(2) : 0);
      if (lb >= layers) lb = layers - 2 - rng.IntN(layers - 1), lb = lb < 0 ? 0 : lb;
      b = lb * per + rng.IntN(per);
    }
    links.push_back({a, b, 1 + rng.Float64() * 99});
  }
  return links;
}

std::vector<Link> random(int n, int m) {
  vantrel::base::PCG rng(7, 9);
  std::vector<Link> links;
  for (int i = 0; i < m; i++) links.push_back({rng.IntN(n), rng.IntN(n), rng.Float64() * 100});
  return links;
}

void run(benchmark::State& state, int n, const std::vector<Link>& links) {
  vantrel::sankey::Options o{.Area = {0, 0, 1600, 1000}, .NodeWidth = 10, .Gap = 4, .MinBand = 0.5f};
  vantrel::sankey::Layout l;
  if (l.Place(n, links, o)) state.SkipWithError("place failed");
  size_t allocated = 0;
  for (auto _ : state) {
    vantrel::base::AllocCounter allocs;
    if (l.Place(n, links, o)) state.SkipWithError("place failed");
    allocated += allocs.Count();
    benchmark::DoNotOptimize(l.Bands.data());
  }
  state.counters["columns"] = l.Columns;
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}

void BM_Place(benchmark::State& state) {
  static const auto links = layered(8, 125, 5000);
  run(state, 1000, links);
}
BENCHMARK(BM_Place)->Name("BM_Place/1000x5000")->Unit(benchmark::kMillisecond);

void BM_PlaceRandom(benchmark::State& state) {
  static const auto links = random(1000, 5000);
  run(state, 1000, links);
}
BENCHMARK(BM_PlaceRandom)->Name("BM_PlaceRandom/1000x5000")->Unit(benchmark::kMillisecond);

}  // namespace
