// Joining and decoding a 100,000-entity snapshot (about 16 MiB on the wire).
#include <benchmark/benchmark.h>

#include <google/protobuf/arena.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lornwick/module/v1/module.pb.h"
#include "sdk/wire/wire.h"

namespace {

// A byte-counting allocator of this benchmark's own: live and peak bytes.
std::atomic<int64_t> live{0}, peak{0};
// Adds n, which is negative on a free, and raises peak if the new total passes it. A failed
// exchange reloads p, so the loop ends once this total is stored or another thread's is at least
// as high.
void note(int64_t n) {
  int64_t now = live.fetch_add(n) + n;
  int64_t p = peak.load();
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
}

}  // namespace

// Replaces the global operator new of the whole program. A 16-byte header before the block keeps
// the size, so that delete can take the same amount off; 16 bytes rather than 8 preserve malloc's
// alignment. The header isn't counted.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  note(int64_t(n));
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - 16;
  note(-int64_t(*static_cast<size_t*>(base)));
  std::free(base);
}
// The size passed in goes unused: the header holds it, and the block has to be freed from 16 bytes
// before p.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace vantrel;
namespace pb = lornwick::module::v1;

model::ChangeSet world() {
  model::ChangeSet s;
  s.Upserts.reserve(100000);
  for (int i = 0; i < 100000; i++) {
    model::Entity e;
    e.Ref = model::EntityRef("bench/host/host-" + std::to_string(i));
    e.Kind = "host";
    e.Name = "host number " + std::to_string(i);
    e.Status.Level = model::StatusLevel::OK;
    e.Source = "bench";
    e.Seen = model::TimePoint(std::chrono::seconds(1700000000 + i));
    e.Attrs.emplace("os", model::String("debian-12"));
    e.Attrs.emplace("zone", model::String("zone-" + std::to_string(i % 16)));
    e.Attrs.emplace("mem", model::Number(8.0 * 1024 * 1024 * 1024).In("bytes"));
    s.Upserts.push_back(std::move(e));
  }
  return s;
}

struct Fixture {
  std::vector<std::string> parts;
  std::string whole;
  size_t bytes = 0;
  Fixture() {
    for (const auto& p : wire::EncodeChangeSet(world(), true)) {
      parts.push_back(p.SerializeAsString());
      bytes += parts.back().size();
    }
    // MergeFrom appends repeated fields, so the parts add up to one message, the input of the
    // decode benchmark.
    pb::ChangeSet all;
    for (const auto& b : parts) {
      pb::RunResponse r;
      r.ParseFromString(b);
      all.MergeFrom(r.change_set());
    }
    whole = all.SerializeAsString();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_JoinSnapshot100k(benchmark::State& state) {
  Fixture& f = fixture();
  double ratio = 0, peakBytes = 0;
  for (auto _ : state) {
    int64_t before = live.load();
    // peak starts again from the bytes already live, so the fixture and earlier iterations don't
    // count.
    peak.store(before);
    wire::Joiner j;
    std::optional<wire::Joined> done;
    for (const auto& b : f.parts) {
      // The arena goes at the end of each pass, so whatever the joiner keeps of a part must not
      // point into it.
      google::protobuf::Arena arena;
      auto* part = google::protobuf::Arena::CreateMessage<pb::RunResponse>(&arena);
      part->ParseFromString(b);
      auto r = j.Add(part);
      if (r && *r) done = std::move(**r);
    }
    // Read while j and done are still alive, so it is what the join leaves in memory: a peak of 60
    // MB with 40 MB held gives a ratio of 1.5.
    int64_t held = live.load() - before;
    peakBytes = double(peak.load() - before);
    ratio = peakBytes / double(held);
    benchmark::DoNotOptimize(done);
  }
  state.counters["decoded_bytes"] = double(f.bytes);
  state.counters["peak_bytes"] = peakBytes;
  state.counters["peak_ratio"] = ratio;
}
BENCHMARK(BM_JoinSnapshot100k)->Unit(benchmark::kMillisecond);

void BM_DecodeChangeSet100k(benchmark::State& state) {
  pb::ChangeSet m;
  m.ParseFromString(fixture().whole);
  for (auto _ : state) {
    model::ChangeSet s = wire::DecodeChangeSet(&m);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeChangeSet100k)->Unit(benchmark::kMillisecond);

}  // namespace
