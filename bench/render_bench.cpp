// The renderer on the stand-in SDL3: a warm 1600 x 1000 frame of 10,000
// shapes and 20,000 glyphs over the four layers (far blur and bloom on),
// drawn through the real text system. Record: Render with the stand-in
// recording calls only (no pixels), allocs per frame. Present: the same
// frame executed in software and presented, fps. The window is offscreen,
// or under Xvfb when one starts.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/testing/alloc_counter.h"
#include "base/testing/xvfb.h"
#include "internal/render/sdlgpu/frame_load.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/text/text.h"
#include "tools/sdl3-standin/hook_testing.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace {

// The stand-in beside the build's bench folder: build/sdl3-standin.
const char* standinPath() {
  static std::string p = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe(buf, n > 0 ? size_t(n) : 0);
    std::string dir = exe.substr(0, exe.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/sdl3-standin/libSDL3.so.0";
  }();
  return p.c_str();
}

}  // namespace

#define VANTREL_STANDIN standinPath()

namespace sdlgpu = vantrel::sdlgpu;
namespace load = vantrel::sdlgpu::load;

namespace {

struct setup {
  std::unique_ptr<vantrel::text::System> sys;
  std::unique_ptr<sdlgpu::Window> win;
  vantrel::draw::List list;
  std::string err;
};

setup& shared() {
  static setup s = [] {
    setup s;
    auto sys = vantrel::text::System::New();
    if (!sys) {
      s.err = sys.error().Text();
      return s;
    }
    s.sys = std::move(*sys);
    if (!load::SystemRuns(*s.sys)) {
      s.err = "run ids are not 1 to 500";
      return s;
    }
    auto w = sdlgpu::Window::OpenWindow({"Vantrel", int(load::kWidth), int(load::kHeight), false});
    if (!w) {
      s.err = w.error().Text();
      return s;
    }
    s.win = std::move(*w);
    load::Fill(s.list);
    s.list.SetDepth(1);
    return s;
  }();
  return s;
}

void frames(benchmark::State& state, bool recordOnly) {
  setup& s = shared();
  if (!s.err.empty()) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  const auto* h = vantrel::standin::FindHook();
  if (!h) {
    state.SkipWithError("not the stand-in");
    return;
  }
  h->setRecordOnly(recordOnly);
  for (int i = 0; i < 2; i++) {  // warm: atlas, storages, glow textures
    if (auto err = s.win->Render(s.list, *s.sys, {0.05f, 0.06f, 0.08f, 1})) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  size_t allocated = 0;
  for (auto _ : state) {
    vantrel::base::AllocCounter allocs;
    auto err = s.win->Render(s.list, *s.sys, {0.05f, 0.06f, 0.08f, 1});
    allocated += allocs.Count();
    benchmark::DoNotOptimize(err);
  }
  h->setRecordOnly(false);
  auto st = s.win->Stats();
  state.counters["shapes"] = st.Shapes;
  state.counters["glyphs"] = st.Glyphs;
  state.counters["batches"] = st.Batches;
  state.counters["dropped"] = st.DroppedGlyphs;
  state.counters["allocs"] = double(allocated) / double(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Record30k(benchmark::State& state) { frames(state, true); }
BENCHMARK(BM_Record30k)->Unit(benchmark::kMillisecond);

void BM_Present30k(benchmark::State& state) { frames(state, false); }
BENCHMARK(BM_Present30k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the report alone (--benchmark_format=json);
  // status lines go to standard error.
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  auto x = vantrel::base::Xvfb::Start(1700, 1100);
  if (x) {
    setenv("DISPLAY", (*x)->Display().c_str(), 1);
    unsetenv("SDL_VIDEO_DRIVER");
    fprintf(stderr, "window under Xvfb %s\n", (*x)->Display().c_str());
  } else {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    fprintf(stderr, "window offscreen (no Xvfb: %s)\n", x.error().Text().c_str());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  shared().win.reset();
  benchmark::Shutdown();
  return 0;
}
