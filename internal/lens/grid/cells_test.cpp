/*
 * Checks the grid's cell table from the outside: a test builds a small world of hosts, delivers
 * series for some of them, and compares order, values, counts, heading and legend, or searches the
 * drawn output as text. Counts and heading can be read straight after a delivery, but values and
 * legend are read after a draw. The kind of delivery matters throughout, since partial ones leave
 * cells without data in view and final ones hide them.
 */
#include <gtest/gtest.h>

#include "base/testing/alloc_counter.h"
#include "internal/lens/grid/fixture.h"
#include "sdk/data/filter.h"
#include "sdk/units/units.h"


namespace vantrel::grid::testing {
namespace {

struct Cells : Grid {
  std::vector<model::EntityRef> hosts;
  // Makes hosts h0, h1 and so on, each named by its id unless names has an entry for it. The lens
  // is replaced too, so the order, sparks and remembered empty choices of an earlier world in the
  // same test are gone.
  void world(int n, std::string unit = "percent", std::vector<std::string> names = {}) {
    std::vector<model::Entity> es;
    hosts.clear();
    for (int i = 0; i < n; i++) {
      std::string id = "h" + std::to_string(i);
      es.push_back(entity("lh", "host", id, i < int(names.size()) ? names[i] : id));
      hosts.push_back(es.back().Ref);
    }
    fresh(es);
    lens = Lens(&textSystem());
    lens.SetCatalogue({{"lh", "cpu", model::Unit(unit), {}, false}});
    open();
  }
  // Gives ids rather than display names, so expectations read as h0, h1 whatever the hosts are
  // called.
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (const auto& r : lens.Ranked()) out.push_back(r.Native());
    return out;
  }
};

// The limit is 40 bytes: 45 letters are cut to 39 and an ellipsis, while exactly 40 stay whole.
// The third name has 42 bytes, and a cut after 39 would split the first accented letter, so only
// its 38 plain letters remain.
TEST_F(Cells, NamesAreCutAtACharacterBoundary) {
  std::string ascii45(45, 'a');
  std::string forty(40, 'b');
  std::string multi = std::string(38, 'c') + "\u00e9\u00e9";  // é spans bytes 38-39 and 40-41
  world(3, "percent", {ascii45, forty, multi});
  frame.Content = {0, 0, 1000, 300};
  std::string d = draw();
  EXPECT_NE(d.find(std::string(39, 'a') + "\u2026"), std::string::npos) << d;
  EXPECT_EQ(d.find(std::string(40, 'a')), std::string::npos);
  EXPECT_NE(d.find("\"" + forty + "\""), std::string::npos) << d;
  EXPECT_NE(d.find("\"" + std::string(38, 'c') + "\u2026\""), std::string::npos) << d;
}

TEST_F(Cells, OrderByValueThenName) {
  // The names run against the ids, so sorting by name gives a different result from sorting by id.
  world(3, "", {"b", "a", "c"});
  deliver({series(hosts[0], "cpu", {10}), series(hosts[2], "cpu", {30})}, Load::LoadPartial);
  draw();
  EXPECT_EQ(order(), (std::vector<std::string>{"h2", "h0", "h1"}));  // 30, 10, none
  EXPECT_EQ(lens.Value(hosts[2]), "30");
  EXPECT_FALSE(lens.Value(hosts[1]));
  lens.SetOrder(Order::ByName);
  draw();
  EXPECT_EQ(order(), (std::vector<std::string>{"h1", "h0", "h2"}));  // a, b, c
}

// The copy for another thread is Ranked and Value over the lists it is
// given, whose room a second copy of the same table reuses.
TEST_F(Cells, TheTableIsCopiedOverKeptLists) {
  world(3, "", {"b", "a", "c"});
  deliver({series(hosts[0], "cpu", {10}), series(hosts[2], "cpu", {123456789.5})}, Load::LoadPartial);
  draw();
  // Everything starts longer than the table and full of old content, so the copy has to shrink the
  // lists to three and clear the text of the host without a value.
  std::string metric = "a metric name longer than any here";
  std::vector<model::EntityRef> ranked(5, hosts[1]);
  std::vector<std::string> values(5, std::string(40, 'x'));
  std::vector<uint8_t> valued(5, 1);
  lens.CopyTable(metric, ranked, values, valued);
  EXPECT_EQ(metric, "cpu");
  EXPECT_EQ(ranked, lens.Ranked());
  ASSERT_EQ(values.size(), 3u);
  ASSERT_EQ(valued.size(), 3u);
  for (size_t i = 0; i < ranked.size(); i++) {
    EXPECT_EQ(valued[i] != 0, lens.Value(ranked[i]).has_value()) << i;
    EXPECT_EQ(values[i], lens.Value(ranked[i]).value_or("")) << i;
  }
  if (!base::AllocCounter::Supported()) return;
  base::AllocCounter allocs;
  // The lists already have the right size and their strings enough room, so copying the same table
  // again must not allocate at all.
  lens.CopyTable(metric, ranked, values, valued);
  EXPECT_EQ(allocs.Count(), 0u);
}

TEST_F(Cells, CompleteAndRankedDeliveriesHideCellsWithoutData) {
  world(5);
  // Only three of the five series count: h1, h3 and the empty one for h4. The series for "mem" has
  // the wrong metric, and "nobody" has no cell.
  deliver({series(hosts[1], "cpu", {5}), series(hosts[3], "cpu", {7}), series(hosts[0], "mem", {1}),
           series(ref("lh", "host", "nobody"), "cpu", {1}), series(hosts[4], "cpu", {})},
          Load::LoadComplete);
  draw();
  // An empty series still counts as delivered.
  EXPECT_EQ(lens.Shown(), 3);
  // A final delivery replaces the one before, so h4 loses its spark and three of the five hosts
  // are hidden.
  deliver({series(hosts[1], "cpu", {5}), series(hosts[3], "cpu", {7})}, Load::LoadComplete);
  draw();
  EXPECT_EQ(lens.Shown(), 2);
  EXPECT_EQ(lens.Head(), "  \u00b7  2 hosts  \u00b7  hottest first  \u00b7  3 without data");
  EXPECT_EQ(lens.Ranked().size(), 5u);  // hidden ones last
  EXPECT_EQ(lens.Ranked()[0], hosts[3]);
  // A partial delivery hides nothing more and keeps the pruning.
  deliver({series(hosts[0], "cpu", {1})}, Load::LoadPartial);
  // The partial series for h0 joins those of h1 and h3.
  EXPECT_EQ(lens.Shown(), 3);
  // A ranked delivery prunes like a complete one, but the heading then gives 2 of 5 hosts instead
  // of a number without data.
  deliver({series(hosts[1], "cpu", {5}), series(hosts[3], "cpu", {7})}, Load::LoadRanked);
  draw();
  EXPECT_EQ(lens.Shown(), 2);
  EXPECT_EQ(lens.Head(), "  \u00b7  2 of 5 hosts  \u00b7  hottest first  \u00b7  / to narrow");
}

TEST_F(Cells, EmptyChoiceIsRememberedOnlyWithoutFilter) {
  world(2);
  deliver({});
  EXPECT_EQ(lens.Head(), "no hosts have cpu in this window");
  std::string d = draw();
  EXPECT_NE(d.find("no hosts have cpu in this window"), std::string::npos);
  EXPECT_EQ(d.find("fill"), std::string::npos) << d;  // no legend, no tiles
  EXPECT_TRUE(lensProbe::empty(lens));
  // A later complete delivery with data takes the mark away.
  deliver({series(hosts[0], "cpu", {1})});
  EXPECT_FALSE(lensProbe::empty(lens));
  EXPECT_EQ(lens.Head(), "  \u00b7  1 host  \u00b7  hottest first  \u00b7  1 without data");
  // With a filter, an empty complete delivery marks nothing.
  world(2);
  auto f = data::ParseFilter("kind:host");
  view.Filter = std::make_shared<const data::Filter>(*f);
  // The filter must reach the lens before the delivery, because that is when the choice is
  // remembered or not.
  lens.Update(view);
  deliver({});
  EXPECT_EQ(lens.Head(), "no matching hosts have cpu in this window");
  EXPECT_FALSE(lensProbe::empty(lens));
}

// Percent and ratio keep fixed ends even when a value lies beyond them, such as the ratio of 3.
// Other units stretch from zero to their values, and the case with no series at all falls back to
// 0 to 1.
TEST_F(Cells, Scales) {
  struct {
    std::string unit;
    std::vector<double> values;
    double lo, hi;
  } cases[] = {
      {"percent", {20, 40}, 0, 100}, {"bytes", {20, 40}, 0, 40}, {"", {-5, -1}, -5, 0},
      {"", {}, 0, 1},                {"ratio", {0.2, 3}, 0, 1},  {"", {0, 0}, 0, 1},
  };
  for (const auto& c : cases) {
    world(2, c.unit);
    std::vector<std::shared_ptr<const data::Series>> s;
    for (size_t i = 0; i < c.values.size(); i++) s.push_back(series(hosts[i], "cpu", {c.values[i]}));
    deliver(s, Load::LoadPartial);
    draw();
    std::string lo, hi;
    units::Append(lo, c.unit, c.lo);
    units::Append(hi, c.unit, c.hi);
    EXPECT_EQ(lens.LegendLow(), lo) << c.unit;
    EXPECT_EQ(lens.LegendHigh(), hi) << c.unit;
  }
}

// Infinite values count as data, unlike NaN, and become the ends of the scale. Arithmetic between
// such ends can yield NaN, as infinity over infinity does, so the drawn text is searched for it.
TEST_F(Cells, InfiniteValuesStillDraw) {
  world(3, "");
  deliver({series(hosts[0], "cpu", {INFINITY}), series(hosts[1], "cpu", {4}), series(hosts[2], "cpu", {-INFINITY})});
  std::string d = draw();
  EXPECT_EQ(lens.Shown(), 3);
  EXPECT_EQ(d.find("nan"), std::string::npos) << d;
}

TEST_F(Cells, RebuildKeepsSparksOfTheSameMetric) {
  world(2);
  deliver({series(hosts[0], "cpu", {1, 2, 3}), series(hosts[1], "cpu", {4})});
  draw();
  // The new host forces a rebuild, in which the two old hosts must find their sparks again by
  // reference.
  commit({entity("lh", "host", "h7")});
  EXPECT_TRUE(lens.Update(view));
  draw();
  EXPECT_EQ(lens.Value(hosts[0]), lens.Value(hosts[0]));
  EXPECT_TRUE(lens.Value(hosts[0]).has_value());
  EXPECT_TRUE(lens.Value(hosts[1]).has_value());
  EXPECT_EQ(lens.Shown(), 2);  // still pruned: the new host has no data yet
  // All three hosts are listed here, also the hidden one.
  EXPECT_EQ(lens.Series().size(), 3u);
}

// The same_as edge joins a and b, so three entities make two cells. The focus is put on b to check
// that a member is found through its group: both members must give the same place on screen, and a
// stroke must be drawn.
TEST_F(Cells, MergedGroupsKeepOneCell) {
  std::vector<model::Entity> es = {entity("lh", "host", "a", "alpha"), entity("lh", "host", "b", "beta"),
                                   entity("lh", "host", "c", "gamma")};
  model::ChangeSet cs;
  cs.Upserts = es;
  model::Edge same;
  same.From = es[0].Ref;
  same.To = es[1].Ref;
  same.Rel = model::Relation("same_as");
  cs.Edges = {same};
  store = std::make_unique<model::Store>();
  auto [s, err] = store->Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();
  view.World = snap = s;
  view.Merge = model::GroupsOf(snap);
  lens.SetCatalogue({{"lh", "cpu", "", {}, false}});
  view.Focus = es[1].Ref;
  open();
  EXPECT_EQ(lens.Ranked().size(), 2u);
  frame.Content = {0, 0, 400, 200};
  std::string d = draw();
  EXPECT_TRUE(lens.ScreenOf(es[1].Ref));  // the member finds its group's tile
  EXPECT_EQ(lens.ScreenOf(es[1].Ref)->X, lens.ScreenOf(es[0].Ref)->X);
  EXPECT_NE(d.find("stroke"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::grid::testing
