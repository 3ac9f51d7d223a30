// The side panels: an 8 KiB answer with 40 citations streaming into the
// narration panel 64 bytes at a time (each step parses and relinks the whole
// text so far), and warm frames of the open narration and what-changed
// panels, which must not allocate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/testing/alloc_counter.h"
#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/narration/narration.h"
#include "internal/ui/observations/observations.h"
#include "internal/ui/ui.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// Built on first use and shared by both frame benchmarks, so its setup stays out of their loops.
text::System& sys() {
  static std::unique_ptr<text::System> s = std::move(*text::System::New());
  return *s;
}

// Forty hosts and an answer of about 8 KiB citing each of them once, in
// paragraphs and list items with code spans.
struct answer {
  model::Store store;
  model::SnapshotPtr snap;
  std::string text;
  answer() {
    model::ChangeSet cs;
    for (int i = 0; i < 40; i++) {
      model::Entity e;
      e.Ref = *model::NewEntityRef("m", "host", "web-" + std::to_string(i));
      e.Kind = model::Kind("host");
      e.Name = "web server " + std::to_string(i);
      e.Source = model::ModuleID("m");
      cs.Upserts.push_back(std::move(e));
    }
    snap = store.Apply(std::move(cs)).first;
    // Every fifth sentence opens a paragraph and those with i % 7 == 3 a list item; sentence 10
    // does both. Host numbers wrap at 40, so a complete citation names a host in the snapshot.
    for (int i = 0; text.size() < 8192; i++) {
      if (i % 5 == 0) text += "\n\n";
      if (i % 7 == 3) text += "\n- ";
      text += "The `p95_latency` of [[m/host/web-" + std::to_string(i % 40) +
              "]] rose sharply after the deploy, while its neighbours held steady. ";
    }
    // The loop overshoots by part of a sentence; the cut leaves exactly 128 steps of 64 bytes,
    // which may end mid-sentence.
    text.resize(8192);
  }
};

// The library may call a benchmark function several times to settle its iteration count; the
// static keeps the world and text from being rebuilt each time.
answer& theAnswer() {
  static answer a;
  return a;
}

void BM_NarrationStream(benchmark::State& state) {
  answer& a = theAnswer();
  narration::Panel p;
  p.SetWorld(a.snap);
  p.Open("why is it slow?");
  size_t n = 0;
  for (auto _ : state) {
    n += 64;
    // After the full 8192 bytes the next step would be 8256, so the stream starts over at 64. The
    // time per iteration is thus an average over prefixes, about 4 KiB long over a full pass.
    if (n > a.text.size()) n = 64;
    benchmark::DoNotOptimize(p.SetText(std::string_view(a.text).substr(0, n)));
  }
}
BENCHMARK(BM_NarrationStream);

void BM_NarrationFrame(benchmark::State& state) {
  answer& a = theAnswer();
  narration::Panel p;
  p.SetWorld(a.snap);
  p.Open("why is it slow?");
  p.SetText(a.text);
  p.SetSteps({"showed Grid", "searched \xe2\x80\x9c" "web\xe2\x80\x9d", "read p95_latency"});
  p.SetTokens(1500, 200000);
  p.End("request cancelled");
  const theme::Theme th = theme::Default();
  ui::UI u(sys(), th);
  draw::List l;
  // The list and the UI outlive the frame, so storage they have grown can be reused. View() is
  // called inside, so its cost counts as part of the frame.
  auto frame = [&] {
    l.Reset();
    u.Begin(l, 1280, 800);
    u.NarrationPanel(p.View());
  };
  // Warm-up frames run before the loop and count towards neither the time nor allocs.
  frame();
  frame();
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    frame();
    allocated += allocs.Count();
  }
  // An average, so one allocation in 1,000 frames shows as 0.001, not 0.
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_NarrationFrame);

void BM_ObservationsFrame(benchmark::State& state) {
  ui::Observations v;
  for (int i = 0; i < 40; i++)
    v.Rows.push_back({std::to_string(i + 1) + " hosts went crit", i < 3 ? "just now" : std::to_string(i) + " min ago",
                      "web-1, web-2, web-3 and " + std::to_string(i) + " more",
                      i % 2 ? model::StatusLevel::Crit : model::StatusLevel::Warn, i >= 3});
  // Matches the first three rows, the ones marked "just now" with a false last field; keep the 3s
  // in step.
  v.New = 3;
  v.Cursor = 2;
  const theme::Theme th = theme::Default();
  ui::UI u(sys(), th);
  draw::List l;
  auto frame = [&] {
    l.Reset();
    u.Begin(l, 1280, 800);
    u.ObservationsPanel(v);
  };
  frame();
  frame();
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    frame();
    allocated += allocs.Count();
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_ObservationsFrame);

}  // namespace
