#pragma once
// Spark lines: the small line chart of one metric series. A Line keeps the
// delivered points, fits them to the time window and pixel width
// (downsampled to at most one point per pixel), scales values to a range
// that includes zero unless pinned, remembers the newest value inside the
// window and appends the chart to a display list. A fitted line draws
// without allocating.
//
// Threads: one thread (the main thread); the delivered series is immutable.
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "internal/draw/geom.h"
#include "sdk/data/series.h"
#include "sdk/data/window.h"

namespace vantrel::draw {
class List;
}

namespace vantrel::spark {

class Line {
 public:
  // The line of a delivered series, kept (not copied); nothing fitted.
  static Line New(std::shared_ptr<const data::Series> series);

  data::SeriesRef Ref;
  model::Unit Unit;
  // The newest value inside the window of the last fit; NaN when none.
  double Last = std::numeric_limits<double>::quiet_NaN();

  // Refits when the width or the window changed; true when it did.
  bool Fit(int px, const data::TimeWindow& window);
  // Fixes the range to lo..hi (lo + 1 when hi is not above lo).
  void Pin(double lo, double hi);
  // The x of a time in rect for the fitted window; the right edge when the
  // window is empty or reversed.
  float X(const draw::Rect& rect, int64_t t) const;
  // Appends the chart: lines 1.25 wide between consecutive numbers (a NaN
  // breaks the line) and a dot at the last point when it is a number.
  void Draw(draw::List& list, const draw::Rect& rect, draw::Color colour, float alpha) const;

  double Lo() const { return lo_; }
  double Hi() const { return hi_; }
  std::span<const data::Point> Points() const { return pts_; }

 private:
  void keepGaps();
  std::shared_ptr<const data::Series> series_;
  std::span<const data::Point> raw_;
  data::TimeWindow window_;
  int px_ = 0;
  std::span<const data::Point> pts_;
  std::vector<data::Point> buf_;
  std::vector<data::Point> gaps_;  // buf_ with the breaks thinning dropped put back
  std::vector<int32_t> nans_;      // NaN points among raw_[0 .. i), per i
  double lo_ = 0, hi_ = 1;
  bool pinned_ = false;
};

}  // namespace vantrel::spark
