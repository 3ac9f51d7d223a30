// Reading values, series points and events from a result.
#include <gtest/gtest.h>

#include "modules/sql/query.h"
#include "modules/sql/value.h"

namespace vantrel::sql {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z

// Walks the branches of timeOf. The wanted values are nanoseconds since 1970, while plain numbers
// in the cells count as seconds.
TEST(Values, Times) {
  struct tc {
    value v;
    std::optional<int64_t> want;
  };
  // 36000 is ten hours in seconds. The case at +02:00 wants 28800, as 10:00 there is 08:00 UTC. A
  // "T" form without a zone is refused, while the same time with a space is read as UTC. Time(42)
  // is already in nanoseconds and comes back unchanged.
  const tc cases[] = {
      {value::Text("2024-05-01 10:00:00"), (kMay1 + 36000) * kSec},
      {value::Text("2024-05-01"), kMay1 * kSec},
      {value::Text("2024-05-01T10:00:00"), std::nullopt},
      {value::Text("2024-05-01T10:00:00.5+02:00"), (kMay1 + 28800) * kSec + kSec / 2},
      {value::Text("2024-05-01 10:00:00Z"), (kMay1 + 36000) * kSec},
      {value::Text("2024-05-01 10:00:00.25"), (kMay1 + 36000) * kSec + kSec / 4},
      {value::Bytes("2024-05-01"), kMay1 * kSec},
      {value::Int(kMay1), kMay1 * kSec},
      {value::Real(1.5), kSec + kSec / 2},
      {value::Text("1714521600"), kMay1 * kSec},
      {value::Time(42), 42},
      {value::Text("soon"), std::nullopt},
      {value{}, std::nullopt},
  };
  for (const tc& c : cases) EXPECT_EQ(timeOf(c.v), c.want) << text(c.v);
}

TEST(Values, NumbersTextsAndSeverities) {
  EXPECT_EQ(number(value::Text("12.5")), 12.5);
  EXPECT_EQ(number(value::Text("n/a")), std::nullopt);
  EXPECT_EQ(number(value::Bool(true)), 1.0);
  EXPECT_EQ(number(value{}), std::nullopt);
  // A time is not taken as a number, though it also holds an integer.
  EXPECT_EQ(number(value::Time(5)), std::nullopt);

  EXPECT_EQ(text(value::Real(1e6)), "1e+06");
  EXPECT_EQ(text(value::Real(0.5)), "0.5");
  EXPECT_EQ(text(value::Real(0.00001)), "1e-05");
  EXPECT_EQ(text(value::Int(-3)), "-3");
  EXPECT_EQ(text(value::Bool(false)), "false");
  // 120000000 ns is 0.12 s, and the trailing zeros of the fraction are dropped.
  EXPECT_EQ(text(value::Time(kMay1 * kSec + 120000000)), "2024-05-01T00:00:00.12Z");
  EXPECT_EQ(text(value{}), "");

  struct tc {
    const char* word;
    model::Severity want;
  };
  // Case is ignored but spaces are not, so " warn" matches no word and falls back to Info, as
  // "fatal" does.
  for (const tc& c : {tc{"WARNING", model::Severity::Warn}, tc{"fatal", model::Severity::Info},
                      tc{"Crit", model::Severity::Critical}, tc{"error", model::Severity::Error},
                      tc{"debug", model::Severity::Debug}, tc{" warn", model::Severity::Info}}) {
    EXPECT_EQ(severityOf(value::Text(c.word)), c.want) << c.word;
  }
  EXPECT_FALSE(valueOf(value{}).has_value());
  EXPECT_EQ(valueOf(value::Int(3))->Num(), 3);
}

TEST(Series, PointsFromRows) {
  seriesMap s;
  // "b.value" is added first, yet "a.count" comes out first, because points walks the metric names
  // in sorted order. The fields "V" and "n" differ in case from the columns "v" and "N".
  s.metrics["b.value"] = metricMap{"V", ""};
  s.metrics["a.count"] = metricMap{"n", "count"};
  // The second row's time has no zone and can't be read; the third row's "n/a" is no number.
  result r{{"t", "v", "N"},
           {{value::Text("2024-05-01 10:00:00"), value::Text("12.5"), value::Int(3)},
            {value::Text("2024-05-01T10:00:00"), value::Int(1), value::Int(4)},
            {value::Int(kMay1), value::Text("n/a"), value::Int(5)}}};

  // Without a time column only the first row counts, at the tick's time.
  auto p = points(s, r, 99);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].metric, "a.count");
  EXPECT_EQ((*p)[0].p, (data::Point{99, 3}));
  EXPECT_EQ((*p)[1].p, (data::Point{99, 12.5}));

  // With a time column all rows are read and 99 is no longer used. The second row gives nothing
  // and the third only "a.count", which leaves three points.
  s.time = "T";
  p = points(s, r, 99);
  ASSERT_TRUE(p.has_value());
  std::vector<std::pair<std::string, data::Point>> got;
  for (const point& x : *p) got.emplace_back(x.metric, x.p);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, data::Point>>{
                     {"a.count", {(kMay1 + 36000) * kSec, 3}},
                     {"a.count", {kMay1 * kSec, 5}},
                     {"b.value", {(kMay1 + 36000) * kSec, 12.5}},
                 }));

  // One missing field fails the call, even though the two metrics sorted before it could be read.
  s.metrics["c"] = metricMap{"missing", ""};
  p = points(s, r, 99);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "no column missing in the results (t, v, N)");
}

TEST(Events, FromRows) {
  eventMap m{.id = "", .time = "at", .message = "msg", .severity = "level"};
  // The second row is skipped for its unreadable time, so the event at index 1 comes from the
  // third row, with its null message and unknown severity.
  result r{{"at", "msg", "level", "host", "query", "gone"},
           {{value::Int(20), value::Text("disk full"), value::Text("WARNING"), value::Text("h1"), value::Int(7), value{}},
            {value::Text("later"), value::Text("no time"), value{}, value{}, value{}, value{}},
            {value::Int(10), value{}, value::Text("fatal"), value::Real(2.5), value{}, value{}}}};
  model::EntityRef ent = *model::NewEntityRef("db", "database", "shop");
  auto evs = events(m, model::ModuleID("db"), "alerts", ent, r);
  ASSERT_TRUE(evs.has_value());
  ASSERT_EQ(evs->size(), 2u);
  const model::Event& e = (*evs)[0];
  EXPECT_EQ(e.Kind, "query");
  EXPECT_EQ(e.Source.view(), "db");
  EXPECT_EQ(e.Entity, ent);
  EXPECT_EQ(e.At.time_since_epoch().count(), 20 * kSec);
  EXPECT_EQ(e.Severity, model::Severity::Warn);
  EXPECT_EQ(e.Message, "disk full");
  // Only "host" and "query" are left: time, message and severity have their own members, and the
  // null "gone" is not stored.
  EXPECT_EQ(e.Fields.size(), 2u);
  EXPECT_EQ(e.Fields.at("host").Str(), "h1");
  EXPECT_EQ(e.Fields.at("query").Str(), "alerts");
  EXPECT_EQ(e.ID, "alerts/" + hashID(20 * kSec, "disk full"));
  EXPECT_EQ((*evs)[1].Severity, model::Severity::Info);
  EXPECT_EQ((*evs)[1].Message, "");

  // FNV-1a 64 of the time in decimal nanoseconds, a zero byte and the message, in base 36.
  uint64_t h = 14695981039346656037ull;
  // Appending '\0' as a char keeps the zero byte in the string; inside a string literal it would
  // end the text there.
  for (char c : std::to_string(20 * kSec) + '\0' + "disk full") h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::string b36;
  for (uint64_t v = h; v; v /= 36) b36.insert(b36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
  EXPECT_EQ(hashID(20 * kSec, "disk full"), b36);
  // The minus sign of -5 is only hashed as a byte; the result is written as an unsigned number.
  EXPECT_EQ(hashID(-5, "").find('-'), std::string::npos);

  // With an ID column the cell's text replaces the hash, and that column no longer appears among
  // the fields.
  m.id = "Host";
  evs = events(m, model::ModuleID("db"), "alerts", ent, r);
  ASSERT_TRUE(evs.has_value());
  EXPECT_EQ((*evs)[0].ID, "alerts/h1");
  EXPECT_EQ((*evs)[1].ID, "alerts/2.5");
  EXPECT_FALSE((*evs)[0].Fields.contains("host"));

  // The time column still resolves, so the error is about the message column.
  m.message = "text";
  EXPECT_EQ(events(m, model::ModuleID("db"), "alerts", ent, r).error().Text(),
            "no column text in the results (at, msg, level, host, query, gone)");
}

}  // namespace
}  // namespace vantrel::sql
