/*
 * Picks a tick step for a span, walks the ticks in a time zone and writes their labels. A caller
 * takes the step from Step, the first tick from First and the following ones from Next, and passes
 * the same step to AppendLabel. Steps under a day are computed on nanoseconds shifted by the
 * zone's offset; longer ones count local day numbers, which midnight turns back into instants. A
 * location without a zone is read as UTC throughout.
 */
#include "internal/timeaxis/timeaxis.h"

#include <date/tz.h>

#include <cstdlib>
#include <exception>

#include "base/format.h"

namespace vantrel::timeaxis {

namespace {

using ns = std::chrono::nanoseconds;
using LocalNs = date::local_time<ns>;

// Must stay in ascending order: Step returns the first entry that is wide enough.
const std::array<base::Duration, 22> kSteps = {
    base::Second,     2 * base::Second,  5 * base::Second,  10 * base::Second, 15 * base::Second,
    30 * base::Second, base::Minute,     2 * base::Minute,  5 * base::Minute,  10 * base::Minute,
    15 * base::Minute, 30 * base::Minute, base::Hour,       2 * base::Hour,    3 * base::Hour,
    6 * base::Hour,   12 * base::Hour,   Day,               2 * Day,           7 * Day,
    14 * Day,         30 * Day,
};

// The UTC lookup runs once and its result is kept, even a failed one. A null result still works as
// UTC, because offsetAt and midnight treat it as offset zero.
const date::time_zone* zoneOf(Location loc) {
  if (loc.Zone != nullptr) return loc.Zone;
  static const date::time_zone* utc = [] {
    try {
      return date::locate_zone("UTC");
    } catch (const std::exception&) {
      return static_cast<const date::time_zone*>(nullptr);
    }
  }();
  return utc;
}

// The zone's offset at t, in nanoseconds; 0 without a zone database.
int64_t offsetAt(const date::time_zone* z, Time t) {
  if (z == nullptr) return 0;
  return std::chrono::duration_cast<ns>(z->get_info(date::sys_time<ns>(t.time_since_epoch())).offset).count();
}

LocalNs toLocal(const date::time_zone* z, Time t) {
  return LocalNs(t.time_since_epoch() + ns(offsetAt(z, t)));
}

// The instant of a local midnight: a skipped one is the day's first instant,
// an ambiguous one the earlier.
Time midnight(const date::time_zone* z, date::local_days d) {
  LocalNs l(std::chrono::duration_cast<ns>(d.time_since_epoch()));
  if (z == nullptr) return Time(l.time_since_epoch());
  // For a skipped or repeated local time, first describes the zone before the change. In Santiago
  // on 2024-09-08 the clock jumps from 00:00 to 01:00, so first.end is 04:00 UTC, which is 01:00
  // local.
  date::local_info i = z->get_info(date::local_seconds(std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch())));
  switch (i.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      return Time(l.time_since_epoch() - std::chrono::duration_cast<ns>(i.first.offset));
    default:  // nonexistent: the end of the gap, when the day begins
      return Time(std::chrono::duration_cast<ns>(i.first.end.time_since_epoch()));
  }
}

// Rounds towards minus infinity, where / rounds towards zero: floorDiv(-7, 5) is -2. Instants
// before 1970 need this to land on the tick below them.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The result lies in 0 to b-1 for a positive b, also when a is negative: mod(-1, 7) is 6.
int64_t mod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

// Writes the last two decimal digits only, so a larger number has to be split by the caller.
void two(std::string& buf, unsigned v) {
  buf.push_back(static_cast<char>('0' + v / 10 % 10));
  buf.push_back(static_cast<char>('0' + v % 10));
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const std::array<base::Duration, 22> Steps = kSteps;

base::Result<Location> LoadLocation(std::string_view name) {
  try {
    return Location{date::locate_zone(name)};
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("time zone %q: %s", name, e.what()));
  }
}

Location Local() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    // POSIX allows a colon before the zone name; the database's names have none.
    if (name.front() == ':') name.remove_prefix(1);
    if (auto l = LoadLocation(name)) return *l;
  }
  try {
    return Location{date::current_zone()};
  } catch (const std::exception&) {
    return Location{};
  }
}

// Over 800 pixels an hour gives 5-minute ticks 66.7 pixels and 10-minute ticks 133.3, so 10
// minutes is chosen.
base::Duration Step(base::Duration span, double width) {
  for (const auto& s : kSteps)
    if (static_cast<double>(s.Nanoseconds()) / static_cast<double>(span.Nanoseconds()) * width >= 96) return s;
  return kSteps.back();
}

std::string_view Template(base::Duration step) { return step < base::Minute ? "00:00:00" : "Mmm 00"; }

Tick First(Time from, base::Duration step, Location loc) {
  const date::time_zone* z = zoneOf(loc);
  int64_t st = std::max<int64_t>(step.Nanoseconds(), 1);
  if (step < Day) {
    int64_t off = offsetAt(z, from);
    int64_t t = from.time_since_epoch().count() + off;
    // Floors in local time, then shifts back. At 10:07:12 UTC in Kolkata (+05:30) the local time
    // is 15:37:12; the hour below is 15:00, or 09:30 UTC, which is before from, so one step is
    // added: 10:30 UTC.
    Time at(ns(floorDiv(t, st) * st - off));
    if (at < from) at += ns(st);
    return {at, loc};
  }
  date::local_days d = date::floor<date::days>(toLocal(z, from));
  Time at = midnight(z, d);
  if (at < from) d += date::days(1);
  int64_t days = step.Nanoseconds() / Day.Nanoseconds();
  // Day 0, 1970-01-01, was a Thursday. Adding 3 makes Mondays the multiples of 7: 1970-01-05 is
  // day 4, and 4 + 3 = 7. Other steps count from day 0, so 30-day ticks do not follow the months.
  // The search ends after fewer than days increments.
  bool weeks = days % 7 == 0;
  while (mod(d.time_since_epoch().count() + (weeks ? 3 : 0), days) != 0) d += date::days(1);
  return {midnight(z, d), loc};
}

Tick Next(Tick t, base::Duration step) {
  // At least one nanosecond is added, so a loop over ticks advances even with a zero step.
  if (step < Day) return {t.At + ns(std::max<int64_t>(step.Nanoseconds(), 1)), t.Loc};
  const date::time_zone* z = zoneOf(t.Loc);
  date::local_days d = date::floor<date::days>(toLocal(z, t.At));
  // Counts from the local day, not from the instant, so a day may last 23 or 25 hours, and a tick
  // at 01:00 after a skipped midnight is followed by one at 00:00.
  return {midnight(z, d + date::days(step.Nanoseconds() / Day.Nanoseconds())), t.Loc};
}

namespace {

void appendDay(std::string& buf, date::local_days d) {
  date::year_month_day ymd(d);
  buf.append(kMonths[static_cast<unsigned>(ymd.month()) - 1]);
  buf.push_back(' ');
  unsigned day = static_cast<unsigned>(ymd.day());
  if (day >= 10) buf.push_back(static_cast<char>('0' + day / 10));
  buf.push_back(static_cast<char>('0' + day % 10));
}

// d must be the floor of l, which keeps the difference within 0 to 24 hours, also before 1970, and
// the unsigned casts valid.
void appendHM(std::string& buf, LocalNs l, date::local_days d) {
  date::hh_mm_ss<ns> hms(l - d);
  two(buf, static_cast<unsigned>(hms.hours().count()));
  buf.push_back(':');
  two(buf, static_cast<unsigned>(hms.minutes().count()));
}

}  // namespace

std::string& AppendClock(std::string& buf, Time t, Location loc) {
  LocalNs l = toLocal(zoneOf(loc), t);
  appendHM(buf, l, date::floor<date::days>(l));
  return buf;
}

std::string& AppendDayClock(std::string& buf, Time t, Location loc) {
  LocalNs l = toLocal(zoneOf(loc), t);
  date::local_days d = date::floor<date::days>(l);
  appendDay(buf, d);
  buf.push_back(' ');
  appendHM(buf, l, d);
  return buf;
}

std::string& AppendDateTime(std::string& buf, Time t, Location loc) {
  LocalNs l = toLocal(zoneOf(loc), t);
  date::local_days d = date::floor<date::days>(l);
  date::year_month_day ymd(d);
  // Nanoseconds since 1970 in 64 bits span the years 1677 to 2262.
  unsigned y = static_cast<unsigned>(static_cast<int>(ymd.year()));
  // 2026 is written as 20 and 26.
  two(buf, y / 100);
  two(buf, y % 100);
  buf.push_back('-');
  two(buf, static_cast<unsigned>(ymd.month()));
  buf.push_back('-');
  two(buf, static_cast<unsigned>(ymd.day()));
  buf.push_back(' ');
  appendHM(buf, l, d);
  buf.push_back(':');
  two(buf, static_cast<unsigned>(date::hh_mm_ss<ns>(l - d).seconds().count()));
  return buf;
}

std::string& AppendLabel(std::string& buf, Tick t, base::Duration step) {
  LocalNs l = toLocal(zoneOf(t.Loc), t.At);
  date::local_days d = date::floor<date::days>(l);
  date::hh_mm_ss<ns> hms(l - d);
  unsigned h = static_cast<unsigned>(hms.hours().count()), m = static_cast<unsigned>(hms.minutes().count());
  if (step < base::Minute) {
    two(buf, h);
    buf.push_back(':');
    two(buf, m);
    buf.push_back(':');
    two(buf, static_cast<unsigned>(hms.seconds().count()));
    return buf;
  }
  // The Day check matters where midnight is skipped: a daily tick at 01:00 must still show its
  // date, not the time.
  if (step < Day && (h != 0 || m != 0)) {
    two(buf, h);
    buf.push_back(':');
    two(buf, m);
    return buf;
  }
  appendDay(buf, d);
  return buf;
}

}  // namespace vantrel::timeaxis
