#pragma once
// Points of time as RFC 3339 text, from and to Unix nanoseconds.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

// UTC writes "Z"; Local uses the process's zone (TZ as of the last tzset())
// and writes "Z" at offset zero, else "+hh:mm" / "-hh:mm".
enum class TimeZone : uint8_t { UTC, Local };

// How much of the second is written.
enum class TimeFraction : uint8_t {
  Seconds,  // 2006-01-02T15:04:05Z
  Millis,   // 2006-01-02T15:04:05.000Z, always three digits
  Nano,     // 2006-01-02T15:04:05.999999999Z, trailing zeros (and a bare point) dropped
};

void AppendRFC3339(std::string& out, int64_t unixNano, TimeFraction frac = TimeFraction::Nano,
                   TimeZone zone = TimeZone::UTC);

inline std::string FormatRFC3339Nano(int64_t unixNano, TimeZone zone = TimeZone::UTC) {
  std::string out;
  AppendRFC3339(out, unixNano, TimeFraction::Nano, zone);
  return out;
}
inline std::string FormatRFC3339Millis(int64_t unixNano, TimeZone zone = TimeZone::UTC) {
  std::string out;
  AppendRFC3339(out, unixNano, TimeFraction::Millis, zone);
  return out;
}
inline std::string FormatRFC3339(int64_t unixNano, TimeZone zone = TimeZone::UTC) {
  std::string out;
  AppendRFC3339(out, unixNano, TimeFraction::Seconds, zone);
  return out;
}

// Reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)" into Unix
// nanoseconds (fraction digits past the ninth are dropped). Errors name the
// text and what is wrong: `parsing time "x": month out of range`.
Result<int64_t> ParseRFC3339(std::string_view s);

}  // namespace vantrel::base
