#include "sdk/data/downsample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::data {

void appendExtremes(std::vector<Point>& out, std::span<const Point> points, bool both) {
  const size_t n = points.size();
  size_t i = 0;
  while (i < n && std::isnan(points[i].V)) ++i;
  if (i == n) return;
  // The extremes kept in registers: the earliest of equal values wins.
  size_t hi = i, lo = i;
  double hv = points[i].V, lv = hv;
  for (++i; i < n; ++i) {
    double v = points[i].V;
    if (v > hv) {
      hv = v;
      hi = i;
    } else if (v < lv) {
      lv = v;
      lo = i;
    }
  }
  if (both && hi != lo) {
    out.push_back(points[std::min(hi, lo)]);
    out.push_back(points[std::max(hi, lo)]);
    return;
  }
  out.push_back(points[hi]);
}

std::span<const Point> Downsample(std::span<const Point> points, const TimeWindow& window, int max,
                                  std::vector<Point>& out) {
  auto [lo, hi] = window.bounds();
  // Points ascend in time: the window's ends are found by halving.
  auto before = [](const Point& p, int64_t t) { return p.T < t; };
  auto b = std::lower_bound(points.begin(), points.end(), lo, before);
  auto e = std::lower_bound(b, points.end(), hi, before);
  std::span<const Point> run(b, e);
  if (max <= 0) return {};
  if (run.size() <= static_cast<size_t>(max)) return run;
  // An unbounded side is stretched to the run's own first or last point.
  if (window.From == model::TimePoint{}) lo = run.front().T;
  if (window.To == model::TimePoint{} && run.back().T < std::numeric_limits<int64_t>::max()) hi = run.back().T + 1;
  out.clear();
  out.reserve(static_cast<size_t>(max));
  if (max == 1) {
    appendExtremes(out, run, false);
    return out;
  }
  int n = max / 2;
  int64_t diff = 0;
  double width = __builtin_sub_overflow(hi, lo, &diff) ? static_cast<double>(hi) - static_cast<double>(lo)
                                                       : static_cast<double>(diff);
  // One pass: each stretch's extremes are kept in registers (the earliest
  // of equal values wins, NaNs passed over) while its end is looked for.
  // Every point of the run is before the last stretch's end.
  const Point* p = run.data();
  const size_t size = run.size();
  out.resize(static_cast<size_t>(max));
  Point* w = out.data();
  size_t i = 0;
  for (int k = 0; k < n; ++k) {
    const int64_t end = k < n - 1
                            ? lo + static_cast<int64_t>(static_cast<double>(k + 1) * width / static_cast<double>(n))
                            : std::numeric_limits<int64_t>::max();
    while (i < size && p[i].T < end && std::isnan(p[i].V)) ++i;
    if (i == size || p[i].T >= end) continue;
    size_t hiAt = i, loAt = i;
    double hv = p[i].V, lv = hv;
    for (++i; i < size && p[i].T < end; ++i) {
      const double v = p[i].V;
      const bool above = v > hv, below = !above && v < lv;
      hiAt = above ? i : hiAt;
      hv = above ? v : hv;
      loAt = below ? i : loAt;
      lv = below ? v : lv;
    }
    *w++ = p[std::min(hiAt, loAt)];
    if (hiAt != loAt) *w++ = p[std::max(hiAt, loAt)];
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

}  // namespace vantrel::data
