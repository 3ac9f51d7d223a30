#pragma once
// A span of time [From, To); either end may be the zero time.
#include <cstdint>

#include "sdk/model/value.h"

namespace vantrel::data {

struct TimeWindow {
  model::TimePoint From{};
  model::TimePoint To{};

  model::TimePoint::duration Span() const { return To - From; }
  // From <= t < To, t in Unix nanoseconds; a zero end counts as the zero time.
  bool Contains(int64_t unixNano) const {
    return From.time_since_epoch().count() <= unixNano && unixNano < To.time_since_epoch().count();
  }
  bool IsZero() const { return From == model::TimePoint{} && To == model::TimePoint{}; }
};

}  // namespace vantrel::data
