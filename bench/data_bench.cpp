#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "sdk/data/coalescer.h"
#include "sdk/data/filter.h"

namespace {

using vantrel::base::Background;
using vantrel::model::ChangeSet;
using vantrel::model::Entity;

Entity host(const std::string& src, int id, double cpu) {
  Entity e;
  e.Ref = src + "/host/" + std::to_string(id);
  e.Kind = "host";
  e.Source = src;
  e.Name = "host-" + std::to_string(id);
  e.Attrs["cpu"] = vantrel::model::Number(cpu);
  e.Attrs["zone"] = vantrel::model::String("z" + std::to_string(id % 8));
  e.Tags = {"linux"};
  return e;
}

ChangeSet view(const std::string& src, int n, double cpu) {
  ChangeSet cs;
  cs.Upserts.reserve(n);
  for (int i = 0; i < n; i++) cs.Upserts.push_back(host(src, i, cpu));
  return cs;
}

// One tick: drain 100 small change sets (two upserts each, one of them
// changed) and commit them into a world of 100,000 entities.
void BM_TickDrainCommit100(benchmark::State& state) {
  auto store = vantrel::model::NewStore();
  for (int m = 0; m < 10; m++) store->Apply(view("m" + std::to_string(m), 10000, 0));
  auto c = vantrel::data::NewCoalescer(store, 0, {}, nullptr, {}, 0);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cpu += 1;
    for (int i = 0; i < 100; i++) {
      std::string src = "m" + std::to_string(i % 10);
      ChangeSet cs{.Upserts = {host(src, i * 97 % 10000, cpu), host(src, i, 0)}};
      (void)c->Submit(Background(), src, std::move(cs));
    }
    state.ResumeTiming();
    auto [snap, err] = c->Flush();
    benchmark::DoNotOptimize(snap.get());
  }
}
BENCHMARK(BM_TickDrainCommit100)->Unit(benchmark::kMicrosecond);

// A module's full view of 10,000 entities, every one changed, from submit
// to the published snapshot.
void BM_PublishFullView10k(benchmark::State& state) {
  auto store = vantrel::model::NewStore();
  auto c = vantrel::data::NewCoalescer(store, 0, {}, nullptr, {}, 256);
  (void)c->SubmitSnapshot(Background(), "m", view("m", 10000, 0));
  (void)c->Settle();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChangeSet cs = view("m", 10000, ++cpu);
    state.ResumeTiming();
    (void)c->SubmitSnapshot(Background(), "m", std::move(cs));
    auto [snap, err] = c->Settle();
    benchmark::DoNotOptimize(snap.get());
  }
}
BENCHMARK(BM_PublishFullView10k)->Unit(benchmark::kMillisecond);

// One filter with a "~" term matched against 100,000 entities per
// iteration. allocs_per_match counts heap allocations after a warm-up pass.
void matchAll(benchmark::State& state, const char* text, const char* city) {
  std::vector<Entity> world;
  world.reserve(100000);
  for (int i = 0; i < 100000; i++) {
    Entity e = host("m" + std::to_string(i % 10), i, i % 100);
    e.Name = (i % 7 == 0 ? "DB-primary-" : "web-frontend-") + std::to_string(i);
    e.Attrs["city"] = vantrel::model::String(std::string(city) + std::to_string(i % 50));
    world.push_back(std::move(e));
  }
  auto f = vantrel::data::ParseFilter(text);
  if (!f) {
    state.SkipWithError(f.error().Text().c_str());
    return;
  }
  int64_t found = 0;
  for (const auto& e : world) found += f->Match(e);  // warm-up
  int64_t calls = 0;
  size_t allocated = 0;
  for (auto _ : state) {
    vantrel::base::AllocCounter allocs;  // the matching alone, not the harness
    found = 0;
    for (const auto& e : world) found += f->Match(e);
    allocated += allocs.Count();
    calls += int64_t(world.size());
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = double(found);
  state.counters["allocs"] = double(allocated);
  state.counters["allocs_per_match"] = double(allocated) / double(calls);
  state.counters["matches_per_second"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
}

void BM_MatchTilde100k(benchmark::State& state) { matchAll(state, "kind:host name~db-pri zone~Z3", "Zurich "); }
BENCHMARK(BM_MatchTilde100k)->Unit(benchmark::kMillisecond);

// The same over text outside ASCII, which takes the Unicode lower-casing path.
void BM_MatchTildeUnicode100k(benchmark::State& state) {
  matchAll(state, "kind:host city~zürich name~db", "ZÜRICH Straße ");
}
BENCHMARK(BM_MatchTildeUnicode100k)->Unit(benchmark::kMillisecond);

}  // namespace
