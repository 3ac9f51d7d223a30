#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/frames.h"
#include "internal/draw/list.h"
#include "internal/lens/compare/compare.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;

text::System& textSystem() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return *s;
}

constexpr int kEntities = 10000, kMetrics = 20, kPoints = 600;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t t0 = 1'700'000'000LL * kSecond;

model::EntityRef host(int i) { return *model::NewEntityRef("lh", "host", "host-" + std::to_string(i)); }

// 10,000 hosts, each with a few attributes.
model::SnapshotPtr world(model::Store& store) {
  model::ChangeSet cs;
  for (int i = 0; i < kEntities; i++) {
    model::Entity e;
    e.Ref = host(i);
    e.Kind = "host";
    e.Name = "host-" + std::to_string(i);
    e.Source = model::ModuleID("lh");
    e.Attrs.emplace("cores", model::Number(8 << (i % 3)));
    e.Attrs.emplace("zone", model::String(i % 2 ? "ams1" : "iad1"));
    cs.Upserts.push_back(std::move(e));
  }
  return store.Apply(std::move(cs)).first;
}

std::vector<compare::SeriesPtr> metrics(const model::EntityRef& on, int64_t from, int64_t step, double phase) {
  static const char* units[] = {"percent", "bytes", "seconds", "per_second"};
  std::vector<compare::SeriesPtr> out;
  for (int m = 0; m < kMetrics; m++) {
    auto s = std::make_shared<data::Series>();
    s->Ref = {on, "metric." + std::to_string(m)};
    s->Unit = units[m % 4];
    for (int k = 0; k < kPoints; k++)
      s->Points.push_back({from + k * step, 50 + 40 * std::sin(phase + k / 17.0 + m)});
    out.push_back(s);
  }
  return out;
}

// Two hosts side by side, 20 metrics of 600 points a side, over a live
// window; every frame the clock moves one point on, so the pair, the rows,
// the window texts and every spark line are rebuilt and refitted, then the
// lens steps and draws. The clock cycles over 150 steps, so every text has
// been shaped once warm.
void BM_CompareFrame(benchmark::State& state) {
  model::Store store;
  model::SnapshotPtr snap = world(store);
  if (!snap || textSystem().FaceCount() == 0) {
    state.SkipWithError("no world or no text system");
    return;
  }
  theme::Theme th = theme::Default();
  compare::Lens lens(&textSystem());
  lens.SetReduceMotion(true);
  lens::View view;
  view.World = snap;
  const model::EntityRef a = host(1), b = host(2);
  // 45 minutes of the 60 the points cover: the window slides over the last 150.
  const int64_t step = 6 * kSecond, span = 450 * step;
  auto at = [](int64_t ns) { return timewin::Time(std::chrono::nanoseconds(ns)); };
  auto pairAt = [&](int64_t now) { return *compare::Entities(a, b, timewin::Live(45 * base::Minute), at(now), {}); };
  lens.SetPair(pairAt(t0 + span));
  lens.Open(view, {});
  lens.SetSeries(0, metrics(a, t0, step, 0));
  lens.SetSeries(1, metrics(b, t0, step, 1.3));
  draw::List list;
  lens::Frame f;
  f.Full = f.Content = {0, 0, 1600, 1200};
  f.Scale = 1;
  f.Live = true;
  int64_t k = 0;
  auto frame = [&] {
    const int64_t now = t0 + span + (k++ % 150) * step;
    lens.SetPair(pairAt(now));
    lens.Step(16 * base::Millisecond, th);
    list.Reset();
    f.Window = {model::TimePoint(std::chrono::nanoseconds(now - span)), model::TimePoint(std::chrono::nanoseconds(now))};
    lens.Draw(list, th, f);
  };
  for (int i = 0; i < 400; i++) frame();  // every window and value text seen once
  bench::timeFrames(state, frame);
  std::vector<compare::Row> rows;
  state.counters["entities"] = static_cast<double>(snap->Len());
  state.counters["rows"] = static_cast<double>(lens.Rows(rows).size());
  state.counters["commands"] = static_cast<double>(list.Commands().size());
}
BENCHMARK(BM_CompareFrame)->Unit(benchmark::kMillisecond);

}  // namespace
