/*
 * Turns a raw metric series into a small chart in two phases: Fit thins the points to the pixel
 * width and derives the newest value and, unless pinned, the value range, then Draw maps the
 * result into a rectangle. Fitting comes first, since Draw and X read the window and points it
 * leaves behind. The fitted points are a span, not a copy, and after thinning they view a buffer
 * that the next fit overwrites.
 */
#include "internal/lens/spark/spark.h"

#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "sdk/data/downsample.h"

namespace vantrel::spark {

Line Line::New(std::shared_ptr<const data::Series> series) {
  Line l;
  if (series != nullptr) {
    l.Ref = series->Ref;
    l.Unit = series->Unit;
    l.raw_ = series->Points;
    l.nans_.reserve(l.raw_.size() + 1);
    // A running count with one entry more than there are points: values 1, NaN, 2 give 0, 0, 1, 1,
    // so the NaNs in a stretch are found by one subtraction.
    l.nans_.push_back(0);
    for (const data::Point& p : l.raw_) l.nans_.push_back(l.nans_.back() + (std::isnan(p.V) ? 1 : 0));
  }
  // Holding the series keeps raw_ valid, which is a span over its points.
  l.series_ = std::move(series);
  return l;
}

bool Line::Fit(int px, const data::TimeWindow& window) {
  if (px == px_ && window.key() == window_.key()) return false;
  px_ = px;
  window_ = window;
  pts_ = data::Downsample(raw_, window, px, buf_);
  keepGaps();

  auto [from, to] = window.bounds();
  // Finds the first point at or after the end, so the one before it is the newest inside. Needs
  // the points sorted by time.
  auto end = std::lower_bound(raw_.begin(), raw_.end(), to, [](const data::Point& p, int64_t t) { return p.T < t; });
  Last = std::numeric_limits<double>::quiet_NaN();
  if (end != raw_.begin() && std::prev(end)->T >= from) Last = std::prev(end)->V;

  if (pinned_) return true;
  // Starting at 0 instead of the first value keeps zero in the range: 5, 7, 6 gives 0..7 and -3,
  // -1 gives -3..0.
  lo_ = hi_ = 0;
  for (const data::Point& p : pts_) {
    if (std::isnan(p.V)) continue;
    lo_ = std::min(lo_, p.V);
    hi_ = std::max(hi_, p.V);
  }
  // Draw divides by the range, so all-zero or all-NaN input must not leave it at 0.
  if (hi_ == lo_) hi_ = lo_ + 1;
  return true;
}

// Thinning keeps each stretch's extremes and passes NaNs over, which would
// join the line across a gap; a NaN is put back between two kept points
// whose raw points in between include one.
void Line::keepGaps() {
  if (pts_.empty() || pts_.data() != buf_.data() || nans_.empty() || nans_.back() == 0) return;
  auto index = [this](int64_t t) {
    return static_cast<size_t>(
        std::lower_bound(raw_.begin(), raw_.end(), t, [](const data::Point& p, int64_t x) { return p.T < x; }) -
        raw_.begin());
  };
  gaps_.clear();
  gaps_.reserve(2 * buf_.size());
  for (size_t i = 0; i < buf_.size(); i++) {
    if (i > 0) {
      // Counts the raw points strictly between two kept ones: for raw points 3 and 7, a is 4 and b
      // is 7, which covers 4 to 6.
      size_t a = index(buf_[i - 1].T) + 1, b = index(buf_[i].T);
      if (b > a && nans_[b] - nans_[a] > 0) gaps_.push_back({buf_[i - 1].T, std::numeric_limits<double>::quiet_NaN()});
    }
    gaps_.push_back(buf_[i]);
  }
  pts_ = gaps_;
}

void Line::Pin(double lo, double hi) {
  lo_ = lo;
  hi_ = hi > lo ? hi : lo + 1;
  pinned_ = true;
}

float Line::X(const draw::Rect& rect, int64_t t) const {
  int64_t from = window_.From.time_since_epoch().count(), to = window_.To.time_since_epoch().count();
  if (to <= from) return rect.X + rect.W;
  return static_cast<float>(rect.X + rect.W * (static_cast<double>(t) - static_cast<double>(from)) /
                                         (static_cast<double>(to) - static_cast<double>(from)));
}

void Line::Draw(draw::List& list, const draw::Rect& rect, draw::Color colour, float alpha) const {
  colour.A *= alpha;
  // X and y as X() gives them, with the window and the rectangle in locals.
  const int64_t from = window_.From.time_since_epoch().count(), to = window_.To.time_since_epoch().count();
  const bool flat = to <= from;
  const float right = rect.X + rect.W;
  const double x0 = rect.X, w = rect.W, t0 = static_cast<double>(from);
  const double span = static_cast<double>(to) - static_cast<double>(from);
  const double y0 = rect.Y, h = rect.H, lo = lo_, range = hi_ - lo_;
  auto x = [&](int64_t t) { return flat ? right : static_cast<float>(x0 + w * (static_cast<double>(t) - t0) / span); };
  // The 1 - flips the axis, as y grows downwards: lo lands on the bottom edge and hi on the top.
  auto y = [&](double v) { return static_cast<float>(y0 + h * (1 - (v - lo) / range)); };
  bool have = false;
  draw::Point prev;
  for (const data::Point& p : pts_) {
    if (std::isnan(p.V)) {
      have = false;
      continue;
    }
    draw::Point here{x(p.T), y(p.V)};
    if (have) list.Line(prev, here, colour, 1.25f);
    prev = here;
    have = true;
  }
  if (!pts_.empty() && !std::isnan(pts_.back().V)) {
    const data::Point& p = pts_.back();
    list.FillRect({x(p.T) - 1, y(p.V) - 1, 3, 3}, colour, 1);
  }
}

}  // namespace vantrel::spark
