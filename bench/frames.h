#pragma once
// The frame timing loop of the lens benchmarks: one frame per iteration,
// reporting p99_ms and allocs_per_frame. Main thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/testing/alloc_counter.h"

namespace vantrel::bench {

template <class F>
void timeFrames(benchmark::State& state, F&& frame) {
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
}

}  // namespace vantrel::bench
