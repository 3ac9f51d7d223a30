/*
 * Drives the lens through opening, updates, series, merging and closing, and checks its state and
 * what it draws. A test commits a snapshot, opens the lens on an entity and then either reads
 * fields through lensProbe or searches the drawing, as a text dump or command by command. Geometry
 * and hits need a Draw after the last Update. A new commit reaches the lens only once Update or an
 * open call is given the new snapshot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "internal/lens/detail/fixture.h"

namespace vantrel::detail {
namespace {

using namespace testing;
using model::Severity;
using model::StatusLevel;

// Searches that include the quotation marks match a whole text in the dump, so "api" in quotes
// isn't satisfied by a longer text containing it.
bool has(const std::string& dump, std::string_view text) { return dump.find(text) != std::string::npos; }

// Holds references only; nothing is committed, so each test decides which of these entities exist.
struct Open : Detail {
  model::EntityRef api = ref("a", "service", "api"), db = ref("a", "database", "db");
  model::EntityRef host = ref("a", "host", "h1");
};

TEST_F(Open, PlaceholderFilledByTheFirstSnapshotHoldingIt) {
  // The callback is set before opening, so the empty actions line checked below comes from the
  // entity not being known, not from a lack of actions.
  lens.SetActions([](const model::Entity&) { return std::vector<std::string>{"restart", "stop"}; }, "a");
  // The snapshot lacks api on purpose: the lens has to fill in name and kind from the reference
  // alone.
  commit({entity("a", "host", "h1")});
  openNow(api);
  ASSERT_NE(lens.Entity(), nullptr);
  EXPECT_EQ(lens.Entity()->Name, "api");
  EXPECT_EQ(lens.Entity()->Kind, "service");
  EXPECT_EQ(lens.Entity()->Status.Level, StatusLevel::Unknown);
  EXPECT_EQ(lens.Actions(), "") << "no actions line for an entity not seen";
  EXPECT_TRUE(lensProbe::attrs(lens).empty());
  std::string d = draw();
  EXPECT_TRUE(has(d, "\"api\"")) << d;
  EXPECT_TRUE(has(d, "\"unknown\""));

  auto e = entity("a", "service", "api", "API gateway", StatusLevel::Warn, "slow");
  e.Attrs["port"] = model::Number(8080);
  commit({e, entity("a", "database", "db")}, {edge(api, "depends_on", db)});
  // The lens stays open, so this covers the step from placeholder to real record, with name,
  // actions, attributes and groups all appearing in one Update.
  lens.Update(snap);
  EXPECT_EQ(lens.Entity()->Name, "API gateway");
  EXPECT_EQ(lens.Actions(), "Actions: restart, stop (a)");
  EXPECT_EQ(lensProbe::attrs(lens), std::vector<std::string>{"port"});
  ASSERT_EQ(lens.Groups().size(), 1u);
  d = draw();
  EXPECT_TRUE(has(d, "\"warn · slow\"")) << d;
  EXPECT_TRUE(has(d, "\"service · a\""));
  EXPECT_TRUE(has(d, "\"8080\""));
  EXPECT_TRUE(has(d, "\"depends on · 1\""));
}

TEST_F(Open, GoneSinceTheFirstMissAndBackAgain) {
  commit({entity("a", "service", "api"), entity("a", "database", "db")}, {edge(api, "depends_on", db)});
  openNow(api);
  // api was known before it went, so the next Update marks it as gone rather than showing a
  // placeholder.
  remove(api);
  clock.Advance(std::chrono::minutes(5));
  lens.Update(snap);
  // The clock starts at 1,780,000,000 s: 20:26:40 UTC; five minutes on.
  EXPECT_EQ(lens.Gone(), "gone since 20:31");
  EXPECT_EQ(lens.Groups().size(), 1u) << "the ring stays as built";
  commit({entity("a", "host", "other")}, {},
         {event(api, 1'780'000'100, Severity::Warn, "left")});
  // The clock now reads 20:38:40, so a text written anew at this miss would differ from the
  // expected 20:31.
  clock.Advance(std::chrono::minutes(7));
  lens.Update(snap);
  EXPECT_EQ(lens.Gone(), "gone since 20:31") << "a later miss keeps the first time";
  EXPECT_EQ(lensProbe::events(lens).size(), 1u) << "events keep following the world";
  EXPECT_TRUE(has(draw(), "\"gone since 20:31\""));
  // Finding the record again clears the text, and a later disappearance would get a time of its
  // own.
  commit({entity("a", "service", "api")});
  lens.Update(snap);
  EXPECT_EQ(lens.Gone(), "");
  EXPECT_FALSE(has(draw(), "gone since"));
}

TEST_F(Open, SeriesLoadingNoneAndAnotherEntity) {
  commit({entity("a", "service", "api"), entity("a", "database", "db")});
  // The window spans 900 seconds, which is where the footer "last 15 min" further down comes from.
  lens.SetWindow({at(1'000), at(1'900)});
  openNow(api);
  EXPECT_TRUE(has(draw(), "\"loading…\""));
  lens.SetSeries(db, std::vector{series(db, "cpu", {1, 2}, "percent", 1'000)});
  EXPECT_FALSE(lens.HaveSeries()) << "another entity's series are ignored";
  // A series without points adds no spark line but still counts as an answer, so the panel changes
  // from "loading…" to "none".
  auto empty = std::make_shared<data::Series>();
  empty->Ref = {api, "cpu"};
  lens.SetSeries(api, std::vector<std::shared_ptr<const data::Series>>{empty});
  std::string d = draw();
  EXPECT_TRUE(has(d, "\"none\"")) << d;
  EXPECT_FALSE(has(d, "\"last ")) << "no footer without spark lines";

  // Given with mem first, so finding cpu ahead of it in the dump proves the sorting.
  lens.SetSeries(api, std::vector{series(api, "mem", {5, 6, 7}, "bytes", 1'000),
                                  series(api, "cpu", {10, 20, 42.5}, "percent", 1'000)});
  EXPECT_EQ(lens.Sparks(), 2u);
  d = draw();
  EXPECT_TRUE(has(d, "\"last 15 min\"")) << d;
  EXPECT_LT(d.find("\"cpu\""), d.find("\"mem\"")) << "sorted by metric";
  // Opening the same reference again skips the reset, so the series stay; opening db below drops
  // them and the panel goes back to loading.
  openNow(api, {5, 5});
  EXPECT_EQ(lens.Sparks(), 2u) << "the same entity keeps its spark lines";
  lens.Open(snap, db, {});
  EXPECT_EQ(lens.Sparks(), 0u);
  EXPECT_FALSE(lens.HaveSeries());
  EXPECT_TRUE(has(draw(), "\"loading…\""));
}

TEST_F(Open, HitOnlyWhenOpenAndLaidOut) {
  commit({entity("a", "service", "api"), entity("a", "database", "db")}, {edge(api, "depends_on", db)});
  lens.Open(snap, api, {0, 0});
  // Half of Slow leaves progress at 0.5. The geometry is valid after the draw, so unfinished
  // motion is the only thing that blocks the hit.
  lens.Step(th.Motion.Slow / 2, th);
  draw();
  const auto& g = lensProbe::geom(lens);
  ASSERT_TRUE(g.valid);
  EXPECT_FALSE(lens.Hit(g.centre)) << "no hit while animating";
  // This step would reach 1.5 and is clamped to exactly 1, which is why the float can be compared
  // for equality.
  lens.Step(th.Motion.Slow, th);
  EXPECT_EQ(lens.Progress(), 1.0f);
  EXPECT_TRUE(lens.Covers());
  // The centre answers up to and including 28 and a node up to and including 15; 15.5 is already a
  // miss.
  EXPECT_EQ(lens.Hit({g.centre.X + 28, g.centre.Y}), api);
  draw::Point n = lensProbe::nodes(lens)[0].at;
  EXPECT_EQ(lens.Hit({n.X, n.Y + 15}), db);
  EXPECT_FALSE(lens.Hit({n.X, n.Y + 15.5f}));
  EXPECT_EQ(lens.ScreenOf(db)->X, n.X);
  // Neither api nor db is in this snapshot. The ring is kept but its geometry is no longer valid,
  // and one more draw makes the missing entity answer hits again.
  commit({entity("a", "host", "h9")});
  lens.Update(snap);
  EXPECT_FALSE(lens.Hit(g.centre)) << "none after Update until the next Draw";
  EXPECT_FALSE(lens.ScreenOf(api));
  draw();
  EXPECT_EQ(lens.Hit(g.centre), api);
}

TEST_F(Open, FromPointAndMotion) {
  commit({entity("a", "service", "api"), entity("a", "database", "db")});
  lens.Open(snap, api, {10, 10});
  // A quarter of Slow leaves the lens at 0.25, still opening, when the second Open arrives.
  lens.Step(th.Motion.Slow / 4, th);
  lens.Open(snap, db, {50, 50});
  EXPECT_EQ(lensProbe::from(lens).X, 10) << "open on another entity keeps the point";
  lens.Close();
  // Fading for an eighth of Slow takes progress from 0.25 to 0.125, so the lens is closing but not
  // yet closed.
  lens.Step(th.Motion.Slow / 8, th);
  float t = lens.Progress();
  EXPECT_GT(t, 0);
  EXPECT_TRUE(lens.Visible());
  lens.Open(snap, api, {70, 70});
  EXPECT_EQ(lensProbe::from(lens).X, 70) << "after Close, even mid-fade, the new point";
  EXPECT_EQ(lens.Progress(), t) << "the animation goes on from where it was";
  lens.SetReduceMotion(true);
  lens.Close();
  // A single millisecond is enough, because reduced motion ignores the elapsed time and sets
  // progress to its target.
  lens.Step(base::Millisecond, th);
  EXPECT_EQ(lens.Progress(), 0) << "reduced motion: one frame";
  EXPECT_FALSE(lens.Visible());
  commit({entity("a", "host", "h9")});
  // Once closed, the lens ignores the new snapshot, and Draw returns before it adds a command.
  lens.Update(snap);
  list.Reset();
  lens.Draw(list, th, full, content);
  EXPECT_EQ(list.Len(), 0u) << "closed: nothing drawn";
}

TEST_F(Open, RingSlotsAndNames) {
  // Groups of 2 ("depends on") and 3 ("used by"): seven slots.
  std::string longName(30, 'n'), exact(24, 'x');
  commit({entity("a", "service", "api"), entity("a", "database", "d1", longName), entity("a", "database", "d2", exact),
          entity("a", "service", "u1"), entity("a", "service", "u2"), entity("a", "service", "u3")},
         {edge(api, "depends_on", ref("a", "database", "d1")), edge(api, "depends_on", ref("a", "database", "d2")),
          edge(ref("a", "service", "u1"), "depends_on", api), edge(ref("a", "service", "u2"), "depends_on", api),
          edge(ref("a", "service", "u3"), "depends_on", api)});
  openNow(api);
  const auto& nodes = lensProbe::nodes(lens);
  const auto& arcs = lensProbe::arcs(lens);
  ASSERT_EQ(nodes.size(), 5u);
  ASSERT_EQ(arcs.size(), 2u);
  // Five neighbours and one free slot after each of the two groups make seven.
  double step = 2 * std::numbers::pi / 7;
  // Turns an angle back into a slot number. Slot 0 lies at minus a quarter turn, which is straight
  // up because Y grows downwards.
  auto slot = [&](double a) { return (a + std::numbers::pi / 2) / step; };
  // The first group takes slots 0 and 1, slot 2 stays free, the second group takes 3 to 5, and
  // slot 6 is free again. Each label sits at the middle of its group: 0.5 and 4.
  double want[] = {0, 1, 3, 4, 5};
  for (size_t i = 0; i < 5; i++) EXPECT_NEAR(slot(nodes[i].angle), want[i], 1e-9) << i;
  EXPECT_NEAR(slot(arcs[0].angle), 0.5, 1e-9);
  EXPECT_NEAR(slot(arcs[1].angle), 4, 1e-9);
  EXPECT_EQ(arcs[1].label, "used by · 3");
  // A name of 24 characters fits unchanged; a longer one is cut to 23 and the ellipsis, which
  // makes 24 again.
  EXPECT_EQ(nodes[0].name, std::string(23, 'n') + "…");
  EXPECT_EQ(nodes[1].name, exact);
}

// The smallest ring that has a neighbour: its only node takes slot 0, directly above the centre at
// the ring's radius.
TEST_F(Open, OneGroupOfOne) {
  commit({entity("a", "service", "api"), entity("a", "database", "db")}, {edge(api, "depends_on", db)});
  openNow(api);
  draw();
  const auto& n = lensProbe::nodes(lens)[0];
  const auto& g = lensProbe::geom(lens);
  EXPECT_NEAR(n.at.X, g.centre.X, 1e-3) << "straight above";
  EXPECT_NEAR(n.at.Y, g.centre.Y - g.radius, 1e-3);
  EXPECT_DOUBLE_EQ(lensProbe::arcs(lens)[0].angle, n.angle) << "the label on the node's ray";
}

TEST_F(Open, PanelWidthsAndRadius) {
  commit({entity("a", "service", "api")});
  openNow(api);
  // The expected numbers below are worked out from these two spacings, so a theme change fails
  // here first rather than in the cases.
  ASSERT_EQ(th.Spacing.L, 16);
  ASSERT_EQ(th.Spacing.XL, 24);
  // The ring's width is what remains beside the panel: 1000 − 360 − 2 × 24 = 592. Half the height
  // less its margins is (700 − 2 × 16) / 2 = 334. The smaller of the two results gives the radius,
  // held between 80 and 280.
  struct tc {
    float w, h, panel, radius;
  } cases[] = {
      {1000, 700, 360, 156},   // ring 592 wide: 296 − 140; 334 − 48 = 286
      {700, 700, 300, 80},     // lower bound; ring 352 wide: 36, raised to 80
      {2000, 1200, 440, 280},  // upper bound; the radius too
      {1000, 200, 360, 80},    // a low window: 84 − 48, raised to 80
  };
  for (const auto& c : cases) {
    list.Reset();
    // Calls Draw directly because the full and content areas change with each case.
    lens.Draw(list, th, {0, 0, c.w, c.h}, {0, 0, c.w, c.h});
    const auto& g = lensProbe::geom(lens);
    EXPECT_EQ(g.panel.W, c.panel) << c.w;
    EXPECT_FLOAT_EQ(g.radius, c.radius) << c.w << "×" << c.h;
  }
  // The same content width as the first case, so the panel is 360 and the expected value is 328 ×
  // 2 = 656.
  EXPECT_EQ(lens.SparkPixels({0, 0, 1000, 700}, th.Spacing, 2), static_cast<int64_t>((360 - 2 * th.Spacing.L) * 2));
}

TEST_F(Open, LastEightEventsNewestFirst) {
  std::vector<model::Event> evs;
  for (int i = 0; i < 12; i++) evs.push_back(event(api, 1'780'000'000 + 60 * i, Severity::Info, "e" + std::to_string(i)));
  // Newer than the twelve others, so it would head the list if events weren't filtered by entity.
  evs.push_back(event(db, 1'780'001'000, Severity::Error, "not mine"));
  commit({entity("a", "service", "api"), entity("a", "database", "db")}, {}, evs);
  openNow(api);
  const auto& got = lensProbe::events(lens);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0]->Message, "e11");
  EXPECT_EQ(got[7]->Message, "e4");
  // e11 lies 660 seconds after 20:26:40, at 20:37:40, and the text leaves out the seconds.
  EXPECT_EQ(lensProbe::evTime(lens)[0], "May 28 20:37");
}

TEST_F(Open, TicksInsideTheWindowOnly) {
  commit({entity("a", "service", "api")}, {},
         {event(api, 1'000, Severity::Critical, "in"), event(api, 5'000, Severity::Debug, "out")});
  // Of the two events, 1,000 falls between 900 and 1,800 and 5,000 does not. The event list
  // ignores the window, so both are still listed, but only the first may have a tick.
  lens.SetWindow({at(900), at(1'800)});
  openNow(api);
  lens.SetSeries(api, std::vector{series(api, "cpu", {1, 2, 3}, "percent", 900)});
  std::string d = draw();
  EXPECT_TRUE(has(d, "\"in\"") && has(d, "\"out\"")) << "both listed";
  // The tick's line: 0.5 of the fail colour's alpha, from 5 below the spark top.
  auto fail = th.Status.Fail;
  size_t lines = 0;
  for (const auto& c : list.Commands())
    if (c.Kind == draw::KindLine && std::abs(c.Color.A - fail.A * 0.5f) < 1e-6 && c.Color.R == fail.R) lines++;
  EXPECT_EQ(lines, 1u) << d;
}

TEST_F(Open, MergedEntityGathersMembers) {
  // The same_as edges form a chain, a to b and b to c, and all three must still end up in one
  // entity.
  auto a = ref("a", "service", "api"), b = ref("b", "service", "api"), c = ref("c", "service", "api");
  auto ea = entity("a", "service", "api", "api"), eb = entity("b", "service", "api", "api", StatusLevel::Warn, "lag");
  eb.Attrs["zone"] = model::String("eu");
  commit({ea, eb, entity("c", "service", "api", "api")}, {edge(a, "same_as", b), edge(b, "same_as", c)},
         {event(b, 1'780'000'000, Severity::Warn, "from b"), event(c, 1'780'000'060, Severity::Info, "from c")});
  model::Groups g = model::GroupsOf(snap);
  // Set before opening, so that opening on c, an ordinary member, already resolves to the shared
  // face.
  lens.SetMerge(g);
  openNow(c);
  EXPECT_EQ(lens.Ref(), g.Face(c));
  ASSERT_NE(lens.Members(), nullptr);
  EXPECT_EQ(lens.Members()->size(), 3u);
  // One event belongs to b and one to c; both count because events are matched against the member
  // list, not just the face.
  EXPECT_EQ(lensProbe::events(lens).size(), 2u);
  EXPECT_EQ(lensProbe::sources(lens), 3u);
  // Series are accepted under a member's reference as well. Two lines share the metric cpu, so the
  // label has to name the source.
  lens.SetSeries(a, std::vector{series(a, "cpu", {1}, "", 1'780'000'000), series(b, "cpu", {2}, "", 1'780'000'000)});
  std::string d = draw();
  EXPECT_TRUE(has(d, "\"service · 3 sources\"")) << d;
  EXPECT_TRUE(has(d, "\"cpu · b\""));
  EXPECT_TRUE(has(d, "\"sources\""));
  EXPECT_TRUE(has(d, "\"warn · lag\""));
  // A merged entity lists its sources in place of a single attribute table.
  EXPECT_FALSE(has(d, "\"attributes\""));

  // With merge groups set, an entity merged with nothing is shown as itself.
  commit({entity("d", "host", "solo")});
  // The groups must be rebuilt from the new snapshot. solo has no members in them, so the lens
  // treats it as not merged and shows attributes again.
  lens.SetMerge(model::GroupsOf(snap));
  openNow(ref("d", "host", "solo"));
  EXPECT_EQ(lens.Members(), nullptr);
  d = draw();
  EXPECT_TRUE(has(d, "\"host · d\"")) << d;
  EXPECT_TRUE(has(d, "\"attributes\""));
}

}  // namespace
}  // namespace vantrel::detail

namespace vantrel::detail {
namespace {

using namespace testing;
using model::StatusLevel;

TEST_F(Open, SpokesAndReasonUnderTheName) {
  struct tc {
    StatusLevel level;
    const char* reason;
    // Tells whether the reason belongs under the centre name: for levels other than OK, and only
    // if there is a reason at all.
    bool shown;
  } cases[] = {{StatusLevel::OK, "fine", false},  {StatusLevel::Warn, "slow", true}, {StatusLevel::Crit, "hot", true},
               {StatusLevel::Down, "gone", true}, {StatusLevel::Unknown, "?", true}, {StatusLevel::Warn, "", false}};
  for (const auto& c : cases) {
    store = std::make_unique<model::Store>();
    commit({entity("a", "service", "api", "api", c.level, c.reason), entity("a", "database", "w", "", StatusLevel::Warn),
            entity("a", "database", "o", "", StatusLevel::OK)},
           {edge(api, "depends_on", ref("a", "database", "w")), edge(api, "depends_on", ref("a", "database", "o"))});
    lens.Close();
    // A step far longer than the animation brings progress down to 0, so each case opens from a
    // closed lens.
    lens.Step(base::Hour, th);
    openNow(api);
    draw();
    // The centre name's box is the first placed; the reason's the second.
    const auto& placed = lensProbe::placed(lens);
    // Counts texts equal to the reason alone. The status line has the level in front, as in "warn
    // · slow", so it doesn't match.
    size_t fixedBoxes = 0;
    for (const auto& cmd : list.Commands())
      if (cmd.Kind == draw::KindText && texttest::Shared()->RunText(cmd.Run) == std::optional<std::string_view>(c.reason))
        fixedBoxes++;
    EXPECT_EQ(fixedBoxes > 0, c.shown) << model::String(c.level) << " " << c.reason;
    EXPECT_GE(placed.size(), c.shown ? 2u : 1u);
  }
  // Spokes, in ring order (warn first, then ok): the warn colour at 45 %, the edge colour.
  std::vector<draw::Color> spokes;
  // Reads the drawing left by the last case. The spokes are told from other lines by their width
  // of 1, and the Warn neighbour comes first because groups are ordered worst first.
  for (const auto& cmd : list.Commands())
    if (cmd.Kind == draw::KindLine && cmd.Width == 1) spokes.push_back(cmd.Color);
  ASSERT_GE(spokes.size(), 2u);
  EXPECT_FLOAT_EQ(spokes[0].R, th.Status.Warn.R);
  EXPECT_FLOAT_EQ(spokes[0].A, th.Status.Warn.A * 0.45f);
  EXPECT_FLOAT_EQ(spokes[1].R, th.Colours.Edge.R);
  EXPECT_FLOAT_EQ(spokes[1].A, th.Colours.Edge.A);
}

}  // namespace
}  // namespace vantrel::detail

namespace vantrel::detail {
namespace {

using namespace testing;

TEST_F(Open, CrowdedLabelsLeftOutGlyphsKept) {
  // Sixteen long-named neighbours on the smallest ring: their labels collide.
  std::vector<model::Entity> es{entity("a", "service", "api")};
  std::vector<model::Edge> edges;
  for (int i = 0; i < 16; i++) {
    std::string id = "n" + std::to_string(i);
    es.push_back(entity("a", "service", id, "a-rather-long-name-" + std::to_string(i)));
    // Alternating the direction splits the neighbours into eight under "depends on" and eight
    // under "used by". A group shows at most eight, so with a single direction half of them would
    // be missing from the ring.
    edges.push_back(i % 2 ? edge(ref("a", "service", id), "depends_on", api) : edge(api, "depends_on", ref("a", "service", id)));
  }
  commit(es, edges);
  openNow(api);
  list.Reset();
  // At a width of 700 the radius is raised to its lower bound of 80, which packs the sixteen nodes
  // as tightly as the lens allows.
  lens.Draw(list, th, {0, 0, 700, 300}, {0, 0, 700, 300});
  size_t names = 0, glyphs = 0;
  for (const auto& c : list.Commands()) {
    if (c.Kind == draw::KindText) {
      auto t = texttest::Shared()->RunText(c.Run);
      if (t && t->rfind("a-rather-long", 0) == 0) names++;
    }
    if (c.Kind == draw::KindFill && c.Rect.W == 18 && c.Rect.H == 18) glyphs++;  // radius 9 discs
  }
  EXPECT_EQ(glyphs, 16u) << "every node glyph is drawn";
  EXPECT_GT(names, 0u);
  EXPECT_LT(names, 16u) << "labels that would overlap are left out";
  // No two placed boxes overlap but the fixed ones (name, reason).
  const auto& placed = lensProbe::placed(lens);
  // Starts at 1 because box 0 is the centre name's, which is fixed. The comparisons are strict, so
  // boxes that only touch don't count as overlapping.
  for (size_t i = 1; i < placed.size(); i++)
    for (size_t j = i + 1; j < placed.size(); j++) {
      const auto &a = placed[i], &b = placed[j];
      EXPECT_FALSE(a.X < b.X + b.W && a.X + a.W > b.X && a.Y < b.Y + b.H && a.Y + a.H > b.Y) << i << " " << j;
    }
}

}  // namespace
}  // namespace vantrel::detail

namespace vantrel::detail {
namespace {

using namespace testing;

TEST_F(Open, ModuleTextsBoundedBeforeShaping) {
  // The name, the reason, the attribute and the event message below are each longer than the
  // 512-byte cap, so one that reached the text system uncut would show up in longest.
  auto e = entity("a", "service", "api", std::string(1000, 'n'), model::StatusLevel::Warn, std::string(900, 'r'));
  e.Attrs["blob"] = model::String(std::string(10'000, 'v'));
  for (int i = 0; i < 200; i++) e.Tags.push_back("tag" + std::to_string(i));
  commit({e}, {}, {event(api, 1'780'000'000, model::Severity::Info, std::string(3000, 'm'))});
  openNow(api);
  draw();
  // Sizes are in bytes, as is the cap, so the ellipsis counts as three and the middle dot as two.
  size_t longest = 0;
  for (const auto& c : list.Commands())
    if (c.Kind == draw::KindText)
      if (auto t = texttest::Shared()->RunText(c.Run)) longest = std::max(longest, t->size());
  // 511 bytes and "…" (3 bytes), the status line's "warn · " in front of a reason.
  EXPECT_LE(longest, std::string("warn · ").size() + 514);
  // The lower bound shows that long texts were drawn and cut near the cap; without it an empty
  // drawing would pass as well.
  EXPECT_GT(longest, 500u);
}

}  // namespace
}  // namespace vantrel::detail
