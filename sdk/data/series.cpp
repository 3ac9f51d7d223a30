/*
 * Keeps recent points in a ring, thins series to a number of points or a step, and does the
 * arithmetic of time windows. DownsampleToStep turns a step into a point count and hands over to
 * Downsample, while StepFor goes the other way, from a count to a readable step. Times are 64-bit
 * nanoseconds throughout, so the window functions saturate where a result would leave that range.
 */
#include "sdk/data/series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/format.h"
#include "sdk/data/downsample.h"

namespace vantrel::data {

std::string String(Aggregation a) {
  switch (a) {
    case Aggregation::None:
      return "none";
    case Aggregation::Avg:
      return "avg";
    case Aggregation::Max:
      return "max";
    case Aggregation::Min:
      return "min";
    case Aggregation::Sum:
      return "sum";
    case Aggregation::P95:
      return "p95";
  }
  // Reached by a value outside the enumerators, such as one cast from a number.
  return base::Sprintf("Aggregation(%d)", int(a));
}

// At least one slot, so the modulo in Add and In never divides by zero.
Ring::Ring(int capacity) : slots_(size_t(std::max(capacity, 1))) {}

void Ring::Add(Point p) {
  // The newest point sits at total_ - 1; the test for zero comes first because that subtraction
  // would wrap on an empty ring.
  if (total_ > 0 && slots_[(total_ - 1) % slots_.size()].T >= p.T) return;
  // total_ counts accepted points and is never reduced. With 3 slots the fourth point goes to 3 %
  // 3 = 0 and replaces the oldest.
  slots_[total_ % slots_.size()] = p;
  total_++;
}

int Ring::Len() const { return int(std::min<uint64_t>(total_, slots_.size())); }

std::vector<Point> Ring::In(const TimeWindow& w) const {
  std::vector<Point> out;
  // Starts at the oldest point still held: after 4 points in 3 slots, i runs from 1 to 3.
  for (uint64_t i = total_ - uint64_t(Len()); i < total_; i++) {
    const Point& p = slots_[i % slots_.size()];
    if (w.Contains(p.T)) out.push_back(p);
  }
  return out;
}

std::vector<Point> Downsample(const std::vector<Point>& points, const TimeWindow& w, int max) {
  std::vector<Point> buf;
  std::span<const Point> run = Downsample(std::span<const Point>(points), w, max, buf);
  // The run may view either the caller's points or buf. Only when it begins at buf can buf be
  // handed out without a copy.
  if (!run.empty() && run.data() == buf.data()) return buf;
  return std::vector<Point>(run.begin(), run.end());
}

std::vector<Point> DownsampleToStep(std::vector<Point> points, const TimeWindow& w, base::Duration step) {
  if (step <= base::Duration()) return points;
  int64_t span = w.Span().Nanoseconds();
  if (w.From == model::TimePoint{} || w.To == model::TimePoint{})
    span = points.empty() ? 0 : points.back().T - points.front().T + 1;
  // The window divided by the step gives the number of points to keep; the clamp below makes a
  // negative span 0 and keeps a huge count within int.
  int64_t n = span / step.Nanoseconds();
  return Downsample(points, w, int(std::clamp<int64_t>(n, 0, std::numeric_limits<int>::max())));
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates towards zero, so a negative inexact quotient is one too high: -7 / 2
  // gives -3 and becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

model::TimePoint fromNanos(int64_t ns) { return model::TimePoint(model::TimePoint::duration(ns)); }

// Smallest of 1, 2, 5, 10, 20, 50 and so on that is not below raw; 3,000,000 gives 5,000,000. Zero
// or less gives 1. The caller passes less than a second, so the products stay small.
int64_t niceBelowSecond(int64_t raw) {
  for (int64_t p = 1;; p *= 10) {
    for (int64_t m : {1, 2, 5}) {
      if (m * p >= raw) return m * p;
    }
  }
}

}  // namespace

base::Duration TimeWindow::Span() const {
  int64_t d = 0;
  if (__builtin_sub_overflow(To.time_since_epoch().count(), From.time_since_epoch().count(), &d))
    d = To > From ? kMax : kMin;
  return base::Duration(d);
}

namespace {

// One bounded side rounded to a multiple of s, down or up, saturating at the
// ends of the time range. Zero (no bound) stays zero, and a bounded side
// never becomes zero: it takes the smallest non-zero time instead.
int64_t alignSide(int64_t t, int64_t s, bool up) {
  if (t == 0) return 0;
  // 128 bits, because the multiple below the earliest time, or one step past the latest, does not
  // fit in 64.
  __int128 r = __int128(floorDiv(t, s)) * s;
  if (up && r != t) r += s;
  if (r < std::numeric_limits<int64_t>::min()) r = std::numeric_limits<int64_t>::min();
  if (r > std::numeric_limits<int64_t>::max()) r = std::numeric_limits<int64_t>::max();
  return r == 0 ? 1 : int64_t(r);
}

}  // namespace

TimeWindow TimeWindow::Align(base::Duration step) const {
  int64_t s = step.Nanoseconds() > 0 ? step.Nanoseconds() : 1;
  auto [from, to] = key();
  return TimeWindow{fromNanos(alignSide(from, s, false)), fromNanos(alignSide(to, s, true))};
}

base::Duration StepFor(const TimeWindow& window, int n) {
  if (n <= 0) n = 1;
  int64_t span = window.Span().Nanoseconds();
  // Rounded up, so that n steps cover the window: 1h over 7 is a little above 514s and ends at the
  // 600s step. A span of zero or less passes through and yields 1ns.
  int64_t raw = span > 0 ? span / n + (span % n != 0 ? 1 : 0) : span;
  constexpr int64_t kSec = 1'000'000'000;
  if (raw < kSec) return base::Duration(niceBelowSecond(raw));
  static constexpr int64_t kSteps[] = {1,   2,   5,    10,   15,   30,   60,    120,   300,
                                       600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  for (int64_t s : kSteps)
    if (s * kSec >= raw) return base::Duration(s * kSec);
  constexpr int64_t kDay = 86400 * kSec;
  // Past the table the step is a whole number of days, rounded up: 25h in one step becomes 2 days.
  int64_t days = raw / kDay + (raw % kDay != 0 ? 1 : 0);
  int64_t out = 0;
  if (__builtin_mul_overflow(days, kDay, &out)) out = kMax;
  return base::Duration(out);
}

}  // namespace vantrel::data
