// The action log's newest 20 of 11,000 lines (read on the main thread by
// actions.log), a trim of 11,001 lines to 10,000, and pollAction and
// lapseProposal with nothing running and no proposal (every tick).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/alloc_counter.h"
#include "internal/control/acting/actingtest.h"

namespace vantrel {
namespace {

// A fresh temporary directory for one benchmark, deleted with its contents on destruction.
// Declared before the log that writes into it, so it outlives that log.
struct folder {
  std::string path;
  folder() {
    const char* tmp = getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path. mkdtemp overwrites the six X's in place, so
    // path then holds the real name.
    path = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/actions-bench-XXXXXX";
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~folder() { std::filesystem::remove_all(path); }
};

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; i++)
    out += "{\"at\":\"2026-11-07T14:05:09.123Z\",\"action\":\"scale\",\"entity\":\"kube/k8s%2Fdeployment/shop%2Fapi" +
           std::to_string(i) +
           "\",\"instance\":\"kube\",\"params\":{\"replicas\":\"3\"},\"proposer\":\"owner\",\"outcome\":\"ok\","
           "\"message\":\"scaled api to 3\"}\n";
  return out;
}

void BM_ActionLogLast20(benchmark::State& state) {
  folder d;
  actionlog::Log log;
  log.Path = d.path + "/actions.jsonl";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // Last reads it.
  std::ofstream(log.Path) << lines(11000);
  for (auto _ : state) {
    auto got = log.Last(20);
    if (!got || got->size() != 20) state.SkipWithError("short read");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ActionLogLast20)->Unit(benchmark::kMillisecond);

void BM_ActionLogTrim(benchmark::State& state) {
  folder d;
  const std::string before = lines(11000);
  module::ActionRequest req{model::ModuleID("kube"), "restart", model::EntityRef("kube/k8s%2Fdeployment/shop%2Fapi"), {}};
  // Trimming shrinks the file, so every round writes the 11,000 lines again and starts a new Log,
  // both with the timer stopped.
  for (auto _ : state) {
    state.PauseTiming();
    actionlog::Log log;
    log.Path = d.path + "/actions.jsonl";
    std::ofstream(log.Path, std::ios::trunc) << before;
    state.ResumeTiming();
    // The 11,001st line: counted, then trimmed to 10,000.
    if (base::Error err = log.Declined(req, "owner")) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_ActionLogTrim)->Unit(benchmark::kMillisecond);

void BM_ActionPollIdle(benchmark::State& state) {
  acting::testing::fakeSide s;
  acting::acting acts(s, std::make_shared<actionlog::Log>());
  size_t allocs = 0;
  for (auto _ : state) {
    // A new counter each round, read after both calls: allocs_per_poll covers the pair, not one
    // call.
    base::AllocCounter counter;
    benchmark::DoNotOptimize(acts.pollAction());
    benchmark::DoNotOptimize(acts.lapseProposal());
    allocs += counter.Count();
  }
  // Divided as doubles, so one allocation in four rounds shows as 0.25 rather than 0.
  state.counters["allocs_per_poll"] = double(allocs) / double(state.iterations());
}
BENCHMARK(BM_ActionPollIdle);

}  // namespace
}  // namespace vantrel
