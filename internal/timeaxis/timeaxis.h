#pragma once
// A time axis: the tick step for a span over a width, the ticks themselves
// in a time zone (wall-clock multiples for steps under a day, local
// midnights on calendar days for longer ones) and their labels. Zones come
// from the system's zoneinfo through the date library.
//
// Threads: every function may be called from any thread; a Location points
// at the library's immutable zone database.
#include <array>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/model/value.h"

namespace date {
class time_zone;
}

namespace vantrel::timeaxis {

using Time = model::TimePoint;

// A time zone; the default one is UTC.
struct Location {
  const date::time_zone* Zone = nullptr;
  bool operator==(const Location&) const = default;
};

// The zone of an IANA name such as "Europe/Berlin", or "UTC".
[[nodiscard]] base::Result<Location> LoadLocation(std::string_view name);
// The local zone: TZ when it names a zone, else the system's; UTC when
// neither can be read.
Location Local();

// A tick carries its location, in which it is labelled.
struct Tick {
  Time At{};
  Location Loc;
  bool operator==(const Tick&) const = default;
};

inline constexpr base::Duration Day = 24 * base::Hour;

// 1 s to 30 days; a step of a day or more counts calendar days.
extern const std::array<base::Duration, 22> Steps;

// The first step whose ticks lie at least 96 pixels apart when the span
// fills the width; the last one when none does.
base::Duration Step(base::Duration span, double width);

// The widest label of a step, to measure: "00:00:00" under a minute, else "Mmm 00".
std::string_view Template(base::Duration step);

// The first tick at or after from.
Tick First(Time from, base::Duration step, Location loc);
// The tick after t.
Tick Next(Tick t, base::Duration step);

// Appends the tick's label in its location: "09:05:30" under a minute,
// "09:05" under a day (the date at local midnight), else the date ("Mar 7").
// Allocates nothing when buf has room.
std::string& AppendLabel(std::string& buf, Tick t, base::Duration step);

// Appends the wall-clock time in the location: "09:05" (24-hour).
std::string& AppendClock(std::string& buf, Time t, Location loc);
// Appends the date and wall-clock time: "Mar 7 09:05" (the day unpadded).
std::string& AppendDayClock(std::string& buf, Time t, Location loc);
// Appends the date and time with seconds: "2026-03-07 09:05:30".
std::string& AppendDateTime(std::string& buf, Time t, Location loc);

}  // namespace vantrel::timeaxis
