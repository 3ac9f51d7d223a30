#pragma once
// Thinning a series to a budget of points while keeping peaks and troughs.
#include <span>
#include <vector>

#include "sdk/data/series.h"

namespace vantrel::data {

// Cuts points (ascending time) to the window and, when more than max remain,
// keeps the highest and the lowest point of each of max/2 equal stretches of
// time. When the cut run fits, the result is that part of points itself and
// nothing is allocated; otherwise the points are written to out (cleared,
// with room for max) and the result views out. A zero end of the window
// does not cut; the stretches then reach the run's own first or last point.
std::span<const Point> Downsample(std::span<const Point> points, const TimeWindow& window, int max,
                                  std::vector<Point>& out);

// Appends the highest point of the run (both: also the lowest, earlier
// first); NaN values are passed over.
void appendExtremes(std::vector<Point>& out, std::span<const Point> points, bool both);

}  // namespace vantrel::data
