#include "sdk/data/series.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace vantrel::data {

std::string String(Aggregation a) {
  switch (a) {
    case Aggregation::None: return "none";
    case Aggregation::Avg: return "avg";
    case Aggregation::Max: return "max";
    case Aggregation::Min: return "min";
    case Aggregation::Sum: return "sum";
    case Aggregation::P95: return "p95";
  }
  return base::Sprintf("Aggregation(%d)", int(a));
}

Ring::Ring(int capacity) : slots_(size_t(std::max(capacity, 1))) {}

void Ring::Add(Point p) {
  if (total_ > 0 && slots_[(total_ - 1) % slots_.size()].T >= p.T) return;
  slots_[total_ % slots_.size()] = p;
  total_++;
}

int Ring::Len() const { return int(std::min<uint64_t>(total_, slots_.size())); }

std::vector<Point> Ring::In(const TimeWindow& w) const {
  std::vector<Point> out;
  for (uint64_t i = total_ - uint64_t(Len()); i < total_; i++) {
    const Point& p = slots_[i % slots_.size()];
    if (w.Contains(p.T)) out.push_back(p);
  }
  return out;
}

namespace {

void appendExtremes(std::vector<Point>& out, const Point* begin, const Point* end, bool both) {
  const Point* hi = nullptr;
  const Point* lo = nullptr;
  for (const Point* p = begin; p != end; p++) {
    if (std::isnan(p->V)) continue;
    if (hi == nullptr || p->V > hi->V) hi = p;
    if (lo == nullptr || p->V < lo->V) lo = p;
  }
  if (hi == nullptr) return;
  if (both && hi != lo) {
    out.push_back(*std::min(hi, lo));
    out.push_back(*std::max(hi, lo));
    return;
  }
  out.push_back(*hi);
}

}  // namespace

std::vector<Point> Downsample(const std::vector<Point>& points, const TimeWindow& w, int max) {
  int64_t lo = w.From.time_since_epoch().count();
  int64_t hi = w.To.time_since_epoch().count();
  const Point* begin = points.data();
  const Point* end = points.data() + points.size();
  while (begin != end && begin->T < lo) begin++;
  while (end != begin && (end - 1)->T >= hi) end--;
  if (max <= 0) return {};
  if (end - begin <= max) return std::vector<Point>(begin, end);
  std::vector<Point> out;
  out.reserve(size_t(max));
  if (max == 1) {
    appendExtremes(out, begin, end, false);
    return out;
  }
  int n = max / 2;
  const Point* at = begin;
  for (int k = 0; k < n; k++) {
    const Point* stop = end;
    if (k < n - 1) {
      auto edge = int64_t(double(lo) + double(k + 1) * double(hi - lo) / double(n));
      stop = at;
      while (stop != end && stop->T < edge) stop++;
    }
    appendExtremes(out, at, stop, true);
    at = stop;
  }
  return out;
}

}  // namespace vantrel::data
