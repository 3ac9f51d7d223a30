/*
 * Times two costs of the timeline lens over 10,000 hosts: drawing lanes with their series while
 * the window slides, and taking in new snapshots without drawing. In both, world commits the hosts
 * and an hour of events from eventOf to the benchmark's own store, and the lens is opened on that
 * snapshot before anything else is asked of it. The update benchmark numbers its events on from
 * where world stopped, so the log keeps growing in order. A frame closure then goes to
 * bench::timeFrames.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/frames.h"
#include "internal/draw/list.h"
#include "internal/lens/timeline/timeline.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// One system, made on first use, serves both benchmarks; a face count of zero is their sign to
// skip the run.
text::System& textSystem() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return *s;
}

constexpr int kEntities = 10000;
constexpr int kEventful = 300;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t t0 = 1'700'000'000LL * kSecond;

model::EntityRef host(int i) { return *model::NewEntityRef("lh", "host", "host-" + std::to_string(i)); }

// The number n decides everything but the time: n = 3 is a state event to active on host-3, n = 8
// one to failed on host-8. As 300 is a multiple of both 5 and 2, a host keeps one kind, severity
// and state value for the whole run.
model::Event eventOf(int64_t n, int64_t at) {
  static const char* kinds[] = {"alert", "log", "incident", "state", "log"};
  model::Event e;
  e.ID = "e" + std::to_string(n);
  e.Entity = host(static_cast<int>(n % kEventful));
  e.At = model::TimePoint(std::chrono::nanoseconds(at));
  e.Severity = static_cast<model::Severity>(n % 5);
  e.Kind = kinds[n % 5];
  if (e.Kind == "state") e.Fields.emplace("to", model::String(n % 2 ? "active" : "failed"));
  e.Message = "m";
  e.Source = model::ModuleID("lh");
  return e;
}

// 10,000 hosts, a full log of 10,000 events over an hour on 300 of them.
model::SnapshotPtr world(model::Store& store) {
  model::ChangeSet cs;
  for (int i = 0; i < kEntities; i++) {
    model::Entity e;
    e.Ref = host(i);
    e.Kind = "host";
    e.Name = "host-" + std::to_string(i);
    e.Source = model::ModuleID("lh");
    cs.Upserts.push_back(std::move(e));
  }
  // Multiplying before dividing keeps the spacing at exactly 0.36 s, with the last event at
  // 3,599.64 s; the product peaks near 3.6e16, well within 64 bits.
  for (int64_t n = 0; n < 10000; n++) cs.Events.push_back(eventOf(n, t0 + n * 3600 * kSecond / 10000));
  return store.Apply(std::move(cs)).first;
}

// 24 lanes, each with a spark line of 600 points; the window moves one
// point every frame, so every line refits and every caption is written anew.
void BM_TimelineFrame(benchmark::State& state) {
  model::Store store(model::StoreOptions{.EventCap = 10240});
  model::SnapshotPtr snap = world(store);
  if (!snap || textSystem().FaceCount() == 0) {
    state.SkipWithError("no world or no text system");
    return;
  }
  theme::Theme th = theme::Default();
  timeline::Lens lens(&textSystem());
  lens::View view;
  view.World = snap;
  lens.Open(view, {});
  const int64_t step = 6 * kSecond;
  std::vector<std::shared_ptr<const data::Series>> series;
  // The entities are read after Open, so the series are made for the lanes the lens has chosen.
  for (const auto& r : lens.Entities()) {
    auto s = std::make_shared<data::Series>();
    s->Ref = {r, "cpu"};
    s->Unit = "percent";
    // 600 points 6 s apart cover the same hour as the events. As 7 and 100 share no factor, each
    // run of 100 points takes every value from 0 to 99: 0, 7, 14 and so on to 98, then 5.
    for (int k = 0; k < 600; k++) s->Points.push_back({t0 + k * step, double((k * 7) % 100)});
    series.push_back(s);
  }
  lens.SetSeries(series);
  draw::List list;
  lens::Frame f;
  f.Full = f.Content = {0, 0, 1920, 24 * 44 + 60};
  f.Scale = 1;
  int64_t k = 0;
  auto frame = [&] {
    list.Reset();
    // The half-hour window starts at point 0 to 299 and ends at point 599 at the latest, the last
    // one there is, so no frame runs past the data. After 300 frames it jumps back to the start.
    const int64_t from = t0 + (k % 300) * step;
    f.Window = {model::TimePoint(std::chrono::nanoseconds(from)),
                model::TimePoint(std::chrono::nanoseconds(from + 300 * step))};
    k++;
    lens.Draw(list, th, f);
  };
  for (int i = 0; i < 400; i++) frame();  // every window and value text seen once
  bench::timeFrames(state, frame);
  state.counters["entities"] = kEntities;
  state.counters["lanes"] = static_cast<double>(lens.Entities().size());
  state.counters["commands"] = static_cast<double>(list.Commands().size());
}
BENCHMARK(BM_TimelineFrame)->Unit(benchmark::kMillisecond);

// A new snapshot a frame bringing 167 events (10,000 a second at 60 frames a
// second); the lanes are rebuilt from the whole log each time. The snapshots
// are committed before the timing.
void BM_TimelineUpdate(benchmark::State& state) {
  constexpr int kFrames = 1500, kPerFrame = 167;
  // The log starts close to this cap: the first new commit makes 10,167 events, and the second
  // would make 10,334, so from then on older events have to give way.
  model::Store store(model::StoreOptions{.EventCap = 10240});
  model::SnapshotPtr first = world(store);
  if (!first || textSystem().FaceCount() == 0) {
    state.SkipWithError("no world or no text system");
    return;
  }
  std::vector<model::SnapshotPtr> snaps;
  for (int64_t k = 0; k < kFrames; k++) {
    model::ChangeSet cs;
    for (int64_t j = 0; j < kPerFrame; j++) {
      // Starting at 10,000 keeps IDs apart from those of world. The first new event falls 10,000 ×
      // 0.1 ms = 1 s after the hour, and frame 1 begins at n = 10,167, or 1.0167 s.
      int64_t n = 10000 + k * kPerFrame + j;
      cs.Events.push_back(eventOf(n, t0 + 3600 * kSecond + n * kSecond / 10000));
    }
    snaps.push_back(store.Apply(std::move(cs)).first);
  }
  timeline::Lens lens(&textSystem());
  lens::View view;
  view.World = first;
  lens.Open(view, {});
  size_t k = 0;
  auto frame = [&] {
    view.World = snaps[k++ % snaps.size()];
    benchmark::DoNotOptimize(lens.Update(view));
  };
  bench::timeFrames(state, frame);
  state.counters["entities"] = kEntities;
  state.counters["lanes"] = static_cast<double>(lens.Entities().size());
}
// The count equals the number of snapshots; more frames would wrap the index and hand the lens an
// older log after the newest.
BENCHMARK(BM_TimelineUpdate)->Iterations(1500)->Unit(benchmark::kMillisecond);

}  // namespace
