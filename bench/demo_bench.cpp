#include <benchmark/benchmark.h>

#include "internal/demo/estate.h"
#include "internal/demo/files.h"
#include "internal/demo/world.h"

namespace {

// The benchmark modes' world: 2000 hosts as one change set.
void BM_World(benchmark::State& state) {
  for (auto _ : state) {
    vantrel::model::ChangeSet cs = vantrel::demo::World(1, 5);
    benchmark::DoNotOptimize(cs.Upserts.data());
  }
}
BENCHMARK(BM_World)->Unit(benchmark::kMillisecond);

// The --demo opening's files at scale 1, metric rows included.
void BM_Files(benchmark::State& state) {
  for (auto _ : state) {
    vantrel::demo::Estate e = vantrel::demo::New(1, 1);
    auto files = e.Files();
    benchmark::DoNotOptimize(files.data());
  }
}
BENCHMARK(BM_Files)->Unit(benchmark::kMillisecond);

}  // namespace
