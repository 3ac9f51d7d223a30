// World model hot paths: reference parsing, unit formatting, trie reads and
// writes, and commits whose cost should follow the change, not the world.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/heap.h"
#include "sdk/data/coalescer.h"
#include "sdk/model/identity_rule.h"
#include "sdk/model/pmap.h"
#include "sdk/model/ref.h"
#include "sdk/model/snapshot.h"
#include "sdk/model/store.h"
#include "sdk/model/txn.h"
#include "sdk/units/units.h"

namespace {

using namespace vantrel;

void BM_ParseEntityRef(benchmark::State& state) {
  std::string text = "this-machine/process/sshd:1234";
  for (auto _ : state) {
    auto p = model::ParseEntityRef(text);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseEntityRef);

void BM_ParseEntityRefEscaped(benchmark::State& state) {
  std::string text = "self/vantrel%2Fbus/topic%2Fworld";
  for (auto _ : state) {
    auto p = model::ParseEntityRef(text);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseEntityRefEscaped);

void BM_UnitsAppend(benchmark::State& state) {
  static const char* units[] = {"bytes", "seconds", "count", "bits_per_second", "ratio", "celsius"};
  std::string buf;
  buf.reserve(64);
  double x = 1.0;
  size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    vantrel::units::Append(buf, units[i++ % 6], x);
    x = x * 1.7 + 0.3;
    if (x > 1e12) x = 1.0;
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_UnitsAppend);

std::vector<model::EntityRef> refs(int n) {
  std::vector<model::EntityRef> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) out.emplace_back("bench/host/node-" + std::to_string(i));
  return out;
}

using RefMap = model::pmap<model::EntityRef, std::shared_ptr<const int>>;

// The maps of a benchmark and what their changes replaced, freed at the end.
struct Filled {
  RefMap m{model::hashRef};
  model::trie::retired replaced;
  ~Filled() { RefMap::freeAll(m); }
};

void fill(Filled& f, const std::vector<model::EntityRef>& keys) {
  model::edit e = model::edit::fresh(&f.replaced);
  auto v = std::make_shared<const int>(1);
  for (const auto& k : keys) f.m = f.m.set(e, k, v);
}

void BM_PmapGet(benchmark::State& state) {
  auto keys = refs(static_cast<int>(state.range(0)));
  Filled f;
  fill(f, keys);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.m.get(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_PmapGet)->Arg(100000);

// Sets of present keys under one token: after the first touch of a path the
// nodes are the token's and change in place.
void BM_PmapSetUnderToken(benchmark::State& state) {
  auto keys = refs(static_cast<int>(state.range(0)));
  Filled f;
  fill(f, keys);
  model::edit e = model::edit::fresh(&f.replaced);
  auto v = std::make_shared<const int>(2);
  size_t i = 0;
  for (auto _ : state) {
    f.m = f.m.set(e, keys[i++ % keys.size()], v);
  }
}
BENCHMARK(BM_PmapSetUnderToken)->Arg(100000);

// One commit of `changes` entity replacements into a world of `size`, each
// on the one before.
void BM_Commit(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int changes = static_cast<int>(state.range(1));
  model::eventLog log;
  auto make = [](int i, double v) {
    model::Entity e;
    e.Ref = "bench/host/node-" + std::to_string(i);
    e.Kind = "host";
    e.Source = "bench";
    e.Name = "node-" + std::to_string(i);
    e.Attrs["cpu"] = model::Number(v).In("ratio");
    return model::EntityPtr::make(std::move(e));
  };
  model::SnapshotPtr base;
  {
    model::txn t(model::Snapshot::First(), &log);
    for (int i = 0; i < size; i++) t.putEntity(make(i, 0));
    base = t.commit();
  }
  std::vector<model::EntityPtr> updates;
  for (int i = 0; i < changes; i++) updates.push_back(make(static_cast<int>((i * 7919LL) % size), i));
  for (auto _ : state) {
    model::txn t(base, &log);
    for (const auto& u : updates) t.putEntity(u);
    base = t.commit();
    benchmark::DoNotOptimize(base.get());
  }
  state.counters["changes/s"] = benchmark::Counter(double(changes) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Commit)->Args({10000, 1000})->Args({100000, 1000})->Args({300000, 1000})->Args({100000, 100})->Unit(benchmark::kMicrosecond);

// A world entity as modules send them: five attributes, a tag, a name.
model::Entity worldEntity(int i, int round) {
  model::Entity e;
  e.Ref = "bench/host/node-" + std::to_string(i);
  e.Kind = "host";
  e.Source = "bench";
  e.Name = "node-" + std::to_string(i);
  e.Tags = {"bench"};
  e.Attrs["cpu"] = model::Number(round * 0.001 + i).In("ratio");
  e.Attrs["mem"] = model::Number(double(1 << 30)).In("bytes");
  e.Attrs["os"] = model::String("linux");
  e.Attrs["up"] = model::Bool(true);
  e.Attrs["boot"] = model::Time(model::TimePoint(std::chrono::seconds(1700000000)));
  return e;
}

model::StoreOptions storeOptions(bool identity) {
  model::StoreOptions o;
  if (identity) o.Identity = model::DefaultIdentityRules();
  return o;
}

// One store per (size, identity), kept across the runs of a case: building
// a million entities once is enough. Commits change values, not the size.
struct World {
  int size = 0;
  bool identity = false;
  std::shared_ptr<model::Store> store;
  int round = 0;

  static World& get(int size, bool identity) {
    static World w;
    if (w.store && w.size == size && w.identity == identity) return w;
    w.store.reset();
    w.size = size;
    w.identity = identity;
    w.store = model::NewStore(storeOptions(identity));
    model::ChangeSet cs;
    cs.Upserts.reserve(size);
    for (int i = 0; i < size; i++) cs.Upserts.push_back(worldEntity(i, 0));
    w.store->Apply(std::move(cs));
    return w;
  }

  // changes entities spread over the world, each with a new cpu value.
  model::ChangeSet changes(int n) {
    round++;
    model::ChangeSet cs;
    cs.Upserts.reserve(n);
    for (int j = 0; j < n; j++) cs.Upserts.push_back(worldEntity(int((j * 7919LL + round * 104729LL) % size), round));
    return cs;
  }
};

// Store::Apply of `changes` changed entities into a world of `size`;
// range(2) is 1 with the default identity rules. The figures are mean_ms
// and p99_ms: the wall time of Apply and of letting go of its result (the
// snapshot it replaced is dropped inside Apply).
void BM_StoreApply(benchmark::State& state) {
  World& w = World::get(int(state.range(0)), state.range(2) != 0);
  const int n = int(state.range(1));
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    model::ChangeSet cs = w.changes(n);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    {
      auto r = w.store->Apply(std::move(cs));
      benchmark::DoNotOptimize(r.first.get());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["changes/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
  if (!ms.empty()) {
    double sum = 0;
    for (double m : ms) sum += m;
    std::sort(ms.begin(), ms.end());
    state.counters["mean_ms"] = sum / double(ms.size());
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_StoreApply)
    ->ArgNames({"world", "changes", "identity"})
    ->Args({10000, 1000, 0})
    ->Args({100000, 1000, 0})
    ->Args({300000, 1000, 0})
    ->Args({1000000, 1000, 0})
    ->Args({100000, 100, 0})
    ->Args({100000, 10000, 0})
    ->Args({100000, 1000, 1})
    ->Args({100000, 100, 1})
    ->Args({100000, 10000, 1})
    ->Unit(benchmark::kMillisecond);

// The same commit through the coalescer: one submission, then the tick's
// Flush (applied inline) that merges and commits it.
void BM_CoalescerTick(benchmark::State& state) {
  World& w = World::get(int(state.range(0)), state.range(2) != 0);
  const int n = int(state.range(1));
  auto c = data::NewCoalescer(w.store, 0, {}, nullptr, {}, 0);
  for (auto _ : state) {
    state.PauseTiming();
    if (c->Submit(base::Background(), "bench", w.changes(n))) state.SkipWithError("submit refused");
    state.ResumeTiming();
    auto r = c->Flush();
    benchmark::DoNotOptimize(r.first.get());
  }
  state.counters["changes/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoalescerTick)
    ->ArgNames({"world", "changes", "identity"})
    ->Args({100000, 100, 0})
    ->Args({100000, 1000, 0})
    ->Args({100000, 10000, 0})
    ->Args({100000, 1000, 1})
    ->Unit(benchmark::kMillisecond);

// Heap held by the store per entity: the growth of the bytes in use while a
// world is built, once the change sets that brought it are gone.
void BM_MemoryPerEntity(benchmark::State& state) {
  const int size = int(state.range(0));
  double perEntity = 0;
  for (auto _ : state) {
    World::get(0, false);  // let go of any cached world
    int64_t before = bench::heap::start();
    auto store = model::NewStore();
    // In reports of 1,000, so that no large temporary stays resident.
    for (int from = 0; from < size; from += 1000) {
      model::ChangeSet cs;
      for (int i = from; i < std::min(size, from + 1000); i++) cs.Upserts.push_back(worldEntity(i, 0));
      store->Apply(std::move(cs));
    }
    int64_t after = bench::heap::inUse.load();
    // The last few commits' replaced nodes may still wait to be freed: a few
    // hundred kilobytes against the world's many MB.
    perEntity = double(after - before) / size;
    benchmark::DoNotOptimize(store.get());
    store.reset();
    bench::heap::stop();
  }
  state.counters["bytes/entity"] = perEntity;
}
BENCHMARK(BM_MemoryPerEntity)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap that comes back when a snapshot replaced by one commit of `changes`
// into a world of 100k is let go of: what its old records hold (the blocks
// of the records and of the path nodes the commit copied are kept for the
// next commits' own). The replaced snapshot is held here until the commit
// is done; letting go of it hands them to the snapshots' thread, which frees
// them within a few milliseconds (waited for here, up to a second).
void BM_MemoryPerCommit(benchmark::State& state) {
  const int n = int(state.range(0));
  World& w = World::get(100000, false);
  w.store->Apply(w.changes(n));  // the current snapshot then lists n changes, not the whole build
  double back = 0;
  for (auto _ : state) {
    model::ChangeSet cs = w.changes(n);
    model::SnapshotPtr old = w.store->Current();
    bench::heap::start();
    auto r = w.store->Apply(std::move(cs));
    int64_t held = bench::heap::inUse.load();
    old.reset();
    int64_t low = held;
    for (int quiet = 0, waited = 0; quiet < 20 && waited < 1000; waited++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int64_t now = bench::heap::inUse.load();
      quiet = now < low ? 0 : quiet + 1;
      low = std::min(low, now);
    }
    back = double(held - low);
    bench::heap::stop();
    benchmark::DoNotOptimize(r.first.get());
  }
  state.counters["bytes back"] = back;
}
BENCHMARK(BM_MemoryPerCommit)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
