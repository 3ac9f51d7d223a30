// Text system hot paths: a cached label (Hit), a per-frame value through the
// composer (Compose), 20,000 warm atlas look-ups (GlyphLookup), and for
// reference a 24-character shaping miss and one 13 px glyph rasterisation.
// allocs is heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "internal/text/text.h"

namespace {

using namespace vantrel;
using theme::Weight;

std::unique_ptr<text::System> newSystem(benchmark::State& state, text::Options o = {}) {
  auto s = text::System::New(o);
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return nullptr;
  }
  return std::move(*s);
}

const text::Style kLabel{"Inter", Weight::Regular, 13};
const text::Style kValue{"JetBrains Mono", Weight::Regular, 13};

void BM_ShapeBytesHit(benchmark::State& state) {
  auto s = newSystem(state);
  if (!s) return;
  const std::string label = "this-machine/process/ssh";  // 24 bytes
  s->ShapeBytes(label, kLabel);
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    text::RunID id = s->ShapeBytes(label, kLabel);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(id);
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_ShapeBytesHit);

void BM_Compose10(benchmark::State& state) {
  auto s = newSystem(state);
  if (!s) return;
  char buf[16];
  for (unsigned i = 0; i < 10; i++) {
    std::snprintf(buf, sizeof buf, "%04u.%02u ms", i * 1111, i * 11);
    s->Compose(std::string_view(buf, 10), kValue);
  }
  size_t allocated = 0;
  unsigned n = 0;
  for (auto _ : state) {
    // A 10-byte value that changes every frame: "1234.56 ms".
    std::snprintf(buf, sizeof buf, "%04u.%02u ms", n % 10000, n % 100);
    n += 7;
    base::AllocCounter allocs;
    text::RunID id = s->Compose(std::string_view(buf, 10), kValue);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(id);
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_Compose10);

void BM_GlyphLookup20k(benchmark::State& state) {
  auto s = newSystem(state);
  if (!s) return;
  // A screenful of labels: 20,000 glyphs over two faces and two sizes.
  std::vector<std::pair<text::Glyph, float>> glyphs;
  const text::Style styles[] = {kLabel, kValue, {"Inter", Weight::SemiBold, 20}, {"JetBrains Mono", Weight::Medium, 11}};
  char buf[64];
  for (int i = 0; glyphs.size() < 20000; i++) {
    const auto& st = styles[i % 4];
    int n = std::snprintf(buf, sizeof buf, "host-%d.example/%c%c", i, 'a' + i % 26, 'A' + i % 23);
    for (const auto& g : s->Run(s->ShapeBytes(std::string_view(buf, size_t(n)), st))->Glyphs) {
      glyphs.push_back({g, st.Size});
    }
  }
  glyphs.resize(20000);
  for (const auto& [g, px] : glyphs) {
    if (!s->Glyph(g, px)) {
      state.SkipWithError("atlas full while warming");
      return;
    }
  }
  size_t allocated = 0;
  for (auto _ : state) {
    s->BeginFrame();
    base::AllocCounter allocs;
    int w = 0;
    for (const auto& [g, px] : glyphs) w += s->Glyph(g, px)->W;
    allocated += allocs.Count();
    benchmark::DoNotOptimize(w);
  }
  state.counters["bitmaps"] = double(s->Atlas().Len());
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_GlyphLookup20k)->Unit(benchmark::kMicrosecond);

void BM_ShapeMiss24(benchmark::State& state) {
  auto s = newSystem(state, {.Runs = 1024});
  if (!s) return;
  char buf[32];
  unsigned n = 0;
  size_t allocated = 0;
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "web-%08u.example.org", n++);  // 24 characters, never seen
    base::AllocCounter allocs;
    text::RunID id = s->ShapeBytes(std::string_view(buf, 24), kLabel);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(id);
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_ShapeMiss24);

void BM_Raster13px(benchmark::State& state) {
  auto s = newSystem(state);
  if (!s) return;
  std::vector<text::Glyph> glyphs = s->Run(s->Shape("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", kLabel))->Glyphs;
  size_t i = 0;
  float px = 13;
  size_t allocated = 0;
  for (auto _ : state) {
    // Every call a new key: the next letter, and a 64th of a pixel larger
    // once the alphabet is done; the atlas starts afresh at 14 px.
    if (i == glyphs.size()) {
      i = 0;
      px += 1.0f / 64;
      if (px > 14) {
        px = 13;
        state.PauseTiming();
        s->Atlas().Reset();
        state.ResumeTiming();
      }
    }
    base::AllocCounter allocs;
    auto e = s->Glyph(glyphs[i++], px);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(e);
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_Raster13px);

}  // namespace
