#pragma once
// Runs f once to warm it, then once per benchmark iteration, and reports the
// heap allocations per iteration as the counter "allocs".
#include <benchmark/benchmark.h>

#include "base/testing/alloc_counter.h"

namespace vantrel::bench {

template <class F>
void measured(benchmark::State& state, F&& f) {
  f();  // warm
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    f();
    allocated += allocs.Count();
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}

}  // namespace vantrel::bench
