// Map culling: the built-in land's pieces in view of the whole map, appended
// to a warm list. allocs is heap allocations per iteration once warm.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "internal/geo/geo.h"

namespace {

void BM_Visible(benchmark::State& state) {
  const vantrel::geo::Land& land = vantrel::geo::BuiltinLand();
  std::vector<std::span<const vantrel::geo::XY>> out;
  land.Visible(out, vantrel::geo::Bounds);
  size_t allocated = 0;
  for (auto _ : state) {
    vantrel::base::AllocCounter allocs;
    out.clear();
    land.Visible(out, vantrel::geo::Bounds);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pieces"] = double(out.size());
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_Visible)->Unit(benchmark::kMicrosecond);

void BM_Arc(benchmark::State& state) {
  std::vector<vantrel::geo::Run> out;
  for (auto _ : state) {
    out.clear();
    vantrel::geo::Arc(out, -77.49, 39.04, 151.21, -33.87);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Arc)->Unit(benchmark::kMicrosecond);

}  // namespace
