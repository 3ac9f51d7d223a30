/*
 * Checks steps, ticks, labels and clock texts against real zones, mainly around clock changes. The
 * helpers turn zone names and RFC 3339 strings into values and record a failure if one cannot be
 * read. Expected ticks are compared as instants, so the offset written in a string only serves to
 * make the local time readable. The zones must exist in the system's database for these tests to
 * pass.
 */
#include "internal/timeaxis/timeaxis.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/alloc_counter.h"
#include "base/timefmt.h"

namespace vantrel::timeaxis {
namespace {

// After a failed lookup the test carries on in UTC, so one missing zone does not hide the other
// results.
Location zone(const char* name) {
  auto l = LoadLocation(name);
  EXPECT_TRUE(l.has_value()) << name;
  return l.value_or(Location{});
}

// The parser yields nanoseconds since 1970; a string it rejects becomes the epoch itself.
Time at(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return Time(std::chrono::nanoseconds(t.value_or(0)));
}

std::string label(Tick t, base::Duration step) {
  std::string s;
  return AppendLabel(s, t, step);
}

TEST(Step, Table) {
  EXPECT_EQ(Steps.size(), 22u);
  EXPECT_EQ(Step(base::Hour, 800), 10 * base::Minute);
  // 30 days of 400 over 100 pixels is only 7.5 pixels.
  EXPECT_EQ(Step(400 * Day, 100), 30 * Day) << "the last step even when too close";
  // At 16 pixels a second, 5 seconds give 80 pixels, which is too close, and 10 seconds give 160.
  EXPECT_EQ(Step(base::Minute, 960), 10 * base::Second);
  // One second is 100 pixels here, just over the limit of 96.
  EXPECT_EQ(Step(base::Minute, 6000), base::Second);
  EXPECT_EQ(Template(30 * base::Second), "00:00:00");
  // Exactly a minute already takes the date template.
  EXPECT_EQ(Template(base::Minute), "Mmm 00");
}

TEST(First, WallClockMultiples) {
  Location utc = zone("UTC");
  struct {
    const char* from;
    base::Duration step;
    Location loc;
    const char* want;
  } cases[] = {
      {"2024-03-06T10:07:12Z", 5 * base::Minute, utc, "2024-03-06T10:10:00Z"},
      {"2024-03-06T10:10:00Z", 5 * base::Minute, utc, "2024-03-06T10:10:00Z"},
      {"2024-03-06T10:07:12Z", base::Hour, zone("Asia/Kolkata"), "2024-03-06T10:30:00Z"},  // 16:00 local
      {"2024-03-06T10:07:12Z", 15 * base::Minute, zone("Asia/Kolkata"), "2024-03-06T10:15:00Z"},
      // Wednesday afternoon in Berlin: the next Monday at local midnight.
      {"2024-03-06T15:00:00+01:00", 7 * Day, zone("Europe/Berlin"), "2024-03-11T00:00:00+01:00"},
      {"2024-03-11T00:00:00+01:00", 7 * Day, zone("Europe/Berlin"), "2024-03-11T00:00:00+01:00"},
      // 2-day ticks on even day numbers: 2024-03-07 is day 19789, 2024-03-08 is 19790.
      {"2024-03-06T15:00:00+01:00", 2 * Day, zone("Europe/Berlin"), "2024-03-08T00:00:00+01:00"},
      // Santiago skips midnight in its spring change: the day starts at 01:00.
      {"2024-09-07T12:00:00-04:00", Day, zone("America/Santiago"), "2024-09-08T01:00:00-03:00"},
      // Santiago repeats 23:00-24:00 on 2024-04-06; 2024-04-07 00:00 occurs once (at -04:00).
      {"2024-04-06T12:00:00-03:00", Day, zone("America/Santiago"), "2024-04-07T00:00:00-04:00"},
  };
  for (const auto& c : cases) {
    Tick t = First(at(c.from), c.step, c.loc);
    EXPECT_EQ(t.At, at(c.want)) << c.from << " step " << c.step.String();
    // The tick must carry the location on, since Next and AppendLabel read it from there.
    EXPECT_EQ(t.Loc, c.loc);
  }
}

TEST(Next, CalendarDaysAcrossClockChanges) {
  Location berlin = zone("Europe/Berlin");
  // Noon on Mar 29 is past that day's midnight, so the ticks start on Mar 30.
  Tick t = First(at("2024-03-29T12:00:00+01:00"), Day, berlin);
  std::vector<std::string> labels;
  std::vector<base::Duration> gaps;
  for (int i = 0; i < 3; i++) {
    Tick n = Next(t, Day);
    gaps.push_back(base::Duration((n.At - t.At).count()));
    labels.push_back(label(t, Day));
    t = n;
  }
  EXPECT_EQ(gaps[0], 24 * base::Hour);
  // Berlin goes from +01:00 to +02:00 on Mar 31, so that day is an hour short.
  EXPECT_EQ(gaps[1], 23 * base::Hour) << "spring change on Mar 31";
  EXPECT_EQ(labels, (std::vector<std::string>{"Mar 30", "Mar 31", "Apr 1"}));

  // Half an hour past midnight on the day of the autumn change: the next midnight is already at
  // +01:00.
  Tick autumn = First(at("2024-10-27T00:30:00+02:00"), Day, berlin);
  EXPECT_EQ(autumn.At, at("2024-10-28T00:00:00+01:00"));
  Tick before = First(at("2024-10-26T12:00:00+02:00"), Day, berlin);
  EXPECT_EQ(before.At, at("2024-10-27T00:00:00+02:00"));
  // Oct 27 has 25 hours in Berlin, as the clock goes back by one.
  EXPECT_EQ(Next(before, Day).At - before.At, std::chrono::hours(25));

  // Short steps add elapsed time.
  Tick h = First(at("2024-03-31T00:30:00+01:00"), base::Hour, berlin);
  // The first tick is 01:00+01:00. Two elapsed hours later the wall clock reads 04:00, because
  // 02:00 to 03:00 does not exist that day.
  EXPECT_EQ(Next(Next(h, base::Hour), base::Hour).At, at("2024-03-31T04:00:00+02:00"));

  // After a skipped midnight the next tick is the following midnight again.
  Location santiago = zone("America/Santiago");
  // This tick stands at 01:00, so the next one is only 23 hours away.
  Tick s = First(at("2024-09-07T12:00:00-04:00"), Day, santiago);
  EXPECT_EQ(Next(s, Day).At, at("2024-09-09T00:00:00-03:00"));
}

TEST(AppendLabel, Forms) {
  Location kolkata = zone("Asia/Kolkata");
  struct {
    const char* t;
    base::Duration step;
    const char* want;
  } cases[] = {
      {"2024-03-07T00:00:00+05:30", base::Hour, "Mar 7"},
      {"2024-03-07T00:30:00+05:30", 30 * base::Minute, "00:30"},
      {"2024-03-07T09:05:30+05:30", 5 * base::Second, "09:05:30"},
      {"2024-03-07T00:00:00+05:30", 5 * base::Second, "00:00:00"},
      {"2024-12-25T13:00:00+05:30", 7 * Day, "Dec 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(label({at(c.t), kolkata}, c.step), c.want) << c.t;

  std::string buf;
  // Room for both labels, so that growth of the buffer cannot count as an allocation.
  buf.reserve(32);
  Tick t{at("2024-03-07T09:05:30+05:30"), kolkata};
  AppendLabel(buf, t, base::Second);  // warm the zone
  buf.clear();
  // Created after the first call, so that only the two appends below are counted.
  base::AllocCounter allocs;
  AppendLabel(buf, t, base::Second);
  AppendLabel(buf, t, Day);
  // The count is checked only where counting is supported; the text is checked either way.
  if (base::AllocCounter::Supported()) {
    EXPECT_EQ(allocs.Count(), 0u);
  }
  EXPECT_EQ(buf, "09:05:30Mar 7");
}

// The zones move the date as well as the time: 23:30 UTC on Dec 31 is already 2027 in Berlin. The
// 1677 case lies close to the earliest instant 64-bit nanoseconds can hold and has a negative
// count, so days must be floored, not truncated.
TEST(AppendClock, InTheZone) {
  struct {
    const char* at;
    const char* zone;
    const char* clock;
    const char* dayClock;
    const char* dateTime;
  } cases[] = {
      {"2026-09-30T23:59:59Z", "UTC", "23:59", "Sep 30 23:59", "2026-09-30 23:59:59"},
      {"2026-03-07T09:05:07Z", "UTC", "09:05", "Mar 7 09:05", "2026-03-07 09:05:07"},
      {"2026-12-31T23:30:00Z", "Europe/Berlin", "00:30", "Jan 1 00:30", "2027-01-01 00:30:00"},
      {"2026-03-07T20:00:05Z", "Asia/Kolkata", "01:30", "Mar 8 01:30", "2026-03-08 01:30:05"},
      {"1677-09-22T00:00:00Z", "UTC", "00:00", "Sep 22 00:00", "1677-09-22 00:00:00"},
  };
  for (const auto& c : cases) {
    // b starts with text in it to show that the functions append and do not overwrite.
    std::string a, b = "x", d;
    EXPECT_EQ(AppendClock(a, at(c.at), zone(c.zone)), c.clock) << c.at;
    EXPECT_EQ(AppendDayClock(b, at(c.at), zone(c.zone)), std::string("x") + c.dayClock) << c.at;
    EXPECT_EQ(AppendDateTime(d, at(c.at), zone(c.zone)), c.dateTime) << c.at;
  }
}

TEST(Local, FollowsTZ) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old only tells
  // whether TZ was set. The variable belongs to the whole process, so it is put back at the end.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  std::string s;
  EXPECT_EQ(AppendClock(s, at("2026-01-01T00:00:00Z"), Local()), "09:00");
  setenv("TZ", ":Europe/Berlin", 1);
  s.clear();
  EXPECT_EQ(AppendClock(s, at("2026-01-01T00:00:00Z"), Local()), "01:00");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
}

TEST(LoadLocation, UnknownZone) {
  auto l = LoadLocation("Mars/Olympus");
  ASSERT_FALSE(l.has_value());
  // Only the prefix is compared, as the rest is the zone library's own exception text.
  EXPECT_TRUE(l.error().Text().starts_with("time zone \"Mars/Olympus\": ")) << l.error().Text();
}

}  // namespace
}  // namespace vantrel::timeaxis
