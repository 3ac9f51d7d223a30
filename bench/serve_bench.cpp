// A module process from launch to configured, and a 100,000-entity snapshot
// from test-module over mutual TLS.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/serve/process.h"

namespace {

using namespace vantrel;

// The program path comes first in Argv and the given arguments follow in order.
serve::Launch testModule(std::vector<std::string> args) {
  serve::Launch l;
  l.Argv = {TEST_MODULE};
  for (auto& a : args) l.Argv.push_back(a);
  return l;
}

// Each iteration starts its own process and stops it, so none is reused.
void BM_LaunchToConfigured(benchmark::State& state) {
  for (auto _ : state) {
    auto p = serve::ModuleProcess::Start(base::Background(), testModule({"--caps", "series"}),
                                         module::Config{model::ModuleID("bench"), 1, {}}, {});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    (*p)->Stop();
  }
}
BENCHMARK(BM_LaunchToConfigured)->Unit(benchmark::kMillisecond);

// Receives entities on the thread that calls Run, while the benchmark thread waits on cv. mu
// guards both entities and done.
class CountingSink final : public module::Sink {
 public:
  base::Error Snapshot(const base::Context&, model::ChangeSet c) override {
    std::lock_guard lk(mu);
    entities += c.Upserts.size();
    done = true;
    cv.notify_all();
    return {};
  }
  base::Error Delta(const base::Context&, model::ChangeSet) override { return {}; }
  std::mutex mu;
  std::condition_variable cv;
  size_t entities = 0;
  bool done = false;
};

// One process serves all iterations and starts before the loop. Each iteration makes a new Run
// with its own sink and context, and reports its own time.
void BM_Snapshot100k(benchmark::State& state) {
  auto p = serve::ModuleProcess::Start(base::Background(), testModule({"--entities", "100000"}),
                                       module::Config{model::ModuleID("bench"), 1, {}}, {});
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  size_t entities = 0;
  for (auto _ : state) {
    CountingSink sink;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto t0 = std::chrono::steady_clock::now();
    // The thread refers to sink, so it is joined before the iteration ends and sink is destroyed.
    std::thread run([&, c = ctx] { (void)(*p)->Run(c, sink); });
    {
      std::unique_lock lk(sink.mu);
      // The predicate also covers a snapshot that arrives before the wait begins, when the
      // notification would be missed.
      sink.cv.wait(lk, [&] { return sink.done; });
    }
    // Taken before cancel and join, so ending the run is not counted.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cancel();
    run.join();
    // Needs no lock, as the thread has been joined.
    entities = sink.entities;
  }
  state.counters["entities"] = double(entities);
  (*p)->Stop();
}
// Without manual time the value given to SetIterationTime would not be the one reported.
BENCHMARK(BM_Snapshot100k)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
