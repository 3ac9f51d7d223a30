#pragma once
// Metric series as modules answer them: points, the reference naming a
// series, the query, a fixed-size ring of recent points and downsampling.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "sdk/data/filter.h"
#include "sdk/data/window.h"
#include "sdk/model/ref.h"
#include "sdk/model/value.h"

namespace vantrel::data {

struct Point {
  int64_t T = 0;  // Unix nanoseconds
  double V = 0;   // may be NaN
  bool operator==(const Point&) const = default;
  model::TimePoint Time() const { return model::TimePoint(model::TimePoint::duration(T)); }
};

struct SeriesRef {
  model::EntityRef Entity;
  std::string Metric;
  bool operator==(const SeriesRef&) const = default;
};

struct Series {
  SeriesRef Ref;
  model::Unit Unit;
  std::vector<Point> Points;  // ascending time
};

enum class Aggregation : uint8_t { None = 0, Avg = 1, Max = 2, Min = 3, Sum = 4, P95 = 5 };
std::string String(Aggregation a);  // "avg" ... or "Aggregation(6)"
inline std::string FormatArg(Aggregation a) { return String(a); }

struct SeriesQuery {
  std::vector<model::EntityRef> Entities;
  data::Filter Filter;
  std::vector<std::string> Metrics;
  TimeWindow Window;
  base::Duration Step;
  Aggregation Agg = Aggregation::None;
  std::string Native;
  int Top = 0;
};

// The newest points of one series in slots allocated once. Times strictly
// increase: a point not after the newest is ignored. No lock.
class Ring {
 public:
  Ring() : Ring(1) {}
  explicit Ring(int capacity);
  void Add(Point p);
  int Len() const;
  int Cap() const { return int(slots_.size()); }
  // Held points the window contains, oldest first.
  std::vector<Point> In(const TimeWindow& w) const;

 private:
  std::vector<Point> slots_;
  uint64_t total_ = 0;
};
inline Ring NewRing(int capacity) { return Ring(capacity); }

// A readable step for about n points over the window.
base::Duration StepFor(const TimeWindow& window, int n);

// Downsample (downsample.h) into a list of its own.
std::vector<Point> Downsample(const std::vector<Point>& points, const TimeWindow& w, int max);

// A series query's answer thinned to about one point per step of its window:
// a zero step keeps every point; an open end ("since 10:00") spans the points
// that are there.
std::vector<Point> DownsampleToStep(std::vector<Point> points, const TimeWindow& w, base::Duration step);

}  // namespace vantrel::data

template <>
struct std::hash<vantrel::data::SeriesRef> {
  size_t operator()(const vantrel::data::SeriesRef& r) const noexcept {
    return r.Entity.hash() * 1000003u ^ std::hash<std::string>{}(r.Metric);
  }
};
