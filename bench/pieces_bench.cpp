// Small drawing pieces on warm buffers: the background field's grid over a
// 1600×1000 viewport at scale 2, 200 spark lines of 120 px refitted
// unchanged and drawn, and a time axis of 30 ticks with labels in
// Europe/Berlin. allocs is heap allocations per iteration once warm.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "bench/measured.h"
#include "internal/draw/list.h"
#include "internal/lens/field/field.h"
#include "internal/lens/spark/spark.h"
#include "internal/theme/theme.h"
#include "internal/timeaxis/timeaxis.h"

namespace {

using namespace vantrel;

// A camera that maps at once, as a settled camera does.
class StillCamera : public field::Camera {
 public:
  double Zoom() const override { return zoom; }
  draw::Point Viewport() const override { return {1600, 1000}; }
  field::Box View() const override { return {-800 / zoom, -500 / zoom, 800 / zoom, 500 / zoom}; }
  draw::Point WorldToScreen(field::Vec p) const override {
    return {static_cast<float>(800 + p.X * zoom), static_cast<float>(500 + p.Y * zoom)};
  }
  void Drag(draw::Point) override {}
  void Nudge(draw::Point) override {}
  void ZoomAt(draw::Point, double) override {}
  void FlyTo(field::Place, int64_t) override {}
  double zoom = 0.09;  // 9 px between the finest lines: many lines, all drawn
};

using bench::measured;

void BM_Field(benchmark::State& state) {
  theme::Theme th = theme::Default();
  StillCamera cam;
  field::Field f(&cam, &th.Motion);
  draw::List list;
  measured(state, [&] {
    list.Reset();
    f.Draw(list, th, 2);
    benchmark::DoNotOptimize(list.Commands().data());
  });
  state.counters["commands"] = double(list.Len());
}
BENCHMARK(BM_Field)->Name("Field")->Unit(benchmark::kMicrosecond);

void BM_Spark(benchmark::State& state) {
  std::vector<spark::Line> lines;
  constexpr int64_t S = 1000000000;
  for (int i = 0; i < 200; i++) {
    auto s = std::make_shared<data::Series>();
    for (int j = 0; j < 360; j++) s->Points.push_back({j * 10 * S, std::sin(j / 20.0 + i)});
    lines.push_back(spark::Line::New(s));
  }
  data::TimeWindow w{model::TimePoint(std::chrono::nanoseconds(0)), model::TimePoint(std::chrono::hours(1))};
  draw::List list;
  measured(state, [&] {
    list.Reset();
    for (int i = 0; i < 200; i++) {
      lines[i].Fit(120, w);
      lines[i].Draw(list, {float(i % 10) * 130, float(i / 10) * 40, 120, 30}, {1, 1, 1, 1}, 1);
    }
    benchmark::DoNotOptimize(list.Commands().data());
  });
  state.counters["commands"] = double(list.Len());
}
BENCHMARK(BM_Spark)->Name("Spark")->Unit(benchmark::kMicrosecond);

void BM_Axis(benchmark::State& state) {
  auto loc = timeaxis::LoadLocation("Europe/Berlin");
  if (!loc) {
    state.SkipWithError("no Europe/Berlin");
    return;
  }
  auto from = model::TimePoint(std::chrono::seconds(1711800000));  // around a clock change
  base::Duration span = 30 * base::Hour;
  std::string buf;
  buf.reserve(512);
  int ticks = 0;
  measured(state, [&] {
    buf.clear();
    base::Duration step = timeaxis::Step(span, 3000);
    ticks = 0;
    for (auto t = timeaxis::First(from, step, *loc); ticks < 30; t = timeaxis::Next(t, step), ticks++)
      timeaxis::AppendLabel(buf, t, step);
    benchmark::DoNotOptimize(buf.data());
  });
  state.counters["ticks"] = ticks;
}
BENCHMARK(BM_Axis)->Name("Axis")->Unit(benchmark::kMicrosecond);

}  // namespace
