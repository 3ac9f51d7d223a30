// World model hot paths: reference parsing, unit formatting, trie reads and
// writes, and commits whose cost should follow the change, not the world.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/model/pmap.h"
#include "sdk/model/ref.h"
#include "sdk/model/snapshot.h"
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

RefMap filled(const std::vector<model::EntityRef>& keys) {
  RefMap m(model::hashRef);
  model::edit e = model::edit::fresh();
  auto v = std::make_shared<const int>(1);
  for (const auto& k : keys) m = m.set(e, k, v);
  return m;
}

void BM_PmapGet(benchmark::State& state) {
  auto keys = refs(static_cast<int>(state.range(0)));
  RefMap m = filled(keys);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.get(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_PmapGet)->Arg(100000);

// Sets of present keys under one token: after the first touch of a path the
// nodes are the token's and change in place.
void BM_PmapSetUnderToken(benchmark::State& state) {
  auto keys = refs(static_cast<int>(state.range(0)));
  RefMap m = filled(keys);
  model::edit e = model::edit::fresh();
  auto v = std::make_shared<const int>(2);
  size_t i = 0;
  for (auto _ : state) {
    m = m.set(e, keys[i++ % keys.size()], v);
  }
}
BENCHMARK(BM_PmapSetUnderToken)->Arg(100000);

// One commit of `changes` entity replacements into a world of `size`.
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
    return std::make_shared<const model::Entity>(std::move(e));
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
    model::SnapshotPtr next = t.commit();
    benchmark::DoNotOptimize(next.get());
  }
  state.counters["changes/s"] = benchmark::Counter(double(changes) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Commit)->Args({10000, 1000})->Args({100000, 1000})->Args({300000, 1000})->Args({100000, 100})->Unit(benchmark::kMicrosecond);

}  // namespace
