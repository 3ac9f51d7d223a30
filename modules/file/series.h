#pragma once
// One stored metric series: evenly spaced points packed as a start, a step
// and the values (8 bytes a point, found by arithmetic); anything else kept
// as the points themselves.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sdk/data/series.h"

namespace vantrel::file {

using data::Point;
using data::SeriesRef;

class series {
 public:
  int64_t start = 0;
  int64_t step = 0;
  std::vector<double> vals;
  std::optional<std::vector<Point>> pts;  // set for an irregular series

  bool packed() const { return !pts.has_value(); }
  size_t len() const { return pts ? pts->size() : vals.size(); }
  // The position of the first point at or after t.
  size_t index(int64_t t) const;
  // New lists of the points with from <= time < to, and of all points.
  std::vector<Point> within(int64_t from, int64_t to) const;
  std::vector<Point> all() const;
  // The last point's time and whether there is one.
  bool last(int64_t& t) const;
};

// Points with strictly increasing times as a series.
series pack(std::span<const Point> pts);

// Stable sort by time; of equal times the last value stays.
void sortPoints(std::vector<Point>& pts);

}  // namespace vantrel::file

