/*
 * Times the stream lens over an estate of 10,000 hosts, once following live snapshots and once
 * rebuilding a past window. Both benchmarks prepare their input first: estate gives the hosts,
 * eventsOf the events, and a real store turns them into snapshots. The lens is then opened on a
 * view and drawn untimed before a frame closure goes to bench::timeFrames. Both share one text
 * system, so runs shaped in one benchmark can still be cached in the other.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/frames.h"
#include "internal/draw/list.h"
#include "internal/lens/stream/stream.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

// Built on the first call and kept until the process ends; the lenses take a plain pointer to it,
// so it has to outlive them.
text::System& textSystem() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return *s;
}

constexpr int kEntities = 10000;
constexpr int kPerFrame = 167;  // 10,020 a second at 60 frames a second
constexpr int kWarm = 900;      // the buffer fills (about 98 frames) and drops, often
constexpr int kFrames = 1500;
// Whole division gives 16,666,666 ns, a fraction of a nanosecond short of a sixtieth of a second.
constexpr int64_t kFrameNs = 1'000'000'000 / 60;

model::EntityRef host(int i) { return *model::NewEntityRef("lh", "host", "host-" + std::to_string(i)); }

// Uses the same references as eventsOf, so once this set is applied every event belongs to a host
// the store knows.
model::ChangeSet estate() {
  model::ChangeSet cs;
  for (int i = 0; i < kEntities; i++) {
    model::Entity e;
    e.Ref = host(i);
    e.Kind = "host";
    e.Name = "host-" + std::to_string(i);
    e.Source = model::ModuleID("lh");
    cs.Upserts.push_back(std::move(e));
  }
  return cs;
}

// Frame k's events: 300 entities and 300 messages, so a warm run cache has
// every name and message.
std::vector<model::Event> eventsOf(int64_t k, int64_t t0) {
  std::vector<model::Event> out;
  for (int j = 0; j < kPerFrame; j++) {
    // n runs on across frames, so IDs do not repeat: frame 2 with j = 5 gives n = 339, which is
    // host-39 with severity 4. As 300 is a multiple of 5, a host keeps one severity and one
    // message throughout.
    int64_t n = k * kPerFrame + j;
    model::Event e;
    e.ID = "e" + std::to_string(n);
    e.Entity = host(static_cast<int>(n % 300));
    // Events sit 99,800 ns apart and the last of a frame comes at 166 × 99,800 = 16,566,800 ns,
    // before the next frame begins, so times rise strictly over the whole run.
    e.At = model::TimePoint(std::chrono::nanoseconds(t0 + k * kFrameNs + j * (kFrameNs / kPerFrame)));
    e.Severity = static_cast<model::Severity>(n % 5);
    e.Kind = "log";
    e.Message = "request " + std::to_string(n % 300) + " answered slowly";
    e.Source = model::ModuleID("lh");
    out.push_back(std::move(e));
  }
  return out;
}

// One snapshot a frame through a real store, each with 167 new events; the
// lens takes it, steps and draws a 1920 × 1080 list. The snapshots are
// committed before the timing so that only the lens is measured.
void BM_StreamLive(benchmark::State& state) {
  if (textSystem().FaceCount() == 0) {
    state.SkipWithError("no text system");
    return;
  }
  model::Store store;
  auto [first, err] = store.Apply(estate());
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const int64_t t0 = 1'700'000'000LL * 1'000'000'000LL;
  std::vector<model::SnapshotPtr> snaps;
  snaps.reserve(kWarm + kFrames);
  for (int64_t k = 0; k < kWarm + kFrames; k++) {
    model::ChangeSet cs;
    cs.Events = eventsOf(k, t0);
    snaps.push_back(store.Apply(std::move(cs)).first);
  }
  theme::Theme th = theme::Default();
  stream::Lens lens(&textSystem());
  lens.SetMinSeverity(model::Severity::Debug);
  lens::View view;
  view.World = first;
  lens.Open(view, {});
  draw::List list;
  lens::Frame f;
  f.Full = f.Content = {0, 0, 1920, 1080};
  f.Scale = 1;
  f.Live = true;
  size_t k = 0;
  auto frame = [&] {
    // Snapshot and window use the same k before it moves on; the window is the hour that ends
    // where frame k's events begin.
    view.World = snaps[k % snaps.size()];
    f.Window = {model::TimePoint(std::chrono::nanoseconds(t0 + int64_t(k) * kFrameNs - 3600'000'000'000LL)),
                model::TimePoint(std::chrono::nanoseconds(t0 + int64_t(k) * kFrameNs))};
    k++;
    lens.Update(view);
    lens.Step(base::Duration(kFrameNs), th);
    list.Reset();
    lens.Draw(list, th, f);
  };
  // These 900 frames and the 1,500 iterations add up to the 2,400 snapshots. Past that the index
  // would wrap and put an old log under a window that keeps moving on.
  for (int i = 0; i < kWarm; i++) frame();
  bench::timeFrames(state, frame);
  state.counters["entities"] = kEntities;
  state.counters["rows"] = static_cast<double>(lens.Len());
  state.counters["events_per_s"] = double(kPerFrame) * 1e9 / double(kFrameNs);
  state.counters["commands"] = static_cast<double>(list.Commands().size());
}
BENCHMARK(BM_StreamLive)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

// A past window of 10,000 logged and 5,000 queried events rebuilt in full
// each frame (the window's end moves by a nanosecond), then drawn.
void BM_StreamRebuild(benchmark::State& state) {
  if (textSystem().FaceCount() == 0) {
    state.SkipWithError("no text system");
    return;
  }
  model::Store store(model::StoreOptions{.EventCap = 10240});
  auto [first, err] = store.Apply(estate());
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const int64_t t0 = 1'700'000'000LL * 1'000'000'000LL;
  // Every third event came from the modules, the others are logged.
  model::ChangeSet cs;
  std::vector<model::Event> queried;
  // Ninety batches of 167 would give 15,030 events; the inner test cuts the last batch at 15,000
  // and the loop condition then ends the loop.
  for (int64_t k = 0; k * kPerFrame < 15000; k++) {
    for (auto& e : eventsOf(k, t0)) {
      // The total before the push picks the side: 0 and 1 go to the log, 2 to the queried events,
      // 3 and 4 to the log again. The two sets end at 10,000 and 5,000, interleaved in time.
      if (cs.Events.size() + queried.size() == 15000) break;
      (cs.Events.size() + queried.size()) % 3 == 2 ? queried.push_back(std::move(e)) : cs.Events.push_back(std::move(e));
    }
  }
  model::SnapshotPtr snap = store.Apply(std::move(cs)).first;
  theme::Theme th = theme::Default();
  stream::Lens lens(&textSystem());
  lens.SetMinSeverity(model::Severity::Debug);
  lens::View view;
  view.World = snap;
  lens.Open(view, {});
  draw::List list;
  lens::Frame f;
  f.Full = f.Content = {0, 0, 1920, 1080};
  f.Scale = 1;
  f.Live = false;
  // The events span about 1.5 s from t0, so all of them lie inside this window at either of the
  // ends a frame uses.
  const model::TimePoint from(std::chrono::nanoseconds(t0 - 1)), to(std::chrono::nanoseconds(t0 + 3600'000'000'000LL));
  f.Window = {from, to};
  list.Reset();
  lens.Draw(list, th, f);
  lens.SetEvents(std::move(queried));
  int64_t n = 0;
  auto frame = [&] {
    // The end alternates between to + 1 and to, so each window differs from the one just drawn,
    // the untimed draw above included.
    f.Window = {from, to + std::chrono::nanoseconds(++n % 2)};
    list.Reset();
    lens.Draw(list, th, f);
  };
  bench::timeFrames(state, frame);
  auto [lo, hi] = snap->EventRange();
  state.counters["logged"] = static_cast<double>(hi - lo);
  state.counters["rows"] = static_cast<double>(lens.Len());
}
BENCHMARK(BM_StreamRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
