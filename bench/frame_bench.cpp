// Display list and frame building: appending a frame's commands to a warm
// list, and building the GPU-ready frame from it through the fake text
// source and through the real text system (10,000 shapes and 20,000 glyphs
// over the four layers, 200 clips, 100 transforms). allocs is heap
// allocations per iteration once warm.
#include <benchmark/benchmark.h>

#include "base/testing/alloc_counter.h"
#include "internal/draw/list.h"
#include "internal/render/sdlgpu/frame.h"
#include "internal/render/sdlgpu/frame_load.h"
#include "internal/text/fake_source.h"
#include "internal/text/text.h"

namespace load = vantrel::sdlgpu::load;

namespace {

void BM_Append30k(benchmark::State& state) {
  vantrel::draw::List l;
  load::Fill(l);  // warm storage
  size_t allocated = 0;
  for (auto _ : state) {
    vantrel::base::AllocCounter allocs;
    l.Reset();
    load::Fill(l);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(l.Commands().data());
  }
  state.counters["commands"] = double(l.Len());
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_Append30k)->Unit(benchmark::kMicrosecond);

// Builds the frame of l through src once to warm up, then once per
// iteration, counting allocations; false when the warm build failed.
bool measureBuild(benchmark::State& state, vantrel::text::Source& src, const vantrel::draw::List& l,
                  vantrel::sdlgpu::frame& f) {
  if (auto err = f.build(l, src, load::kWidth, load::kHeight, 1.5f)) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  size_t allocated = 0;
  for (auto _ : state) {
    vantrel::base::AllocCounter allocs;
    auto err = f.build(l, src, load::kWidth, load::kHeight, 1.5f);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(err);
  }
  state.counters["glyphs"] = double(f.glyphs.size());
  state.counters["allocs"] = double(allocated) / double(state.iterations());
  return true;
}

void BM_Build30k(benchmark::State& state) {
  vantrel::text::FakeSource src;
  load::Runs(src);
  vantrel::draw::List l;
  load::Fill(l);
  vantrel::sdlgpu::frame f;
  if (!measureBuild(state, src, l, f)) return;
  state.counters["shapes"] = double(f.shapes.size());
  size_t batches = 0;
  for (const auto& layer : f.layers) batches += layer.size();
  state.counters["batches"] = double(batches);
}
BENCHMARK(BM_Build30k)->Unit(benchmark::kMicrosecond);

// The same frame with its runs shaped by the text system.
void BM_Build30kText(benchmark::State& state) {
  auto sys = vantrel::text::System::New();
  if (!sys) {
    state.SkipWithError(sys.error().Text().c_str());
    return;
  }
  vantrel::text::System& src = **sys;
  if (!load::SystemRuns(src)) {
    state.SkipWithError("run ids are not 1 to 500");
    return;
  }
  vantrel::draw::List l;
  load::Fill(l);
  vantrel::sdlgpu::frame f;
  if (!measureBuild(state, src, l, f)) return;  // the warm build rasterises every glyph
  state.counters["dropped"] = double(f.dropped);
  state.counters["bitmaps"] = double(src.Atlas().Len());
  state.counters["pages"] = double(src.Atlas().Pages());
}
BENCHMARK(BM_Build30kText)->Unit(benchmark::kMicrosecond);

}  // namespace
