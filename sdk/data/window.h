#pragma once
// A span of time [From, To); either end may be the zero time.
#include <cstdint>
#include <utility>

#include "base/duration.h"
#include "sdk/model/value.h"

namespace vantrel::data {

struct TimeWindow {
  model::TimePoint From{};
  model::TimePoint To{};

  // To minus From, saturating at the range of a duration.
  base::Duration Span() const;
  // From <= t < To, t in Unix nanoseconds; a zero end counts as the zero time.
  bool Contains(int64_t unixNano) const {
    return From.time_since_epoch().count() <= unixNano && unixNano < To.time_since_epoch().count();
  }
  // Widened to whole steps: From rounded down, To rounded up (a step of 0 or
  // less counts as 1ns).
  TimeWindow Align(base::Duration step) const;
  // From and To in Unix nanoseconds, as cache keys hold a window.
  std::pair<int64_t, int64_t> key() const { return {From.time_since_epoch().count(), To.time_since_epoch().count()}; }
  bool IsZero() const { return From == model::TimePoint{} && To == model::TimePoint{}; }
};

}  // namespace vantrel::data
