/*
 * Packs points into a start, a step and values when their gaps are equal, keeps them whole
 * otherwise, and answers time lookups on either form. sortPoints yields the strictly increasing
 * times that pack needs, and index turns a time into the position that within uses for both ends
 * of its range.
 */
#include "modules/file/series.h"

#include <algorithm>

namespace vantrel::file {

series pack(std::span<const Point> pts) {
  series s;
  bool even = true;
  int64_t step = 0;
  // Times 10, 20, 30 give start 10 and step 10, while 10, 20, 35 stay as points. One point or none
  // counts as even with step 0.
  if (pts.size() >= 2) {
    // A gap that overflows cannot be a step.
    even = !__builtin_sub_overflow(pts[1].T, pts[0].T, &step);
    for (size_t i = 2; even && i < pts.size(); i++) {
      int64_t gap = 0;
      even = !__builtin_sub_overflow(pts[i].T, pts[i - 1].T, &gap) && gap == step;
    }
  }
  if (!even) {
    s.pts.emplace(pts.begin(), pts.end());
    return s;
  }
  s.start = pts.empty() ? 0 : pts[0].T;
  s.step = step;
  s.vals.reserve(pts.size());
  for (const Point& p : pts) s.vals.push_back(p.V);
  return s;
}

size_t series::index(int64_t t) const {
  if (pts) {
    auto it = std::lower_bound(pts->begin(), pts->end(), t, [](const Point& p, int64_t v) { return p.T < v; });
    return static_cast<size_t>(it - pts->begin());
  }
  if (vals.empty() || t <= start) return 0;
  // Step 0 means a single point, which t is already past; dividing by it below would fail.
  if (step == 0) return vals.size();
  // t > start, so the distance fits an unsigned 64-bit number.
  const uint64_t d = static_cast<uint64_t>(t) - static_cast<uint64_t>(start);
  // Division rounded up: with start 10, step 10 and three values, t = 25 gives d = 15 and k = 2,
  // the point at 30.
  const uint64_t k = d / static_cast<uint64_t>(step) + (d % static_cast<uint64_t>(step) != 0);
  return static_cast<size_t>(std::min<uint64_t>(k, vals.size()));
}

std::vector<Point> series::within(int64_t from, int64_t to) const {
  std::vector<Point> out;
  const size_t a = index(from), b = index(to);
  // An empty or reversed range ends here, before b - a could wrap around.
  if (b <= a) return out;
  out.reserve(b - a);
  if (pts) {
    out.assign(pts->begin() + static_cast<ptrdiff_t>(a), pts->begin() + static_cast<ptrdiff_t>(b));
    return out;
  }
  for (size_t k = a; k < b; k++) out.push_back({start + static_cast<int64_t>(k) * step, vals[k]});
  return out;
}

std::vector<Point> series::all() const {
  if (pts) return *pts;
  std::vector<Point> out;
  out.reserve(vals.size());
  for (size_t k = 0; k < vals.size(); k++) out.push_back({start + static_cast<int64_t>(k) * step, vals[k]});
  return out;
}

bool series::last(int64_t& t) const {
  if (pts) {
    if (pts->empty()) return false;
    t = pts->back().T;
    return true;
  }
  if (vals.empty()) return false;
  t = start + static_cast<int64_t>(vals.size() - 1) * step;
  return true;
}

void sortPoints(std::vector<Point>& pts) {
  std::stable_sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.T < b.T; });
  size_t w = 0;
  for (size_t i = 0; i < pts.size(); i++) {
    // The stable sort left equal times in input order, so overwriting the kept point leaves the
    // last value.
    if (w > 0 && pts[w - 1].T == pts[i].T) pts[w - 1].V = pts[i].V;
    else pts[w++] = pts[i];
  }
  pts.resize(w);
}

}  // namespace vantrel::file
