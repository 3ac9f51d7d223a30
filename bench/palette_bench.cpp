// The palette over the demo world at scale 53 (about 100,000 entities) with
// the real text index and background finder: one text-input event through
// Handle to rows rebuilt with the finder's answer for that text and drawn,
// over a typed and erased query; and a warm 14-row palette frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing/alloc_counter.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/search/finder.h"
#include "internal/search/index.h"
#include "internal/text/text.h"
#include "internal/ui/palette/palette.h"
#include "internal/ui/palette_fixture.h"
#include "internal/ui/ui.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// Drives a palette wired to a real search finder with input events, and separately redraws a
// prepared scene. finderPort adapts the finder and its index to the interface the palette calls;
// rig owns the store, the snapshot, the index, the finder and the thread that runs it. The
// keystroke benchmark passes an event to Handle, polls until the palette waits for nothing more
// and then draws, so the finder thread's answer is inside the measured time. Both benchmarks draw
// with the text system from sys().
struct finderPort : palette::Finder {
  std::shared_ptr<search::Index> x;
  search::Finder* f = nullptr;
  void Find(std::string_view q) override { f->Find(q); }
  bool Found(search::Answer& dst) override { return f->Found(dst); }
  uint64_t Version() override { return x->Current()->Version(); }
};

text::System& sys() {
  static std::unique_ptr<text::System> s = std::move(*text::System::New());
  return *s;
}

struct rig {
  model::Store store;
  model::SnapshotPtr snap;
  std::shared_ptr<search::Index> index = search::New();
  std::unique_ptr<search::Finder> finder;
  finderPort port;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread run;
  int64_t entities = 0;

  rig() {
    model::ChangeSet cs = demo::World(1, 53);
    // Edges and events are dropped before the change set is applied, so the store never receives
    // them.
    cs.Edges.clear();
    cs.Events.clear();
    snap = store.Apply(std::move(cs)).first;
    index->Apply(snap);
    entities = int64_t(snap->Len());
    finder = std::make_unique<search::Finder>(index, 50);
    port.x = index;
    port.f = finder.get();
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // The thread reads finder and ctx through this, so both must be set before it starts, and the
    // rig must stay where it was built.
    run = std::jthread([this] { finder->Run(ctx); });
  }
  ~rig() {
    // Cancel first, since join alone would wait on a Run that nothing had told to stop. Both come
    // before the members go, as the thread uses them.
    cancel();
    run.join();
  }
};

input::Event textEvent(std::string s) {
  input::Event e;
  e.Kind = input::Kind::TextInput;
  e.Text = std::move(s);
  return e;
}

void BM_PaletteKeystroke(benchmark::State& state) {
  static rig r;
  palette::Palette p(&r.port);
  p.SetWorld(r.snap);
  const theme::Theme th = theme::Default();
  ui::UI u(sys(), th);
  draw::List l;
  auto draw = [&] {
    l.Reset();
    u.Begin(l, 1280, 800);
    u.DrawPalette(p.View());
  };
  input::Event back;
  back.Kind = input::Kind::KeyPress;
  back.Key = input::KeyBackspace;
  const std::string typed = "iad1-app";
  std::vector<input::Event> seq;
  for (char c : typed) seq.push_back(textEvent(std::string(1, c)));
  // Eight characters and then eight backspaces bring the query back to empty, so the sequence can
  // repeat without a reset.
  for (size_t i = 0; i < typed.size(); i++) seq.push_back(back);
  p.Open();
  // Warm: one pass over the sequence grows the rows' and matches' storage.
  for (const input::Event& ev : seq) {
    p.Handle(ev, nullptr);
    while (p.Pending() && !p.Poll()) std::this_thread::yield();
    draw();
  }
  std::vector<double> ms;
  // A sample is pushed after t1 and after the count is read, so storing it adds to neither figure.
  ms.reserve(1 << 16);
  size_t allocated = 0, i = 0;
  for (auto _ : state) {
    const input::Event& ev = seq[i++ % seq.size()];
    base::AllocCounter allocs;
    auto t0 = std::chrono::steady_clock::now();
    p.Handle(ev, nullptr);
    while (p.Pending() && !p.Poll()) std::this_thread::yield();
    draw();
    auto t1 = std::chrono::steady_clock::now();
    allocated += allocs.Count();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    benchmark::DoNotOptimize(l.Commands().data());
  }
  std::sort(ms.begin(), ms.end());
  // With 50 samples, 49.5 is cut to index 49, the slowest one; min keeps the index inside the
  // vector.
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
  state.counters["allocs"] = double(allocated) / double(state.iterations());
  state.counters["entities"] = double(r.entities);
}
// Wall time, because part of the work happens on the finder's thread.
BENCHMARK(BM_PaletteKeystroke)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PaletteDraw(benchmark::State& state) {
  const theme::Theme th = theme::Default();
  ui::UI u(sys(), th);
  draw::List l;
  auto scenes = ui::testing::paletteScenes();
  ui::testing::PaletteScene& s = scenes[1];
  ui::testing::pointMarks(s);
  auto frame = [&] {
    l.Reset();
    u.Begin(l, 1280, 800);
    u.DrawPalette(s.v);
  };
  // Untimed frames, so that first-use growth is not counted.
  frame();
  frame();
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    frame();
    allocated += allocs.Count();
    benchmark::DoNotOptimize(l.Commands().data());
  }
  state.counters["rows"] = double(s.v.Rows.size());
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_PaletteDraw)->Unit(benchmark::kMicrosecond);

}  // namespace
