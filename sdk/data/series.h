#pragma once
// The vocabulary of series questions and answers: points, the reference of
// one series, the query with its aggregation, and the choice of a step.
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

// One sample; V may be NaN.
struct Point {
  int64_t T = 0;  // Unix nanoseconds
  double V = 0;
  model::TimePoint Time() const { return model::TimePoint(model::TimePoint::duration(T)); }
};

// Names one series.
struct SeriesRef {
  model::EntityRef Entity;
  std::string Metric;
  bool operator==(const SeriesRef&) const = default;
};

// The points of one metric of one entity, in ascending time.
struct Series {
  SeriesRef Ref;
  model::Unit Unit;
  std::vector<Point> Points;
};

enum class Aggregation : uint8_t { None = 0, Avg = 1, Max = 2, Min = 3, Sum = 4, P95 = 5 };
// "none" ... "p95", or "Aggregation(%d)".
std::string String(Aggregation a);
inline std::string FormatArg(Aggregation a) { return String(a); }

struct SeriesQuery {
  std::vector<model::EntityRef> Entities;
  data::Filter Filter;
  std::vector<std::string> Metrics;
  TimeWindow Window;
  base::Duration Step;
  Aggregation Agg = Aggregation::None;
  std::string Native;  // the module's own query language, passed through
  int Top = 0;         // above 0: at most that many entities, ranked by the module
};

// A readable step for about n points over the window.
base::Duration StepFor(const TimeWindow& window, int n);

}  // namespace vantrel::data

template <>
struct std::hash<vantrel::data::SeriesRef> {
  size_t operator()(const vantrel::data::SeriesRef& r) const noexcept {
    size_t h = std::hash<std::string>{}(r.Entity.str());
    return h ^ (std::hash<std::string>{}(r.Metric) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};
