/*
 * Checks the measure list from its parts up to a whole collector: companion names, the ranks of
 * units, counting over a small stored world, merging, ordering and the default choice. The
 * collector tests compare the result of finish as text lines, so one expected list covers order,
 * companion and count together.
 */
#include "internal/lens/treemap/measure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/lens/treemap/fixture.h"
#include "sdk/model/store.h"

namespace vantrel::treemap {
namespace {

TEST(UsedNames, ReplaceTheCapacityWordWhereItStands) {
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"fs_size", {"fs_used"}},
      {"memory.limit", {"memory.used"}},
      // The word, not the first occurrence of its text.
      {"resize_size", {"resize_used"}},
      {"size_total", {"used_total", "size_used"}},
      {"disk_used", {}},
      {"capacity", {"used"}},
      {"sizes", {}},
      {"a__quota.", {"a__used."}},
      {"", {}},
  };
  // The name is printed on failure, since the cases share one line.
  for (const Case& c : cases) EXPECT_EQ(usedNames(c.name), c.want) << c.name;
}

// Extra is not part of the text, so tests that care about it check it separately.
std::vector<std::string> names(const std::vector<Measure>& ms) {
  std::vector<std::string> out;
  for (const Measure& m : ms) {
    out.push_back(m.Name + "|" + m.Unit.str() + "|" + (m.Metric ? "metric" : "attr") + "|" + m.Used + "|" +
                  std::to_string(m.N));
  }
  return out;
}

// Hosts a and b both carry disk_total and disk_used in bytes, so each measure covers 2 and the
// name breaks the tie. Host c's disk_total in count is a measure of its own with N 1, and it gets
// no companion because disk_used exists only in bytes.
TEST(Collector, AttributesOfAWorld) {
  auto st = model::NewStore();
  auto b = [](double v) { return model::Number(v).In("bytes"); };
  auto [w, err] = st->Apply(model::ChangeSet{.Upserts = {
      fixtureEntity("p/host/a", {{"disk_total", b(100)}, {"disk_used", b(40)}, {"temp", model::Number(50).In("celsius")},
                        {"name", model::String("x")}, {"cores", model::Number(4)}}),
      fixtureEntity("p/host/b", {{"disk_total", b(200)}, {"disk_used", b(10)}, {"temp", model::Number(40).In("celsius")}}),
      fixtureEntity("p/host/c", {{"disk_total", model::Number(7).In("count")}}),
  }});
  // Stops the test on an error, before w is dereferenced.
  ASSERT_FALSE(err);
  collector c;
  c.attributes(*w);
  // Units that do not add up (celsius, none) never make a measure; the
  // count unit comes after bytes at equal N.
  EXPECT_EQ(names(c.finish()), (std::vector<std::string>{
                                   "disk_total|bytes|attr|disk_used|2",
                                   "disk_used|bytes|attr||2",
                                   "disk_total|count|attr||1",
                               }));
}

// The two z additions merge to 4 + 1 = 5, while a in bytes stays two entries because one is a
// metric. Among the four measures with N 3, bytes (rank 0) precedes count (rank 2), then a
// precedes b, then the attribute precedes the metric.
TEST(Collector, OrderAndMerging) {
  collector c;
  c.add({.Name = "b", .Unit = "count"}, 3);
  c.add({.Name = "b", .Unit = "bytes", .Metric = true, .Extra = true}, 3);
  c.add({.Name = "a", .Unit = "bytes", .Metric = true, .Extra = true}, 3);
  c.add({.Name = "a", .Unit = "bytes"}, 3);
  c.add({.Name = "z", .Unit = "seconds", .Extra = true}, 4);
  c.add({.Name = "z", .Unit = "seconds", .Extra = false}, 1);
  c.add({.Name = "q", .Unit = "watts", .Extra = true}, 9);
  std::vector<Measure> got = c.finish();
  EXPECT_EQ(names(got), (std::vector<std::string>{
                            "q|watts|attr||9",
                            "z|seconds|attr||5",
                            "a|bytes|attr||3",
                            "a|bytes|metric||3",
                            "b|bytes|metric||3",
                            "b|count|attr||3",
                        }));
  EXPECT_FALSE(got[1].Extra);  // one addition was not extra
  EXPECT_TRUE(got[0].Extra);
  // q leads the list with 9 but is extra, so the default moves on to z.
  EXPECT_EQ(Default(got).Name, "z");
  EXPECT_TRUE(got[1].same(Measure{.Name = "z", .Unit = "seconds", .Used = "x", .N = 1}));
  // These two agree in name and unit and differ in source.
  EXPECT_FALSE(got[2].same(got[3]));
}

TEST(Default, FirstNotExtraElseFirstElseNone) {
  EXPECT_EQ(Default({}).Name, "");
  EXPECT_EQ(Default({{.Name = "a", .Extra = true}, {.Name = "b", .Extra = true}}).Name, "a");
  EXPECT_EQ(Default({{.Name = "a", .Extra = true}, {.Name = "b"}}).Name, "b");
}

// Pins both ends of the list and one rank between, so an inserted or moved unit shows up here.
TEST(UnitRank, AdditiveUnitsInOrder) {
  EXPECT_EQ(unitRank("bytes"), 0);
  EXPECT_EQ(unitRank("count"), 2);
  EXPECT_EQ(unitRank("seconds"), 8);
  EXPECT_EQ(unitRank("celsius"), -1);
  EXPECT_EQ(unitRank(""), -1);
}

}  // namespace
}  // namespace vantrel::treemap
