/*
 * Checks the comparison code at two levels. The plain functions that build pairs, statistics, rows
 * and window texts get hand-made values, while a Lens is driven through SetPair, SetSeries, Open,
 * Step and Draw as a caller would drive it. Grouped and Lensed commit their entities in their
 * constructors, so each test starts with a filled store. Rects and content height come from a
 * Draw, so tests that aim a pointer draw first. Times are fixed nanosecond counts, which keeps
 * results independent of the clock.
 */
#include <gtest/gtest.h>

#include "base/testing/alloc_counter.h"
#include "internal/lens/compare/fixture.h"
#include "sdk/model/groups.h"

namespace vantrel::compare::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Passed as the current time, so a live hour resolves to 11:00 to 12:00.
timewin::Time noon() { return timewin::Time(std::chrono::nanoseconds(kNoon)); }
// A window is given by its end and length: fixedAt(kNoon, base::Hour) is 11:00 to 12:00, the same
// hour a live window covers at noon().
timewin::Window fixedAt(int64_t end, base::Duration span) { return {at(end), span, false}; }

// ---- pairs ----

TEST(Pairs, Windows) {
  model::EntityRef h = ref("host", "a");
  model::Groups none;
  // The two windows must abut: A gets 11:00 to 12:00, and B the hour that ends where A starts,
  // 10:00 to 11:00.
  auto before = Before(h, timewin::Live(base::Hour), none, noon());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->A.Window.From, at(kNoon - 3600 * kSec));
  EXPECT_EQ(before->A.Window.To, at(kNoon));
  EXPECT_EQ(before->B.Window.From, at(kNoon - 7200 * kSec));
  EXPECT_EQ(before->B.Window.To, at(kNoon - 3600 * kSec));
  EXPECT_EQ(before->A.Ref, h);
  EXPECT_EQ(before->B.Ref, h);

  struct {
    const char* name;
    timewin::Window other;
    // An empty error means that the pair must be made.
    base::Error want;
  } cases[] = {
      {"same span, other end", fixedAt(kNoon - 86400 * kSec, base::Hour), {}},
      {"same span, same end", fixedAt(kNoon, base::Hour), ErrSameEntity},
      {"other span", fixedAt(kNoon - 86400 * kSec, 2 * base::Hour), ErrLengths},
  };
  for (const auto& c : cases) {
    // The live hour ends at noon. A fixed hour ending 86400 s earlier gives a valid pair, one
    // ending at noon is the same entity over the same window, and a two-hour span fails on length.
    auto p = Windows(h, timewin::Live(base::Hour), none, c.other, noon());
    if (!c.want) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->B.Window.To, at(kNoon - 86400 * kSec)) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(base::Is(p.error(), c.want)) << c.name << ": " << p.error().Text();
    }
  }
}

// World with one merge group: a same_as edge joins a and b, while c stands alone. Only b is in
// trouble, so a group status of crit can have come from b alone.
struct Grouped : Compare {
  model::EntityRef a = ref("host", "a"), b = ref("host", "b"), c = ref("host", "c");
  Grouped() {
    model::ChangeSet cs;
    cs.Upserts = {entity("host", "a", "alpha"), entity("host", "b", "beta"), entity("host", "c", "gamma")};
    // Index 1 is b. The status has to be set before commit moves the change set away.
    cs.Upserts[1].Status = {model::StatusLevel::Crit, "disk full"};
    cs.Edges = {sameAs(a, b)};
    commit(std::move(cs));
  }
};

TEST_F(Grouped, SameEntityUnderMergeGroups) {
  // A default Groups joins nothing, so with apart the refs a and b count as two entities although
  // the store holds their edge.
  model::Groups merged = model::GroupsOf(snap), apart;
  struct {
    const char* name;
    model::EntityRef x, y;
    const model::Groups* g;
    bool ok;
  } cases[] = {
      {"one ref twice", c, c, &apart, false},
      {"two members merged", a, b, &merged, false},
      {"two members apart", a, b, &apart, true},
      {"two entities merged", a, c, &merged, true},
  };
  for (const auto& k : cases) {
    // One live window is resolved once for both sides, so on success the window keys must agree
    // and only the entities differ.
    auto p = Entities(k.x, k.y, timewin::Live(base::Hour), noon(), *k.g);
    EXPECT_EQ(bool(p), k.ok) << k.name;
    if (!p) EXPECT_TRUE(base::Is(p.error(), ErrSameEntity)) << k.name;
    else EXPECT_EQ(p->A.Window.key(), p->B.Window.key()) << k.name;
  }
}

// ---- statistics and rows ----

TEST(Rows, StatisticsCountTheWindowOnly) {
  model::EntityRef h = ref("host", "a");
  const int64_t from = kNoon - 3600 * kSec, to = kNoon;
  double nan = std::numeric_limits<double>::quiet_NaN();
  // The window is half open and NaN is skipped. The 100 just before from and the 50 exactly at to
  // fall outside, which leaves 2 and 4: count 2, mean 3, latest 4.
  Stats st = statsOf(series(h, "m", "", {{from - 1, 100}, {from, 2}, {from + 5, nan}, {to - 1, 4}, {to, 50}}),
                     {at(from), at(to)});
  EXPECT_EQ(st.N, 2);
  EXPECT_EQ(st.Mean, 3);
  EXPECT_EQ(st.Latest, 4);
  EXPECT_EQ(st.Lo, 2);
  EXPECT_EQ(st.Hi, 4);

  // A point exactly at to is already outside, so nothing is counted. The values are then NaN
  // rather than 0, and need isnan because NaN equals nothing, itself included.
  Stats none = statsOf(series(h, "m", "", {{to, 1}, {to + 1, 2}}), {at(from), at(to)});
  EXPECT_EQ(none.N, 0);
  EXPECT_TRUE(std::isnan(none.Latest) && std::isnan(none.Mean) && std::isnan(none.Lo) && std::isnan(none.Hi));
}

TEST(Rows, OrderAndSharing) {
  model::EntityRef a = ref("host", "a"), b = ref("host", "b");
  const int64_t from = kNoon - 3600 * kSec, to = kNoon;
  Pair p = pairOf(a, b, from, to);
  // Despite its name, "shared" exists on A alone. Inputs are deliberately unsorted, so the order
  // of the rows has to come from Rows.
  std::vector<SeriesPtr> sa = {series(a, "b.only.a", "", {{from, 1}}), series(a, "shared", "", {{from, 1}}),
                               series(a, "Z", "", {{from, -3}}), series(a, "a", "", {{from, 1}}),
                               series(a, "mixed", "bytes", {{from, 1}})};
  std::vector<SeriesPtr> sb = {series(b, "only.b", "", {{from, 1}}), series(b, "a", "", {{from, 5}}),
                               series(b, "Z", "", {{from, 2}}), series(b, "mixed", "percent", {{from, 1}}),
                               series(ref("host", "other"), "stray", "", {{from, 1}})};
  std::vector<Row> rows;
  // Rows found on both sides come first, then those of A, then those of B, each part in byte
  // order, so "Z" precedes "a". The "stray" series belongs to neither entity and must leave no
  // row.
  Rows(p, sa, sb, {}, rows);
  std::vector<std::string> names;
  for (const Row& r : rows) names.emplace_back(r.Metric);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "mixed", "b.only.a", "shared", "only.b"}));
  // Z: two unitless sides share one range.
  EXPECT_TRUE(rows[0].Shared);
  // A has -3 and B has 2, so both sides carry the range -3 to 2 and their sparks can be compared
  // by eye. The difference is B minus A: 2 - (-3) = 5.
  EXPECT_EQ(rows[0].A.Lo, -3);
  EXPECT_EQ(rows[0].B.Lo, -3);
  EXPECT_EQ(rows[0].A.Hi, 2);
  EXPECT_EQ(rows[0].LatestDiff(), 5);
  // mixed: bytes on A, percent on B.
  const Row& mixed = rows[2];
  // Metrics are matched by name alone, so the row covers both sides. With differing units no range
  // is shared, the equal values of 1 do not count as the same, and each difference is written as a
  // dash.
  EXPECT_EQ(mixed.Only, Only::Both);
  EXPECT_FALSE(mixed.Shared);
  EXPECT_FALSE(mixed.LatestSame());
  std::string d, m;
  mixed.AppendLatestDiff(d);
  mixed.AppendMeanDiff(m);
  EXPECT_EQ(d, "\u2013");
  EXPECT_EQ(m, "\u2013");
  EXPECT_EQ(rows[3].Only, Only::A);
  EXPECT_EQ(rows[5].Only, Only::B);
  EXPECT_EQ(rows[5].A.Series, nullptr);
}

// Differences are judged on the text a reader sees, not on the raw numbers: 41.0 and 41.04 percent
// differ by 0.04, yet give "0" and count as the same.
TEST(Rows, ShownDifferences) {
  model::EntityRef a = ref("host", "a"), b = ref("host", "b");
  const int64_t from = kNoon - 3600 * kSec, to = kNoon;
  Pair p = pairOf(a, b, from, to);
  struct {
    const char* unit;
    double va, vb;
    const char* diff;
    bool same;
  } cases[] = {
      {"seconds", 0.100, 0.112, "+12 ms", false},
      {"seconds", 0.112, 0.100, "-12 ms", false},
      {"seconds", 0.25, 0.25, "0", true},
      {"seconds", 0.01234, 0.01236, "0", true},  // both shown as 12.3 ms
      {"percent", 41.0, 41.04, "0", true},
      {"", 1000, 1500, "+500", false},
  };
  for (const auto& c : cases) {
    std::vector<SeriesPtr> sa = {series(a, "m", c.unit, {{from, c.va}})}, sb = {series(b, "m", c.unit, {{from, c.vb}})};
    std::vector<Row> rows;
    Rows(p, sa, sb, {}, rows);
    // Stops before rows[0] is read if no row was made.
    ASSERT_EQ(rows.size(), 1u);
    std::string d;
    rows[0].AppendLatestDiff(d);
    EXPECT_EQ(d, c.diff) << c.unit << " " << c.va << " → " << c.vb;
    EXPECT_EQ(rows[0].LatestSame(), c.same) << c.unit << " " << c.va << " → " << c.vb;
  }
}

// When members of a group report the same metric, the first member in the order of Members wins; a
// metric that only a later member has still gets its row.
TEST_F(Grouped, MetricsOfAGroupComeFromItsFirstMember) {
  model::Groups g = model::GroupsOf(snap);
  const std::vector<model::EntityRef>& members = g.Members(a);
  ASSERT_EQ(members.size(), 2u);
  const model::EntityRef first = members[0], second = members[1];
  const int64_t from = kNoon - 3600 * kSec, to = kNoon;
  // A holds the ref that Face gives for the group, so Rows needs g to accept series of both
  // members.
  Pair p = pairOf(g.Face(a), c, from, to);
  // The second member's series arrive first, whatever order.
  std::vector<SeriesPtr> sa = {series(second, "cpu", "percent", {{from, 90}}), series(second, "only2", "", {{from, 1}}),
                               series(first, "cpu", "percent", {{from, 10}})};
  std::vector<Row> rows;
  Rows(p, sa, {}, g, rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Metric, "cpu");
  // The 10 is from the first member; the 90 of the second arrived earlier and must not win.
  EXPECT_EQ(rows[0].A.Latest, 10);
  EXPECT_EQ(rows[1].Metric, "only2");
}

// ---- the lens ----

TEST_F(Grouped, HeadsAndAttributes) {
  model::ChangeSet cs;
  model::Entity x = entity("host", "x", std::string(60, 'n'));
  x.Attrs.emplace("cores", model::Number(16));
  x.Attrs.emplace("zone", model::String("ams1"));
  x.Attrs.emplace("team", model::String("web"));
  model::Entity y = entity("host", "y", "");
  y.Attrs.emplace("cores", model::Number(16));
  y.Attrs.emplace("zone", model::String("iad1"));
  // The entities are copied in, so x.Ref and y.Ref stay usable after the change set is moved into
  // commit.
  cs.Upserts = {x, y};
  commit(std::move(cs));
  lens.SetPair(pairOf(x.Ref, y.Ref, kNoon - 3600 * kSec, kNoon));
  open();
  // The name of 60 bytes is cut to 47, and the ellipsis follows.
  EXPECT_EQ(lensProbe::name(lens, 0), std::string(47, 'n') + "\u2026");
  EXPECT_EQ(lensProbe::name(lens, 1), "y");  // no name: the native identifier
  EXPECT_EQ(lensProbe::source(lens, 0), "host \u00b7 demo");
  const auto& attrs = lens.Attrs();
  // Attributes are the union of both sides sorted by key, not in the order they were added. Only x
  // has "team", so the other value is a dash and the row counts as different.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].key, "cores");
  EXPECT_FALSE(attrs[0].differs);
  EXPECT_EQ(attrs[1].key, "team");
  EXPECT_EQ(attrs[1].vals[1], "\u2014");
  EXPECT_TRUE(attrs[1].differs);
  EXPECT_EQ(attrs[2].key, "zone");
  EXPECT_TRUE(attrs[2].differs);

  // One entity over two windows: no attributes.
  lens.SetPair({{x.Ref, {at(1), at(2)}}, {x.Ref, {at(0), at(1)}}});
  EXPECT_TRUE(lens.Attrs().empty());
}

TEST_F(Grouped, NamesCutOnCharacters) {
  // 46 ASCII bytes and a three-byte character across byte 47.
  model::ChangeSet cs;
  // The first euro sign takes bytes 47 to 49, so a cut after 47 bytes would split it. The cut
  // moves back to 46 bytes, keeping the text valid UTF-8.
  cs.Upserts = {entity("host", "u", std::string(46, 'u') + "\u20ac\u20ac")};
  commit(std::move(cs));
  lens.SetPair(pairOf(ref("host", "u"), c, 0, 1));
  open();
  EXPECT_EQ(lensProbe::name(lens, 0), std::string(46, 'u') + "\u2026");
}

TEST_F(Grouped, MissingSidesAndGroupSides) {
  lens.SetPair(pairOf(ref("host", "gone"), a, 0, 1));
  // Merge has to be in the view before open passes it on, otherwise side 1 would show entity a
  // alone.
  view.Merge = model::GroupsOf(snap);
  open();
  // An entity absent from the snapshot falls back to its identifier, with nothing after the dot
  // and an unknown status.
  EXPECT_EQ(lensProbe::name(lens, 0), "gone");
  EXPECT_EQ(lensProbe::source(lens, 0), "host \u00b7 ");
  EXPECT_EQ(lensProbe::statusText(lens, 0), "unknown");
  // The group of a and b: its member count and worst status.
  EXPECT_EQ(lensProbe::source(lens, 1), "host \u00b7 2 sources");
  EXPECT_EQ(lensProbe::statusText(lens, 1), "crit \u00b7 disk full");
  std::string d = draw();
  EXPECT_TRUE(has(d, "unknown")) << d;

  // A ref that does not parse: empty name and kind.
  lens.SetPair(pairOf(model::EntityRef("no-slashes"), a, 0, 1));
  // Read straight after SetPair: on an open lens the heads are rebuilt there, without another Open
  // or Draw.
  EXPECT_EQ(lensProbe::name(lens, 0), "");
  EXPECT_EQ(lensProbe::source(lens, 0), " \u00b7 ");
}

TEST(Window, Texts) {
  auto tokyo = timeaxis::LoadLocation("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  // Two and a half hours before noon, 09:30 UTC.
  const int64_t day0930 = kNoon - (2 * 3600 + 30 * 60) * kSec;
  struct {
    int64_t from, to;
    timeaxis::Location loc;
    const char* want;
  } cases[] = {
      {day0930, day0930 + 3600 * kSec, {}, "Mar 5 09:30 \u2013 10:30"},
      {kNoon + 11 * 3600 * kSec, kNoon + 13 * 3600 * kSec, {}, "Mar 5 23:00 \u2013 Mar 6 01:00"},
      // 09:30 UTC is 18:30 in Tokyo; 15:30 UTC is the next day there.
      {day0930, day0930 + 3600 * kSec, *tokyo, "Mar 5 18:30 \u2013 19:30"},
      {day0930, day0930 + 6 * 3600 * kSec, *tokyo, "Mar 5 18:30 \u2013 Mar 6 00:30"},
      // The same day and month of another year.
      {kNoon, kNoon + 365 * 86400 * kSec, {}, "Mar 5 12:00 \u2013 Mar 5 12:00"},
  };
  for (const auto& c : cases) {
    std::string s;
    // The end repeats the date only when its calendar day, seen in the given location, differs
    // from the day of the start. The year counts in that test though it is not written, so windows
    // 365 days apart show "Mar 5" twice.
    appendWindow(s, at(c.from), at(c.to), c.loc);
    EXPECT_EQ(s, c.want);
  }
}

// An open lens comparing a with b over the hour before noon, with no merge groups and no series
// delivered yet, so both sides start out waiting.
struct Lensed : Compare {
  model::EntityRef a = ref("host", "a"), b = ref("host", "b"), c = ref("host", "c");
  const int64_t from = kNoon - 3600 * kSec, to = kNoon;
  Lensed() {
    model::ChangeSet cs;
    cs.Upserts = {entity("host", "a", "alpha"), entity("host", "b", "beta"), entity("host", "c", "gamma")};
    commit(std::move(cs));
    lens.SetPair(pairOf(a, b, from, to));
    open();
  }
  std::vector<SeriesPtr> many(const model::EntityRef& on, int n) {
    std::vector<SeriesPtr> out;
    // Numbering from 10 keeps names at two digits for up to 90 series, so byte order and number
    // order agree.
    for (int i = 0; i < n; i++) out.push_back(wave(on, "m" + std::to_string(10 + i), "percent", from, to, 60, 40, 9));
    return out;
  }
};

TEST_F(Lensed, LoadingThenNoneThenRows) {
  EXPECT_TRUE(has(draw(), "loading\u2026"));
  // An empty list is still an answer: it ends the wait for side 0, but the lens keeps loading
  // until side 1 has answered too.
  lens.SetSeries(0, {});
  EXPECT_TRUE(has(draw(), "loading\u2026"));
  lens.SetSeries(1, {});
  std::string d = draw();
  EXPECT_FALSE(has(d, "loading")) << d;
  // The quotes tie the match to a whole drawn text, not to a part of a longer one.
  EXPECT_TRUE(has(d, "\"none\"")) << d;
  lens.SetSeries(0, many(a, 1));
  d = draw();
  EXPECT_TRUE(has(d, "m10")) << d;
  EXPECT_TRUE(has(d, "not on this side")) << d;
}

TEST_F(Lensed, WindowChangesKeepSeriesEntityChangesDropThem) {
  lens.SetSeries(0, many(a, 12));
  lens.SetSeries(1, many(b, 12));
  // Lays out the lens; the body rect read next comes from this frame.
  draw();
  const draw::Rect body = lensProbe::body(lens);
  draw::Point in{body.X + 10, body.Y + 10};
  ASSERT_TRUE(lens.Handle(wheel(in, -2)));
  // Each wheel step moves 40 and a negative delta goes down, so -2 gives 80.
  EXPECT_EQ(lens.Scroll(), 80);

  // A window change alone keeps both sides and the scroll.
  lens.SetPair(pairOf(a, b, from + 60 * kSec, to + 60 * kSec));
  EXPECT_TRUE(lens.Have(0) && lens.Have(1));
  EXPECT_EQ(lensProbe::rows(lens).size(), 12u);
  EXPECT_EQ(lens.Scroll(), 80);

  // A new entity on B: that side waits again; the scroll goes back.
  lens.SetPair(pairOf(a, c, from, to));
  // The window of A moves back by a minute here too, but its entity stays, so its series do.
  EXPECT_TRUE(lens.Have(0));
  EXPECT_FALSE(lens.Have(1));
  EXPECT_EQ(lens.Scroll(), 0);
  EXPECT_TRUE(has(draw(), "loading\u2026"));
}

TEST_F(Lensed, Scrolling) {
  lens.SetSeries(0, many(a, 12));
  lens.SetSeries(1, many(b, 12));
  draw();
  const draw::Rect body = lensProbe::body(lens);
  // The content height is measured while drawing, so the furthest scroll is only known after the
  // draw above.
  const float most = lensProbe::tall(lens) - body.H;
  // More than one step must fit, or the step of 40 below would be cut short.
  ASSERT_GT(most, 40);
  draw::Point in{body.X + 10, body.Y + 10}, head{lensProbe::head(lens, 0).X + 5, lensProbe::head(lens, 0).Y + 5};
  // The wheel acts over the body only; over a head the event is left for others.
  EXPECT_FALSE(lens.Handle(wheel(head, -3)));
  EXPECT_EQ(lens.Scroll(), 0);
  // The event counts as handled even though the scroll is already at its limit.
  EXPECT_TRUE(lens.Handle(wheel(in, 3)));  // up, past the top
  EXPECT_EQ(lens.Scroll(), 0);
  EXPECT_TRUE(lens.Handle(wheel(in, -1)));
  EXPECT_EQ(lens.Scroll(), 40);
  EXPECT_TRUE(lens.Handle(wheel(in, -1000)));
  EXPECT_EQ(lens.Scroll(), most);

  // Content shorter than the body: nothing to scroll.
  lens.SetSeries(0, many(a, 1));
  lens.SetSeries(1, many(b, 1));
  // Changing B to c resets the scroll and drops the series of that side. New ones must follow
  // before the rows show again, and the draw then measures the shorter content.
  lens.SetPair(pairOf(a, c, from, to));
  lens.SetSeries(1, many(c, 1));
  draw();
  EXPECT_TRUE(lens.Handle(wheel(in, -5)));
  EXPECT_EQ(lens.Scroll(), 0);
}

TEST_F(Lensed, OpeningPickingAndSwapping) {
  // Unlike the fixture's lens this one keeps its motion, so a quarter of the slow duration leaves
  // it partly open.
  Lens slow{&textSystem()};
  slow.SetPair(pairOf(a, b, from, to));
  slow.Open(view, {});
  slow.Step(th.Motion.Slow / 4, th);
  EXPECT_GT(slow.Opened(), 0);
  EXPECT_LT(slow.Opened(), 1);
  EXPECT_FALSE(slow.Covers());
  // Head rects need a layout, so one frame is drawn while the lens is still opening.
  list.Reset();
  slow.Draw(list, th, frame);
  const draw::Rect h0 = lensProbe::head(slow, 0);
  EXPECT_EQ(slow.Hit({h0.X + 4, h0.Y + 4}), std::nullopt);  // still opening
  slow.Step(th.Motion.Slow, th);
  EXPECT_TRUE(slow.Settled() && slow.Covers());
  EXPECT_EQ(slow.Hit({h0.X + 4, h0.Y + 4}), a);
  const draw::Rect h1 = lensProbe::head(slow, 1);
  EXPECT_EQ(slow.Hit({h1.X + 4, h1.Y + 4}), b);
  // A point 80 below the head lies in the body, which answers with no entity.
  EXPECT_EQ(slow.Hit({h1.X + 4, h1.Y + h1.H + 80}), std::nullopt);
  auto centre = slow.ScreenOf(b);
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->X, h1.X + h1.W / 2);
  EXPECT_EQ(slow.ScreenOf(c), std::nullopt);

  // Reduce motion opens at once.
  EXPECT_EQ(lens.Opened(), 1);

  lens.SetSeries(0, many(a, 2));
  lens.SetSeries(1, {});
  lens.Swap();
  EXPECT_EQ(lens.Pair().A.Ref, b);
  // Only A had series. After the swap the same rows belong to B, and a second swap restores pair,
  // rows and names.
  EXPECT_EQ(lensProbe::rows(lens)[0].Only, Only::B);
  lens.Swap();
  EXPECT_EQ(lens.Pair(), pairOf(a, b, from, to));
  EXPECT_EQ(lensProbe::rows(lens)[0].Only, Only::A);
  EXPECT_EQ(lensProbe::name(lens, 0), "alpha");

  lens.Close();
  // Close alone is not the end; a Step has to follow. With reduced motion one millisecond is
  // enough.
  lens.Step(base::Millisecond, th);
  EXPECT_FALSE(lens.Visible());
  // Clears what the earlier lens drew, so an empty list proves that a hidden lens draws nothing.
  list.Reset();
  lens.Draw(list, th, frame);
  EXPECT_TRUE(list.Commands().empty());
}

TEST_F(Lensed, BeforeALayoutNothingAnswers) {
  // Has a pair but was neither opened nor drawn, so there are no rects to answer with and no view
  // to update.
  Lens fresh{&textSystem()};
  fresh.SetPair(pairOf(a, b, from, to));
  EXPECT_EQ(fresh.ScreenOf(a), std::nullopt);
  EXPECT_FALSE(fresh.Handle(wheel({100, 300}, -1)));
  EXPECT_FALSE(fresh.Update(view));  // closed
}

TEST_F(Lensed, LiveComparisonAllocatesNothingOnceWarm) {
  lens.SetSeries(0, many(a, 20));
  lens.SetSeries(1, many(b, 20));
  // Every tick moves both windows, as live time would, so rows, window texts and sparks are worked
  // out again. The shift repeats after 30 ticks.
  auto tick = [&](int64_t k) {
    int64_t shift = (k % 30) * 60 * kSec;
    lens.SetPair(pairOf(a, b, from + shift, to + shift));
    list.Reset();
    lens.Draw(list, th, frame);
  };
  // Two full rounds of the 30 windows let buffers reach their final size. The counter starts after
  // that, and the counted round repeats the same windows.
  for (int k = 0; k < 60; k++) tick(k);
  base::AllocCounter allocs;
  for (int k = 0; k < 30; k++) tick(k);
  EXPECT_EQ(allocs.Count(), 0u);
}

}  // namespace
}  // namespace vantrel::compare::testing
