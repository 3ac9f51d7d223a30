/*
 * Pins down the record scales, the validation messages, content equality, edge key order and the
 * empty change set. Validation runs from one table that pairs a finished check with its exact
 * text, so rewording a message in the checks means changing its row here. The other tests build
 * small records, alter one thing at a time and compare again.
 */
#include "sdk/model/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"

namespace vantrel::model {
namespace {

TEST(Record, Scales) {
  EXPECT_TRUE(Worse(StatusLevel::Crit, StatusLevel::Warn));
  EXPECT_FALSE(Worse(StatusLevel::Warn, StatusLevel::Warn));
  // Unknown has the lowest value, so it is worse than no level, itself included.
  for (int l = 0; l <= 4; l++) EXPECT_FALSE(Worse(StatusLevel::Unknown, static_cast<StatusLevel>(l)));
  EXPECT_EQ(String(StatusLevel::Crit), "crit");
  // The enum has a fixed uint8_t base, so casting 7 to it is well defined though no enumerator has
  // that value.
  EXPECT_EQ(String(static_cast<StatusLevel>(7)), "status(7)");
  EXPECT_EQ(String(Severity::Critical), "critical");
  EXPECT_EQ(String(static_cast<Severity>(9)), "severity(9)");
  EXPECT_EQ(String(TrafficUnit::None), "");
  EXPECT_EQ(String(TrafficUnit::Messages), "messages");
  EXPECT_EQ(String(static_cast<TrafficUnit>(5)), "unit(5)");
  // Formatting goes through the FormatArg overloads, which give names rather than numbers for both
  // verbs.
  EXPECT_EQ(base::Sprintf("%s/%v", StatusLevel::Down, Severity::Warn), "down/warn");

  EXPECT_EQ(*ParseTrafficUnit("bytes"), TrafficUnit::Bytes);
  // Matching is case-sensitive, and None can't be asked for by name.
  for (const char* bad : {"", "Bytes", "none"}) {
    auto u = ParseTrafficUnit(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(),
              base::Sprintf("unknown traffic unit %q (want one of [\"requests\" \"bytes\" \"messages\"])", bad));
  }
}

// Covers limits as well as plain failures: 90, 180 is still on Earth while 90.5, 0 is not, and a
// rate of 0 with a unit is fine. The row with three bad fields checks that an edge reports them
// together, one per line, in the order ref, relation, traffic.
TEST(Record, Validation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string units = R"(["requests" "bytes" "messages"])";
  // Takes the parts separately so that a row can make kind or source disagree with the ref. The
  // default place is valid.
  auto entity = [](const char* ref, const char* kind, const char* src, Place p = {}) {
    Entity e;
    e.Ref = ref;
    e.Kind = kind;
    e.Source = src;
    e.Place = p;
    return e;
  };
  // The default traffic is the zero value, which passes, so a row that gives none tests the refs
  // and the relation.
  auto edge = [](const char* from, const char* to, const char* rel, Traffic t = {}) {
    Edge e;
    e.From = from;
    e.To = to;
    e.Rel = rel;
    e.Traffic = t;
    return e;
  };
  // The checks run while the table is being built; err already holds the result when the loop
  // starts.
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"zero place", Place{}.Validate(), ""},
      {"unknown with lat", Place{1, 0, false}.Validate(), "invalid place: 1, 0 is not marked known"},
      {"known edge", Place{90, 180, true}.Validate(), ""},
      {"south west", Place{-90, -180, true, PlaceSource::Membership}.Validate(), ""},
      {"off earth", Place{90.5, 0, true}.Validate(), "invalid place: 90.5, 0 is not on Earth"},
      {"nan", Place{std::nanf(""), 0, true}.Validate(), "invalid place: NaN, 0 is not on Earth"},
      {"bad source", Place{1, 2, true, static_cast<PlaceSource>(3)}.Validate(), "invalid place: unknown source 3"},
      {"entity ok", entity("prom/host/a", "host", "prom").Validate(), ""},
      {"entity source", entity("prom/host/a", "host", "other").Validate(),
       R"(invalid entity prom/host/a: source "other" differs from ref)"},
      {"entity kind", entity("prom/host/a", "pod", "prom").Validate(),
       R"(invalid entity prom/host/a: kind "pod" differs from ref)"},
      {"entity place", entity("prom/host/a", "host", "prom", Place{0, 200, true}).Validate(),
       "entity prom/host/a: invalid place: 0, 200 is not on Earth"},
      {"entity ref", entity("prom/host", "host", "prom").Validate(),
       R"(invalid entity ref "prom/host": want 3 segments)"},
      {"traffic zero", Traffic{}.Validate(), ""},
      {"traffic bytes zero", Traffic{0, TrafficUnit::Bytes}.Validate(), ""},
      {"traffic no unit", Traffic{5, TrafficUnit::None}.Validate(),
       "invalid traffic: unit  (want one of " + units + ")"},
      {"traffic unit 9", Traffic{1, static_cast<TrafficUnit>(9)}.Validate(),
       "invalid traffic: unit unit(9) (want one of " + units + ")"},
      {"traffic negative", Traffic{-1, TrafficUnit::Bytes}.Validate(), "invalid traffic: rate -1 is not a rate"},
      {"traffic nan", Traffic{nan, TrafficUnit::Bytes}.Validate(), "invalid traffic: rate NaN is not a rate"},
      {"traffic inf", Traffic{inf, TrafficUnit::Requests}.Validate(), "invalid traffic: rate +Inf is not a rate"},
      {"edge ok", edge("a/host/1", "a/host/2", "runs_on").Validate(), ""},
      {"edge self", edge("a/host/1", "a/host/1", "runs_on").Validate(),
       "invalid edge: a/host/1 relates to itself"},
      {"edge three", edge("bad", "a/host/2", "", Traffic{-1, TrafficUnit::Bytes}).Validate(),
       "invalid entity ref \"bad\": want 3 segments\n"
       "invalid vocabulary term: relation \"\" (want lowercase letters, digits, '-', '_')\n"
       "invalid traffic: rate -1 is not a rate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want) << c.name;
    // rfind from position 0 is a prefix test. It picks the rows where the place check failed
    // directly; the entity row with a bad place begins with "entity" and is covered after the
    // loop.
    if (!c.want.empty() && c.want.rfind("invalid place", 0) == 0) {
      EXPECT_TRUE(base::Is(c.err, ErrInvalidRecord));
    }
  }
  // The place error is wrapped a second time by the entity check, and ErrInvalidRecord must still
  // be found through both layers.
  EXPECT_TRUE(base::Is(entity("prom/host/a", "host", "prom", Place{0, 200, true}).Validate(), ErrInvalidRecord));
}

TEST(Record, Equality) {
  Entity a;
  a.Ref = "p/host/a";
  a.Kind = "host";
  a.Source = "p";
  a.Tags = {"x", "y"};
  a.Attrs["cpu"] = Number(1);
  Entity b = a;
  EXPECT_TRUE(entityEqual(a, b));
  // Same tags in another order: the list is compared as a sequence, not as a set.
  b.Tags = {"y", "x"};
  EXPECT_FALSE(entityEqual(a, b));
  b = a;
  // A newer Seen alone makes a record different.
  b.Seen = TimePoint(std::chrono::seconds(1));
  EXPECT_FALSE(entityEqual(a, b));
  b = a;
  // Both sides get NaN, so the inequality comes from NaN itself and not from differing contents.
  b.Attrs["cpu"] = Number(std::nan(""));
  a.Attrs["cpu"] = Number(std::nan(""));
  EXPECT_FALSE(entityEqual(a, b));
  EXPECT_FALSE(entityEqual(a, a));  // a NaN attribute never equals itself

  Edge e{.From = "p/host/a", .To = "p/host/b", .Rel = "runs_on", .Weight = 1};
  Edge f = e;
  EXPECT_TRUE(edgeEqual(e, f));
  // Traffic counts towards equality although it is no part of the edge's key.
  f.Traffic = {1, TrafficUnit::Bytes};
  EXPECT_FALSE(edgeEqual(e, f));
  EXPECT_EQ(e.Key(), (EdgeKey{"p/host/a", "p/host/b", "runs_on"}));
}

// The cases cover a tie, then Rel deciding when both ends tie, then To deciding when From ties.
TEST(Record, CompareEdgeKey) {
  EdgeKey a{"p/h/1", "p/h/2", "a"};
  EXPECT_EQ(compareEdgeKey(a, a), 0);
  EXPECT_EQ(compareEdgeKey(a, EdgeKey{"p/h/1", "p/h/2", "b"}), -1);
  EXPECT_EQ(compareEdgeKey(EdgeKey{"p/h/1", "p/h/3", "a"}, a), 1);
  // Order is by bytes, not by number: "p/h/10" comes before "p/h/2" because '1' is below '2'. From
  // settles it, though To alone would say the opposite.
  EXPECT_EQ(compareEdgeKey(EdgeKey{"p/h/10", "p/h/2", "a"}, EdgeKey{"p/h/2", "p/h/1", "a"}), -1);
  // A text that is a prefix of another sorts first, so "ab" comes after "a".
  EXPECT_EQ(compareEdgeKey(EdgeKey{"p/h/1", "p/h/2", "ab"}, EdgeKey{"p/h/1", "p/h/2", "a"}), 1);
}

TEST(Record, ChangeSetEmpty) {
  ChangeSet cs;
  EXPECT_TRUE(cs.Empty());
  // One event is enough, even with no entity or edge touched.
  cs.Events.push_back(Event{.ID = "1"});
  EXPECT_FALSE(cs.Empty());
}

}  // namespace
}  // namespace vantrel::model
