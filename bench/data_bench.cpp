#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "sdk/data/cache.h"
#include "sdk/data/coalescer.h"
#include "sdk/data/downsample.h"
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

// ---- the series cache, shared by four threads ----

namespace sd = vantrel::data;

constexpr int kCachedSeries = 1000;
constexpr int kPointsPerSeries = 100;

sd::CacheKey cacheKey(int i) {
  sd::TimeWindow w{vantrel::model::TimePoint(std::chrono::hours(1)), vantrel::model::TimePoint(std::chrono::hours(2))};
  return sd::NewCacheKey(sd::SeriesRef{"m/host/" + std::to_string(i), "cpu.utilisation"}, w, vantrel::base::Minute);
}

sd::Series cacheSeries(int i, int points) {
  sd::Series s{cacheKey(i).Ref, "percent", {}};
  s.Points.reserve(size_t(points));
  for (int k = 0; k < points; k++) s.Points.push_back({int64_t(k) * 1'000'000'000, double(k % 100)});
  return s;
}

// kCachedSeries answers of kPointsPerSeries points, well inside the bound.
sd::Cache& filledCache() {
  static sd::Cache* c = [] {
    auto* cache = new sd::Cache(kCachedSeries * kPointsPerSeries * 2);
    for (int i = 0; i < kCachedSeries; i++)
      cache->Put(cacheKey(i), cacheSeries(i, kPointsPerSeries), {}, vantrel::model::TimePoint{});
    return cache;
  }();
  return *c;
}

// Get of a key that is there (the keys are made before the loop).
void BM_CacheHit(benchmark::State& state) {
  sd::Cache& c = filledCache();
  std::vector<sd::CacheKey> keys;
  for (int i = 0; i < kCachedSeries; i++) keys.push_back(cacheKey((i * 7 + state.thread_index() * 131) % kCachedSeries));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto got = c.Get(keys[i++ % keys.size()], vantrel::model::TimePoint{});
    hits += got != nullptr;
  }
  if (hits != size_t(state.iterations())) state.SkipWithError("a cached key was missing");
  state.counters["gets"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CacheHit)->Threads(4)->UseRealTime();

// Get of a key that is not there.
void BM_CacheMiss(benchmark::State& state) {
  sd::Cache& c = filledCache();
  std::vector<sd::CacheKey> keys;
  for (int i = 0; i < kCachedSeries; i++) keys.push_back(cacheKey(kCachedSeries + i + state.thread_index() * kCachedSeries));
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += c.Get(keys[i++ % keys.size()], vantrel::model::TimePoint{}) != nullptr;
  if (hits != 0) state.SkipWithError("a missing key was found");
  state.counters["gets"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CacheMiss)->Threads(4)->UseRealTime();

// Put of a new answer into a cache at its point bound: every put drops the
// least recently used answers to make room. The series are shared pointers
// made before the loop, so the figure is the cache's own work.
void BM_CachePutEvicting(benchmark::State& state) {
  static sd::Cache* c = new sd::Cache(kCachedSeries * kPointsPerSeries / 4);
  std::vector<sd::SeriesPtr> series;
  std::vector<sd::CacheKey> keys;
  const int base = 1'000'000 * (state.thread_index() + 1);
  for (int i = 0; i < kCachedSeries; i++) {
    series.push_back(std::make_shared<const sd::Series>(cacheSeries(base + i, kPointsPerSeries)));
    keys.push_back(cacheKey(base + i));
  }
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % keys.size();
    c->Put(keys[k], series[k], {}, vantrel::model::TimePoint{});
  }
  if (c->Points() > kCachedSeries * kPointsPerSeries / 4) state.SkipWithError("the cache outgrew its bound");
  if (state.thread_index() == 0) state.counters["entries"] = double(c->Len());  // counters add up over threads
  state.counters["puts"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CachePutEvicting)->Threads(4)->UseRealTime();

// ---- downsampling ----

// 1,000,000 points (one a second, a wave with spikes) thinned to range(0).
void BM_Downsample1M(benchmark::State& state) {
  std::vector<sd::Point> points;
  points.reserve(1'000'000);
  for (int64_t i = 0; i < 1'000'000; i++)
    points.push_back({i * 1'000'000'000, std::sin(double(i) / 5000) * 50 + (i % 9973 == 0 ? 400 : 0)});
  const int max = int(state.range(0));
  std::vector<sd::Point> out;
  size_t kept = 0;
  for (auto _ : state) {
    auto got = sd::Downsample(points, sd::TimeWindow{}, max, out);
    kept = got.size();
    benchmark::DoNotOptimize(got.data());
  }
  if (kept == 0 || kept > size_t(max)) state.SkipWithError("the result is outside the budget");
  state.counters["kept"] = double(kept);
  state.counters["points_per_second"] =
      benchmark::Counter(double(points.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Downsample1M)->Arg(1000)->Arg(11000)->Unit(benchmark::kMillisecond);

}  // namespace
