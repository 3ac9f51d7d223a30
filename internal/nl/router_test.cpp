// The phrase router's rules on a fixed clock, in UTC and in a zone with
// daylight saving time, with finders present and absent.
#include "internal/nl/router.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/timefmt.h"

namespace vantrel::nl {
namespace {

// EXPECT, since ASSERT cannot be used in a function that returns a value; a bad time is reported
// and the epoch stands in for it.
model::TimePoint at(std::string_view rfc3339) {
  auto ns = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(ns) << rfc3339;
  return model::TimePoint(std::chrono::nanoseconds(ns ? *ns : 0));
}

// One line for a whole result, so a case checks command, arguments and label together. The
// arguments appear in the order Args iterates: the treemap case expects by before kind although
// Route sets kind first.
std::string show(const std::optional<Routed>& r) {
  if (!r) return "none";
  std::string out = r->Command;
  for (const auto& [k, v] : r->Args) out += " " + k + "=" + v;
  return out + " | " + r->Label;
}

// The finder calls in the order they came, each with the text it was given. FindMeasure does not
// write to it.
struct asked {
  std::vector<std::string> log;
};

// The clock is copied into the router, but the log is held by pointer and has to outlive it. With
// entities false FindEntity stays empty, which is the absent finder of the tests below.
Router router(ClockTime clock, asked* a = nullptr, bool entities = true) {
  Router r;
  r.Clock = [clock] { return clock; };
  if (entities)
    r.FindEntity = [a](std::string_view t) -> std::optional<FoundEntity> {
      // Logged before the lookup, so a question that finds nothing is recorded as well.
      if (a) a->log.push_back("entity " + std::string(t));
      if (t == "web-1" || t == "db-1" || t == "prom") return FoundEntity{"m/host/" + std::string(t), std::string(t)};
      // The name differs from the text asked for, which shows that labels use the entity's own
      // name: "open the database" becomes "Open main in Detail".
      if (t == "database") return FoundEntity{"m/database/main", "main"};
      return std::nullopt;
    };
  r.FindPlace = [a](std::string_view t) -> std::optional<std::string> {
    if (a) a->log.push_back("place " + std::string(t));
    if (t == "frankfurt") return std::string("Frankfurt");
    return std::nullopt;
  };
  r.FindFlowSource = [a](std::string_view t) -> std::optional<std::string> {
    if (a) a->log.push_back("source " + std::string(t));
    // "prom" is also an entity above, so the command tells which of the two finders was asked
    // first.
    if (t == "prom") return std::string("prom/requests");
    return std::nullopt;
  };
  r.FindMeasure = [](std::string_view t) -> std::optional<std::string> {
    // The measure found, not the word typed, must reach both the argument and the label.
    if (t == "memory") return std::string("mem_bytes");
    return std::nullopt;
  };
  return r;
}

// Many cases sit at the edge of a rule. "last 99999999999999 weeks" has a count that fits in 64
// bits, but its nanoseconds do not. "cpu = 80" uses an operator the pattern lacks. "explain the
// disk" fails because the match covers the whole text, and "treemap by colour" because the measure
// is unknown.
TEST(Router, RulesInTheirOrder) {
  const ClockTime eight{at("2026-06-01T08:00:00Z"), {}};
  // Half a minute past, to show the rounding: "since 8:00" is 30 seconds and gives none, "since
  // 7:59" is 90 seconds and gives 1m.
  const ClockTime late{at("2026-06-01T08:00:30Z"), {}};
  struct tc {
    std::string text;
    ClockTime clock;
    std::string want;
  } cases[] = {
      {"Last  2   HOURS", eight, "time.last span=2h | Show the last 2h"},
      {"past 90m", eight, "time.last span=1h30m | Show the last 1h30m"},
      {"last 25 hours", eight, "time.last span=1d1h | Show the last 1d1h"},
      {"last week", eight, "time.last span=7d | Show the last 7d"},
      {"last 0 days", eight, "none"},
      {"last 99999999999999 weeks", eight, "none"},
      {"last tuesday", eight, "none"},
      {"since 9:05", eight, "time.last span=22h55m | Show the last 22h55m"},
      {"since 24:00", eight, "none"},
      {"since 7:60", eight, "none"},
      {"since 8:00", late, "none"},
      {"since 7:59", late, "time.last span=1m | Show the last 1m"},
      {"cpu.utilisation >= 80", eight, "filter.set text=cpu.utilisation>=80 | Show where cpu.utilisation >= 80"},
      {"load<-1.5", eight, "filter.set text=load<-1.5 | Show where load < -1.5"},
      {"cpu = 80", eight, "none"},
      {"processes", eight, "filter.set text=kind:process | Show only processes"},
      {"alerts", eight, "filter.set text=kind:alert | Show only alerts"},
      {"Hosts", eight, "filter.set text=kind:host | Show only hosts"},
      {"people", eight, "none"},
      {"explain that", eight, "nl.explain | Explain the focus, selection or view"},
      {"explain", eight, "nl.explain | Explain the focus, selection or view"},
      {"explain the disk", eight, "none"},
      {"open the database", eight, "view.open ref=m/database/main | Open main in Detail"},
      {"focus on web-1", eight, "view.focus ref=m/host/web-1 | Focus web-1"},
      {"go to nowhere", eight, "none"},
      {"show the treemap", eight, "treemap.show | Show Treemap"},
      {"treemap of hosts by memory", eight, "treemap.show by=mem_bytes kind=host | Show hosts in Treemap by mem_bytes"},
      {"treemap of stuff", eight, "none"},
      {"treemap by colour", eight, "none"},
      {"traffic from prom", eight, "flow.choose choice=prom/requests | Show Flow from prom"},
      {"flows of web-1", eight, "flow.show ref=m/host/web-1 | Show Flow around web-1"},
      {"traffic by db-1", eight, "none"},
      {"compare with yesterday", eight, "compare.before ago=1d | Compare the focus with yesterday"},
      {"compare it to 3d ago", eight, "compare.before ago=3d | Compare the focus with 3d ago"},
      {"compare with before", eight, "compare.before | Compare the focus with the window before"},
      {"compare with 0s ago", eight, "none"},
      {"compare web-1 with db-1", eight, "compare.entities a=m/host/web-1 b=m/host/db-1 | Compare web-1 with db-1"},
      {"where is frankfurt?", eight, "geo.show place=Frankfurt | Show Frankfurt on the map"},
      {"show me web-1 on the map", eight, "geo.show ref=m/host/web-1 | Show web-1 on the map"},
      {"what is wrong", eight, "none"},
      {"   ", eight, "none"},
  };
  for (const tc& c : cases) EXPECT_EQ(show(router(c.clock).Route(c.text)), c.want) << c.text;
  EXPECT_EQ(show(router(eight).Route(std::string(kMaxRouted + 1, 'x'))), "none");
}

TEST(Router, FindersAreAskedInOrderAndAbsentOnesFitNothing) {
  const ClockTime eight{at("2026-06-01T08:00:00Z"), {}};
  asked a;
  EXPECT_EQ(show(router(eight, &a).Route("where is berlin?")), "none");
  // The place is asked before the entity, and each just once: no other map pattern is tried after
  // the one that matched. The question mark is not part of the name.
  EXPECT_EQ(a.log, (std::vector<std::string>{"place berlin", "entity berlin"}));
  // The same log serves the next question, so the earlier entries have to go.
  a.log.clear();
  EXPECT_EQ(show(router(eight, &a).Route("traffic from prom")), "flow.choose choice=prom/requests | Show Flow from prom");
  EXPECT_EQ(a.log, (std::vector<std::string>{"source prom"})) << "the source before an entity of that name";

  Router blind = router(eight, nullptr, false);
  // Each of these needs an entity. The place finder is still there for "where is web-1" but does
  // not know the name, and "of" does not ask for a flow source.
  for (const char* text : {"focus web-1", "compare a with b", "traffic of web-1", "where is web-1"})
    EXPECT_EQ(show(blind.Route(text)), "none") << text;
  // Spans, comparisons and explain use no finder, so they still fit.
  EXPECT_EQ(show(blind.Route("last 6h")), "time.last span=6h | Show the last 6h");
  EXPECT_EQ(show(blind.Route("cores > 8")), "filter.set text=cores>8 | Show where cores > 8");
  EXPECT_EQ(show(blind.Route("explain it")), "nl.explain | Explain the focus, selection or view");
}

TEST(Router, SinceReadsTheWallClockOfTheZone) {
  auto berlin = timeaxis::LoadLocation("Europe/Berlin");
  // Stops the test here, because the loop below dereferences the zone.
  ASSERT_TRUE(berlin) << berlin.error().Text();
  // The clock is given in UTC and the phrase is read in Berlin. In the first row 06:00Z is 08:00
  // there, so 9:05 has not come yet and means the day before. In the other two 2:30 has already
  // passed on the same day, so the day of the clock change itself is converted.
  struct tc {
    std::string clock, text, want;
  } cases[] = {
      // 08:00 summer time: 09:05 of the day before.
      {"2026-06-01T06:00:00Z", "since 9:05", "time.last span=22h55m | Show the last 22h55m"},
      // 02:30 does not exist on 29 March: the gap ends at 03:00 (01:00Z).
      {"2026-03-29T03:00:00Z", "since 2:30", "time.last span=2h | Show the last 2h"},
      // 02:30 comes twice on 25 October: the earlier (00:30Z).
      {"2026-10-25T03:00:00Z", "since 2:30", "time.last span=2h30m | Show the last 2h30m"},
  };
  for (const tc& c : cases)
    EXPECT_EQ(show(router(ClockTime{at(c.clock), *berlin}).Route(c.text)), c.want) << c.clock;
}

}  // namespace
}  // namespace vantrel::nl
