// Entity search over the demo world at scale 530 (about a million entities,
// edges and events dropped): ranked searches on one core against the scan
// that scores every text, and index commits against a full resync.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/demo/world.h"
#include "internal/search/index.h"
#include "internal/search/searcher.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

struct bigWorld {
  model::Store store;
  model::SnapshotPtr snap;
  std::shared_ptr<search::Index> index = search::New();
  std::vector<model::EntityRef> renamed;  // 100 spread over the world
  int64_t slots = 0;

  bigWorld() {
    model::ChangeSet cs = demo::World(1, 530);
    cs.Edges.clear();
    cs.Events.clear();
    (void)store.Apply(std::move(cs));
    snap = store.Apply(model::ChangeSet{}).first;  // version 2: the first Apply resyncs
    index->Apply(snap);
    std::vector<model::EntityRef> refs;
    snap->Entities([&](const model::Entity& e) { refs.push_back(e.Ref); });
    std::sort(refs.begin(), refs.end());
    for (size_t i = 0; i < 100; i++) renamed.push_back(refs[i * refs.size() / 100]);
    countSlots();
  }

  void countSlots() {
    search::GenerationPtr g = index->Current();
    slots = 0;
    for (size_t c = 0; c < g->Chunks(); c++) {
      for (const auto& s : g->chunk(c).slot) slots += s != nullptr;
    }
  }
};

bigWorld& world() {
  static bigWorld w;
  return w;
}

const char* kQueries[] = {"w", "web", "nvme", "iad1-app-58", "bl44cron", "pg-1042.inv", "zqxj"};

// One ranked search for the 50 best, on one core (procs 1) or on the
// processors this thread may use (procs 0, the searcher's own choice of
// tasks); matches_naive says it gave what scoring every text gives.
void BM_Search(benchmark::State& state, const char* query, int procs) {
  bigWorld& w = world();
  search::GenerationPtr g = w.index->Current();
  search::Searcher s;
  s.SetProcessors(procs);
  std::vector<search::Result> out, naive;
  for (auto _ : state) {
    s.Search(g, query, 50, out);
    benchmark::DoNotOptimize(out.data());
  }
  search::ScanAll(*g, query, 50, naive);
  state.counters["entities"] = static_cast<double>(w.snap->Len());
  state.counters["slots"] = static_cast<double>(w.slots);
  state.counters["scored"] = static_cast<double>(s.Scored());
  state.counters["results"] = static_cast<double>(out.size());
  state.counters["tasks"] = static_cast<double>(s.Workers());
  state.counters["matches_naive"] = out == naive ? 1 : 0;
}

void BM_SearchNaive(benchmark::State& state, const char* query) {
  search::GenerationPtr g = world().index->Current();
  std::vector<search::Result> out;
  for (auto _ : state) {
    search::ScanAll(*g, query, 50, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// Each iteration commits a snapshot renaming the same 100 entities (back and
// forth) and applies it to the index.
void BM_IndexCommit(benchmark::State& state) {
  bigWorld& w = world();
  const auto n = static_cast<size_t>(state.range(0));
  const uint64_t copiedBefore = w.index->Stats().ChunksCopied;
  bool odd = false;
  for (auto _ : state) {
    state.PauseTiming();
    model::ChangeSet cs;
    for (size_t i = 0; i < n; i++) {
      model::Entity e = *w.snap->Entity(w.renamed[i]);
      e.Name = odd ? e.Name.substr(0, e.Name.size() - 8) : e.Name + "-renamed";
      cs.Upserts.push_back(std::move(e));
    }
    odd = !odd;
    w.snap = w.store.Apply(std::move(cs)).first;
    state.ResumeTiming();
    w.index->Apply(w.snap);
  }
  state.counters["chunks_copied"] =
      static_cast<double>(w.index->Stats().ChunksCopied - copiedBefore) / static_cast<double>(state.iterations());
  state.counters["resyncs"] = static_cast<double>(w.index->Stats().Resyncs);
}

// Each iteration resyncs a new index to the whole world on the index's
// tasks (the processors this thread may use) and publishes one generation;
// dropping the index is not timed. p99_ms is the slowest resync's wall time
// (the figure the search waits for), cpu_ms the mean processor time of all
// tasks together (the work, whatever the machine's load).
void BM_IndexResync(benchmark::State& state) {
  bigWorld& w = world();
  std::vector<double> ms;
  double cpu = 0;
  auto cpuNow = [] {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  };
  for (auto _ : state) {
    auto x = std::make_unique<search::Index>();
    const double c0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    x->Apply(w.snap);
    const auto t1 = std::chrono::steady_clock::now();
    cpu += cpuNow() - c0;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.PauseTiming();
    x.reset();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
  state.counters["cpu_ms"] = cpu / double(state.iterations());
  state.counters["entities"] = static_cast<double>(w.snap->Len());
  state.counters["processors"] = search::Processors();
}

int registered = [] {
  for (const char* q : kQueries) {
    benchmark::RegisterBenchmark((std::string("BM_Search/") + q).c_str(), BM_Search, q, 1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* q : kQueries) {
    benchmark::RegisterBenchmark((std::string("BM_SearchPool/") + q).c_str(), BM_Search, q, 0)
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* q : kQueries) {
    benchmark::RegisterBenchmark((std::string("BM_SearchNaive/") + q).c_str(), BM_SearchNaive, q)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_IndexCommit", BM_IndexCommit)->Arg(100)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_IndexResync", BM_IndexResync)->Iterations(3)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
