#pragma once
// A span of time [From, To). An end left at the zero time is unbounded on
// that side ("since 10:00" has no To); both zero: any time.
#include <cstdint>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "sdk/model/value.h"

namespace vantrel::data {

struct TimeWindow {
  model::TimePoint From{};
  model::TimePoint To{};

  // To minus From, saturating at the range of a duration.
  base::Duration Span() const;
  // From <= t < To, t in Unix nanoseconds; a zero end does not bound.
  bool Contains(int64_t unixNano) const {
    auto [lo, hi] = bounds();
    return lo <= unixNano && unixNano < hi;
  }
  // The ends as a range to test: a zero From as the earliest instant, a
  // zero To as one past the latest.
  std::pair<int64_t, int64_t> bounds() const {
    int64_t lo = From.time_since_epoch().count(), hi = To.time_since_epoch().count();
    if (From == model::TimePoint{}) lo = std::numeric_limits<int64_t>::min();
    if (To == model::TimePoint{}) hi = std::numeric_limits<int64_t>::max();
    return {lo, hi};
  }
  // Widened to whole steps: From rounded down, To rounded up (a step of 0 or
  // less counts as 1ns).
  TimeWindow Align(base::Duration step) const;
  // From and To in Unix nanoseconds, as cache keys hold a window.
  std::pair<int64_t, int64_t> key() const { return {From.time_since_epoch().count(), To.time_since_epoch().count()}; }
  bool IsZero() const { return From == model::TimePoint{} && To == model::TimePoint{}; }
};

}  // namespace vantrel::data
