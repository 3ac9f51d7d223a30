/*
 * Checks the lens from the outside through its names, head, hits and dumps, and through lensProbe
 * where a test must set or read inner state. The first tests each build a small world and step
 * through labels, roots, transitions, measures and selection. Two table tests then compare a lens
 * that was updated in place with one built afresh from the same data, using the text from shows,
 * and check by the address of the node array whether the tree was patched or rebuilt. The last
 * test compares dumps with stored golden files.
 */
#include "internal/lens/treemap/treemap.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/lens/treemap/lens_fixture.h"
#include "sdk/data/filter.h"

namespace vantrel::treemap::testing {
namespace {

using model::EntityRef;

model::Entity ent(const std::string& ref, model::AttrMap attrs = {}) { return fixtureEntity(ref, std::move(attrs)); }
model::AttrMap bytes(double n) { return {{"size_bytes", model::Number(n).In("bytes")}}; }

// Restarts one character after each match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// A text attribute gives nothing to size by. The head says so, and the absence of fills in the
// dump shows that no tile was painted.
TEST_F(Treemap, AWorldWithoutNumbersHasNoMeasureAndSaysSo) {
  commit({.Upserts = {ent("p/host/a", {{"role", model::String("db")}})}});
  open();
  EXPECT_FALSE(lens.Measure());
  EXPECT_EQ(lens.Tiles(), 0u);
  std::string d = draw();
  EXPECT_NE(d.find("\"nothing to size by: no numbers in bytes, counts, seconds or rates\""), std::string::npos) << d;
  EXPECT_EQ(count(d, "fill "), 0u) << d;
}

// At the top, entities are grouped under a tile per kind. The names come out level by level, and
// the classes in the order of their refs although c2 is the largest. The head counts the four
// entities and leaves out the two kind tiles.
TEST_F(Treemap, LabelsKindsEntitiesAndRestTiles) {
  model::ChangeSet cs;
  for (int i = 0; i < 3; i++) cs.Upserts.push_back(ent("p/class/c" + std::to_string(i), bytes(1024.0 * (i + 1))));
  cs.Upserts.push_back(ent("p/host/h", bytes(4096)));
  commit(std::move(cs));
  open();
  ASSERT_TRUE(lens.Measure());
  EXPECT_EQ(lens.Measure()->Name, "size_bytes");
  EXPECT_EQ(names(), (std::vector<std::string>{"classes", "hosts", "c0", "c1", "c2", "h"}));
  EXPECT_EQ(lens.TileValue(2), "1 KiB");
  EXPECT_EQ(lens.Head(), "  \u00b7  4 tiles");
  // Hit and ScreenOf work on laid out tiles, and the layout happens in Draw.
  draw();
  // Hit gives the innermost tile; ScreenOf a leaf is its pixel-snapped centre.
  for (const char* ref : {"p/class/c2", "p/host/h"}) {
    auto p = lens.ScreenOf(EntityRef(ref));
    ASSERT_TRUE(p) << ref;
    EXPECT_EQ(lens.Hit(*p), EntityRef(ref));
  }
  EXPECT_FALSE(lens.ScreenOf(EntityRef("p/host/none")));
  // A kind tile is hit as no entity but is a drill target.
  const tile::Tile& kindTile = lens.Laid().Tiles[0];
  // Two units in from the corner lies in the header band, above the tiles inside, so the kind tile
  // itself is the innermost one there.
  draw::Point header{kindTile.Rect.X + 2, kindTile.Rect.Y + 2};
  EXPECT_FALSE(lens.Hit(header));
  EXPECT_EQ(lens.Target(header), (Root{.Kind = "class"}));
  EXPECT_FALSE(lens.Target(*lens.ScreenOf(EntityRef("p/host/h"))));
}

// Fills the tiles by hand to test the wording apart from the layout. In the first case 12 leaves
// sit under one group, and the 30 summed entities are split into 29 inside the group and 1 at the
// top, so the sum has to cover both levels.
TEST_F(Treemap, DescribesWhatIsShown) {
  commit({.Upserts = {ent("p/host/a", bytes(1))}});
  open();
  struct {
    int leaves, summed, clamped;
    std::string used, want;
  } cases[] = {
      {12, 30, 2, "disk_used", "  \u00b7  12 tiles and 30 summed as more  \u00b7  filled by disk_used  \u00b7  2 fills out of range"},
      {1, 0, 0, "", "  \u00b7  1 tiles"},
      {3, 0, 1, "", "  \u00b7  3 tiles  \u00b7  1 fills out of range"},
  };
  for (const auto& c : cases) {
    auto& tiles = lensProbe::tiles(lens);
    tiles.clear();
    tiles.push_back({.node = 0, .weight = 1, .parent = -1});  // a group: not counted
    for (int i = 0; i < c.leaves; i++) tiles.push_back({.node = 1, .weight = 1, .parent = 0});
    if (c.summed) tiles.push_back({.node = -1, .more = c.summed - 1, .weight = 1, .parent = 0});
    if (c.summed) tiles.push_back({.node = -1, .more = 1, .weight = 1, .parent = -1});
    lensProbe::tree(lens).Clamped = c.clamped;
    lensProbe::measure(lens).Used = c.used;
    lensProbe::describe(lens);
    EXPECT_EQ(lens.Head(), c.want);
  }
}

// A kind as root leaves just its own entities, hence one tile from a world of two. The way up from
// a kind is the top, and from the top there is none.
TEST_F(Treemap, DrilledIntoAKindNamesItsPlural) {
  commit({.Upserts = {ent("p/host/a", bytes(1)), ent("p/class/b", bytes(2))}});
  open();
  for (auto [kind, want] : {std::pair{"host", "  \u00b7  in hosts  \u00b7  1 tiles"}, {"class", "  \u00b7  in classes  \u00b7  1 tiles"}}) {
    lens.SetRoot({.Kind = kind});
    EXPECT_EQ(lens.Head(), want);
    EXPECT_EQ(lens.Up(), Root{});
  }
  lens.Home();
  EXPECT_TRUE(lens.Root().Top());
  EXPECT_FALSE(lens.Up());
}

// Tries both sides of the limits for the bar, the strip and the mark.
TEST_F(Treemap, BarsAndStripsNeedRoom) {
  commit({.Upserts = {ent("p/host/a", bytes(1))}});
  open();
  // The bar and strip are drawn directly through the probe below, so a full draw has to set the
  // geometry first.
  draw();
  // Two fills are the track and the filled part, one is the track of a bar at 0, and none means no
  // bar. A width of 7 or a height of 8 is just too small, while 8 by 9 is just enough.
  struct {
    double fill;
    draw::Rect r;
    size_t fills;
  } bars[] = {
      {0.5, {0, 0, 40, 20}, 2}, {0, {0, 0, 40, 20}, 1},  {NAN, {0, 0, 40, 20}, 0},
      {0.5, {0, 0, 7, 20}, 0},  {0.5, {0, 0, 40, 8}, 0}, {0.5, {0, 0, 8, 9}, 2},
  };
  for (const auto& b : bars) {
    list.Reset();
    lensProbe::bar(lens, list, th, b.fill, b.r);
    EXPECT_EQ(count(texttest::Dump(list), "fill "), b.fills) << b.fill << " in " << b.r.W << "x" << b.r.H;
  }
  // A strip needs a width of 6 and a mark one of 24, so a warning at 23 keeps its strip and loses
  // its mark. Unknown does not rank as worse than OK and draws nothing.
  struct {
    model::StatusLevel s;
    float w;
    size_t strips;
    bool mark;
  } edges[] = {
      {model::StatusLevel::OK, 100, 0, false},  {model::StatusLevel::Unknown, 100, 0, false},
      {model::StatusLevel::Warn, 100, 1, true}, {model::StatusLevel::Warn, 23, 1, false},
      {model::StatusLevel::Crit, 5, 0, false},  {model::StatusLevel::Down, 30, 1, true},
  };
  for (const auto& e : edges) {
    list.Reset();
    lensProbe::edge(lens, list, th, e.s, {0, 0, e.w, 40});
    std::string d = texttest::Dump(list);
    size_t strips = count(d, "fill 0,0 3x40");
    EXPECT_EQ(strips, e.strips) << d;
    // The strip takes one line of the dump, so further lines can come only from the mark.
    EXPECT_EQ(count(d, "\n") > strips, e.mark) << d;
  }
}

// The host has no size of its own and is in the tree through its disks, which makes it a group and
// a drill target.
TEST_F(Treemap, GroupTilesLocateAtTheirHeaderOrNowhere) {
  commit({.Upserts = {ent("p/host/h"), ent("p/disk/a", bytes(3)), ent("p/disk/b", bytes(1))},
          .Edges = {edge("p/host/h", "p/disk/a"), edge("p/host/h", "p/disk/b")}});
  open();
  draw();
  ASSERT_TRUE(lens.Drillable(EntityRef("p/host/h")));
  EXPECT_FALSE(lens.Drillable(EntityRef("p/disk/a")));
  auto p = lens.ScreenOf(EntityRef("p/host/h"));
  ASSERT_TRUE(p);
  // The tiles run level by level: the kind at 0, then the host, then its disks.
  size_t i = 1;  // hosts, then h
  const tile::Tile& t = lens.Laid().Tiles[i];
  ASSERT_TRUE(t.Group);
  // The middle of a group would lie on one of its children, so its place is the middle of the
  // header.
  EXPECT_FLOAT_EQ(p->Y, t.Rect.Y + t.Header / 2);
  // Too low for a header band: no place.
  frame.Content = {0, 0, 800, 60};
  draw();
  // Whether 60 units leave room for a header depends on the font metrics, so the check applies
  // only when the header is gone.
  if (lens.Laid().Tiles[i].Header <= 0) {
    EXPECT_FALSE(lens.ScreenOf(EntityRef("p/host/h")));
  }
  // Drilling into the host makes its disks the top level.
  lens.SetRoot({.Ref = EntityRef("p/host/h")});
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  // The way up from an entity leads to its kind, not straight to the top, and zooming out by one
  // step takes the same way.
  EXPECT_EQ(lens.Up(), (Root{.Kind = "host"}));
  lens.ZoomStep(-1);
  EXPECT_EQ(lens.Root(), (Root{.Kind = "host"}));
}

// The two hosts are one merged group through same_as, so a root given by either member must come
// out as the group's face.
TEST_F(Treemap, RootsOfMembersAndTransitions) {
  commit({.Upserts = {ent("p/host/h"), ent("q/host/h2"), ent("p/disk/a", bytes(3)), ent("p/disk/b", bytes(1)),
                      ent("p/vm/v", bytes(5))},
          .Edges = {edge("p/host/h", "p/disk/a"), edge("p/host/h", "p/disk/b"), edge("p/host/h", "q/host/h2", "same_as")}});
  // The groups are computed from the snapshot, so this has to follow the commit and come before
  // the open.
  view.Merge = model::GroupsOf(snap);
  open({100, 100});
  EXPECT_EQ(lensProbe::pend(lens), 1);
  // Nothing has been drawn yet, so there are no tile places to animate between. The step must
  // leave the progress at 0 instead of using up the transition unseen.
  lens.Step(th.Motion.Normal, th);
  EXPECT_FALSE(lens.Settled()) << "a pending transition waits for its layout";
  EXPECT_EQ(lensProbe::t(lens), 0);
  settle();
  ASSERT_TRUE(lens.Settled());

  // A member drills in as its face, from its tile.
  EntityRef faceRef = view.Merge.Face(EntityRef("q/host/h2"));
  // Both a ref and a kind are given here. The ref decides, and the stored root keeps no kind.
  lens.SetRoot({.Ref = EntityRef("q/host/h2"), .Kind = "host"});
  EXPECT_EQ(lens.Root(), (Root{.Ref = faceRef}));
  EXPECT_EQ(lensProbe::pend(lens), 2);
  // The first draw starts the zoom without advancing it; time moves in Step. The second draw
  // therefore still shows the transform.
  draw();
  EXPECT_EQ(lensProbe::t(lens), 0);
  EXPECT_NE(draw().find("transform"), std::string::npos);
  settle();
  // The same root again, or a sideways jump, starts nothing.
  lens.SetRoot({.Ref = faceRef});
  EXPECT_TRUE(lens.Settled());
  // The vm kind neither contains the host nor lies inside it, so there is no tile to zoom from or
  // to.
  lens.SetRoot({.Kind = "vm"});
  EXPECT_TRUE(lens.Settled());
  EXPECT_EQ(lens.Root(), (Root{.Kind = "vm"}));
  // Out to the top animates; with reduced motion nothing does.
  lens.Home();
  EXPECT_FALSE(lens.Settled());
  settle();
  // With reduced motion even a change of root that would animate settles at once, without a draw
  // in between.
  lens.SetReduceMotion(true);
  lens.SetRoot({.Kind = "host"});
  EXPECT_TRUE(lens.Settled());
  lens.SetRoot({.Ref = faceRef});
  EXPECT_TRUE(lens.Settled());
}

// At progress 0 the transform must lay the source exactly over the destination. Here 400 by 200
// shrinks to 100 by 50, a scale of 0.25, and the shift is 50 - 10 * 0.25 = 47.5 across and 60 - 20
// * 0.25 = 55 down. At progress 1 it must be the identity, so that the last moving frame meets the
// first one at rest.
TEST_F(Treemap, AffineMapsSourceOntoDestinationAtTheStart) {
  commit({.Upserts = {ent("p/host/a", bytes(1))}});
  open();
  draw::Rect src{10, 20, 400, 200}, dst{50, 60, 100, 50};
  auto apply = [](const draw::Affine& a, float x, float y) { return draw::Point{a.A * x + a.C * y + a.E, a.B * x + a.D * y + a.F}; };
  lensProbe::setMove(lens, src, dst, 0);
  // Two opposite corners are enough to fix a scale and a shift on both axes.
  draw::Affine a = lensProbe::affine(lens);
  draw::Point tl = apply(a, src.X, src.Y), br = apply(a, src.X + src.W, src.Y + src.H);
  EXPECT_FLOAT_EQ(tl.X, dst.X);
  EXPECT_FLOAT_EQ(tl.Y, dst.Y);
  EXPECT_FLOAT_EQ(br.X, dst.X + dst.W);
  EXPECT_FLOAT_EQ(br.Y, dst.Y + dst.H);
  lensProbe::setMove(lens, src, dst, 1);
  a = lensProbe::affine(lens);
  EXPECT_EQ((std::vector<float>{a.A, a.B, a.C, a.D, a.E, a.F}), (std::vector<float>{1, 0, 0, 1, 0, 0}));
}

// Attribute measures come before those of the catalogue, and a percentage is no measure at all. A
// total is paired with its used metric, which still remains a measure by itself.
TEST_F(Treemap, MeasuresFromTheCatalogue) {
  commit({.Upserts = {ent("p/host/a", bytes(10)), ent("p/host/b", bytes(20)), ent("p/disk/d", bytes(1))}});
  lens.SetCatalogue({{"p", "net.rx_bytes", "bytes", {"host"}, false},
                     {"p", "disk.io_total", "count", {"disk"}, true},
                     {"p", "disk.io_used", "count", {"disk"}, true},
                     {"p", "cpu", "percent", {}, false}});
  open();
  std::vector<std::string> got;
  // Writes a measure as its name, a star for a metric, an exclamation mark for an extra one, and
  // the name of what fills it after the slash.
  for (const auto& m : lens.Measures()) got.push_back(m.Name + (m.Metric ? "*" : "") + (m.Extra ? "!" : "") + "/" + m.Used);
  EXPECT_EQ(got, (std::vector<std::string>{"size_bytes/", "net.rx_bytes*/", "disk.io_total*!/disk.io_used",
                                           "disk.io_used*!/"}));
  // The current measure is an attribute and needs no series.
  EXPECT_TRUE(lens.Series().empty());
  ASSERT_TRUE(lens.Choose("net.rx_bytes"));
  EXPECT_FALSE(lens.Choose("cpu"));
  // The metric belongs to hosts, so the disk asks for no series.
  EXPECT_EQ(lens.Series().size(), 2u);
  // The refused choice above leaves net.rx_bytes in place, which has no values until the first
  // delivery.
  EXPECT_EQ(lens.Tiles(), 0u) << "no series yet";
  auto s = [](const char* ref, std::vector<double> v) {
    auto x = std::make_shared<data::Series>();
    x->Ref = {EntityRef(ref), "net.rx_bytes"};
    for (size_t i = 0; i < v.size(); i++) x->Points.push_back({int64_t(i + 1), v[i]});
    return std::shared_ptr<const data::Series>(x);
  };
  // The last point counts, so the host a with 5 and 7 is sized by 7.
  std::vector<std::shared_ptr<const data::Series>> batch{s("p/host/a", {5, 7}), s("p/host/b", {1})};
  lens.SetSeries(batch);
  EXPECT_EQ(names(), (std::vector<std::string>{"hosts", "a", "b"}));
  EXPECT_EQ(lens.TileValue(1), "7 B");
  // Trailing not-a-number points keep the previous value.
  batch = {s("p/host/a", {9, NAN, NAN})};
  lens.SetSeries(batch);
  EXPECT_EQ(lens.TileValue(1), "9 B");
  // A series with nothing but gaps also leaves the 9 from the delivery before.
  batch = {s("p/host/a", {NAN})};
  lens.SetSeries(batch);
  EXPECT_EQ(lens.TileValue(1), "9 B");
  // Next wraps both ways.
  lens.Next(-1);
  EXPECT_EQ(lens.Measure()->Name, "size_bytes");
  lens.Next(-1);
  EXPECT_EQ(lens.Measure()->Name, "disk.io_used");
  lens.Next(1);
  EXPECT_EQ(lens.Measure()->Name, "size_bytes");
}

// A closed lens cannot check a name against a world, so Choose accepts any name and the next open
// decides. An unknown one falls back to the measure chosen before, which outlives the close.
TEST_F(Treemap, ChooseWhileClosedAppliesAtTheNextOpen) {
  commit({.Upserts = {ent("p/host/a", bytes(10)), ent("p/host/b", {{"rows", model::Number(3).In("count")}})}});
  EXPECT_TRUE(lens.Choose("rows"));
  open();
  EXPECT_EQ(lens.Measure()->Name, "rows");
  lens.Close();
  EXPECT_TRUE(lens.Choose("nothing"));
  open();
  EXPECT_EQ(lens.Measure()->Name, "rows") << "unknown names are forgotten";
}

// A new selection that has no tile in the current view moves the lens to where it has one, first
// by changing the root and then by changing the measure.
TEST_F(Treemap, FollowsTheSelectionAcrossMeasuresAndRoots) {
  commit({.Upserts = {ent("p/host/h"), ent("p/disk/a", bytes(3)), ent("p/disk/b", bytes(1)),
                      ent("p/vm/v", {{"rows", model::Number(3).In("count")}})},
          .Edges = {edge("p/host/h", "p/disk/a"), edge("p/host/h", "p/disk/b")}});
  open();
  EXPECT_EQ(lens.Measure()->Name, "size_bytes");
  lens.SetRoot({.Ref = EntityRef("p/host/h")});
  // In the tree, but under another root: back to the top.
  view.Selected = {EntityRef("p/host/h")};
  // The host is the root itself here, so just its disks are tiles, and the lens has to go up to
  // show it.
  EXPECT_TRUE(lens.Update(view));
  EXPECT_TRUE(lens.Root().Top());
  // Not in the tree, but valued under another measure: that measure.
  view.Selected = {EntityRef("p/vm/v")};
  // The vm has rows but no bytes, so no root under size_bytes could show it.
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(lens.Measure()->Name, "rows");
  EXPECT_FALSE(lens.Update(view)) << "nothing changed";
}

// What a lens shows and holds: its drawing, head, series, measures and tree.
std::string shows(Lens& l) {
  // Theme and frame are fixed, so two texts differ only through what the lenses hold.
  theme::Theme th = theme::Default();
  lens::Frame frame{.Full = {0, 0, 800, 500}, .Content = {0, 0, 800, 500}};
  draw::List list;
  l.Draw(list, th, frame);
  std::string out = texttest::Dump(list) + "head:" + std::string(l.Head()) + "\n";
  for (const data::SeriesRef& r : l.Series()) out += "series " + r.Entity.String() + " " + r.Metric + "\n";
  for (const Measure& m : l.Measures()) out += m.Name + "/" + m.Used + "/" + std::to_string(m.N) + "\n";
  const Tree& t = lensProbe::tree(l);
  out += "clamped " + std::to_string(t.Clamped) + "\n";
  // Sizes and fills are listed besides the drawing, where rounding could hide a difference. As
  // text, two NaN values compare equal, which they would not as numbers.
  for (const Node& n : t.Nodes)
    out += n.Ref.String() + " " + n.Kind.String() + " " + std::to_string(n.Parent) + " " + std::to_string(n.Size) + " " +
           std::to_string(n.Fill) + "\n";
  return out;
}

// A snapshot under the same groups and filter is taken by patching the
// tree; the lens must then show exactly what a lens opened on that snapshot
// shows.
TEST(TreemapSnapshot, ChangedSnapshotsShowWhatAFreshLensShows) {
  auto named = [](model::Entity e, const char* name, model::StatusLevel s) {
    e.Name = name;
    e.Status.Level = s;
    return e;
  };
  auto sized = [](const char* ref, model::AttrMap attrs) { return ent(ref, std::move(attrs)); };
  // Covers what the cases need: disks linked by parent_of and by owns, a merged pair a and a2 with
  // different sizes, a disk d without a size that stays outside the tree, and a vm valued by rows
  // alone.
  model::ChangeSet base{
      .Upserts = {ent("p/host/h1"), ent("p/host/h2"), sized("p/disk/a", disk(100, 50)), sized("p/disk/b", disk(200, 20)),
                  sized("p/disk/c", disk(50, 10)), ent("p/disk/d"), sized("q/disk/a2", disk(1000, 1000)),
                  sized("p/vm/v", {{"rows", model::Number(3).In("count")}})},
      .Edges = {edge("p/host/h1", "p/disk/a"), edge("p/host/h1", "p/disk/b"), edge("p/host/h2", "p/disk/c", model::kOwns),
                edge("p/disk/a", "q/disk/a2", model::kSameAs)}};
  // Adds a count beside the bytes, so that another measure changes while the current one keeps its
  // sizes.
  auto counted = [&](const char* ref, model::AttrMap attrs) {
    attrs.emplace("rows", model::Number(7).In("count"));
    return sized(ref, std::move(attrs));
  };
  const auto Warn = model::StatusLevel::Warn, Crit = model::StatusLevel::Crit;
  auto up = [](std::vector<model::Entity> es) { return model::ChangeSet{.Upserts = std::move(es)}; };
  // apart: no merge groups, as when the person shows merged entities apart.
  struct {
    // A patch is expected while the same nodes stay in the tree with the same links and groups,
    // whatever happens to their names, status, sizes and fills. When a sized node comes or goes, a
    // link between nodes changes or a group gains a member, the tree has to be rebuilt.
    const char* what;
    model::ChangeSet change;
    std::string filter;
    Root root;
    bool apart, patched;
    bool metric = false;  // sized by the series of disk.bytes of a, b and c
  } cases[] = {
      {"a size grows", up({sized("p/disk/b", disk(900, 20))}), "", {}, false, true},
      {"a used value beyond its size", up({sized("p/disk/c", disk(50, 500))}), "", {}, false, true},
      {"a size not a number", up({sized("p/disk/b", disk(NAN, 20))}), "", {}, false, true},
      {"names and status", up({named(ent("p/disk/a", disk(100, 50)), "alpha", Crit), named(ent("p/host/h1"), "one", Warn)}),
       "", {}, false, true},
      {"the face loses its size to its member's", up({ent("p/disk/a")}), "", {}, false, true},
      {"a merged member changes", up({sized("q/disk/a2", disk(1, 1))}), "", {}, false, true},
      {"counts of another measure", up({counted("p/disk/a", disk(100, 50)), counted("p/disk/b", disk(200, 20))}), "", {},
       false, true},
      {"drilled in", up({sized("p/disk/a", disk(300, 50))}), "", {.Ref = EntityRef("p/host/h1")}, false, true},
      {"drilled into a kind", up({sized("p/disk/c", disk(5, 1))}), "", {.Kind = "host"}, false, true},
      {"filtered and still passing", up({sized("p/disk/b", disk(900, 20))}), "used_bytes<100", {}, false, true},
      {"a size is lost", up({ent("p/disk/c")}), "", {}, false, false},
      {"a size is gained", up({sized("p/disk/d", disk(10, 5))}), "", {}, false, false},
      {"the filter no longer passes", up({sized("p/disk/b", disk(200, 150))}), "used_bytes<100", {}, false, false},
      {"the measure goes", up({ent("p/disk/a"), ent("p/disk/b"), ent("p/disk/c"), ent("q/disk/a2")}), "", {}, false, false},
      {"merged, a link comes: the same groups made anew", {.Edges = {edge("p/host/h2", "p/disk/d")}}, "", {}, false, true},
      {"merged, a member joins", {.Upserts = {ent("r/disk/a3")}, .Edges = {edge("p/disk/a", "r/disk/a3", model::kSameAs)}},
       "", {}, false, false},
      {"an unsized entity comes", up({ent("p/proc/x")}), "", {}, true, true},
      {"an unsized entity goes", {.Removes = {EntityRef("p/disk/d")}}, "", {}, true, true},
      {"a sized entity comes", up({sized("p/disk/e", disk(5, 1))}), "", {}, true, false},
      {"a sized entity goes", {.Removes = {EntityRef("p/disk/b")}}, "", {}, true, false},
      {"a link into an entity outside the tree", {.Edges = {edge("p/host/h2", "p/disk/d")}}, "", {}, true, true},
      {"a link out of the tree and a size", {.Upserts = {sized("p/disk/b", disk(700, 20))},
                                             .Edges = {edge("p/disk/a", "p/vm/v", model::kOwns)}},
       "", {}, true, true},
      {"a link into the tree comes", {.Edges = {edge("p/host/h2", "p/disk/a")}}, "", {}, true, false},
      {"a link into the tree goes", {.RemoveEdges = {{.From = "p/host/h1", .To = "p/disk/b", .Rel = model::kParentOf}}},
       "", {}, true, false},
      {"metric: a disk without a value comes", up({ent("p/disk/e")}), "", {}, true, true, true},
      {"metric: a disk without a value goes", {.Removes = {EntityRef("p/disk/d")}}, "", {}, true, true, true},
      {"metric: sizes of the attribute change", up({sized("p/disk/a", disk(1, 1))}), "", {}, false, true, true},
  };
  // The values equal the sizes in the base world. Disk d gets none, so it stays outside the tree
  // under the metric as well.
  std::vector<std::shared_ptr<const data::Series>> series;
  for (auto [ref, v] : {std::pair{"p/disk/a", 100.0}, {"p/disk/b", 200.0}, {"p/disk/c", 50.0}}) {
    auto x = std::make_shared<data::Series>();
    x->Ref = {EntityRef(ref), "disk.bytes"};
    x->Points.push_back({1, v});
    series.push_back(x);
  }
  // Brings either lens to the same state by the same calls. The catalogue is set before opening so
  // that the metric can be chosen, and the series are delivered once it is. Reduced motion keeps a
  // zoom from making the two drawings differ.
  auto start = [&](Lens& l, const lens::View& v, const auto& c) {
    l.SetReduceMotion(true);
    if (c.metric) l.SetCatalogue({{"p", "disk.bytes", "bytes", {"disk"}, false}});
    l.Open(v, {});
    if (c.metric) {
      ASSERT_TRUE(l.Choose("disk.bytes"));
      l.SetSeries(series);
    }
    l.SetRoot(c.root);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model::Store store;
    // Applies a copy, since the base world is needed again for the next case.
    auto [before, err] = store.Apply(model::ChangeSet(base));
    ASSERT_FALSE(err) << err.Text();
    lens::View v{.World = before, .Merge = c.apart ? model::Groups() : model::GroupsOf(before)};
    if (!c.filter.empty()) {
      auto f = data::ParseFilter(c.filter);
      ASSERT_TRUE(f.has_value());
      v.Filter = std::make_shared<const data::Filter>(*f);
    }
    Lens held(&textSystem());
    start(held, v, c);
    // Draws once before the change, so that labels, layout and head are already filled and
    // anything the update fails to refresh shows up in the comparison.
    shows(held);
    // A patch writes into the existing array, while a rebuilt tree brings a new one, so the
    // address tells them apart.
    const Node* nodes = lensProbe::tree(held).Nodes.data();

    auto [after, err2] = store.Apply(model::ChangeSet(c.change));
    ASSERT_FALSE(err2) << err2.Text();
    // The merge groups follow the world as the app keeps them.
    if (!c.apart) v.Merge = after->SameGraph(before.get()) ? v.Merge.In(after) : model::GroupsOf(after);
    v.World = after;
    EXPECT_TRUE(held.Update(v));
    EXPECT_EQ(lensProbe::tree(held).Nodes.data() == nodes, c.patched);

    // The held lens may carry groups moved over to the new snapshot. The fresh one gets groups
    // computed from it, and both must show the same.
    lens::View fresh = v;
    if (!c.apart) fresh.Merge = model::GroupsOf(after);
    Lens built(&textSystem());
    start(built, fresh, c);
    EXPECT_EQ(shows(held), shows(built));
  }
}

// Series deliveries patch the sizes and fills of a metric measure; the lens
// must show what a lens given the same latest values at once shows.
TEST(TreemapSeries, DeliveriesShowWhatAFreshLensShows) {
  // The entities have no numbers, so sizes and fills come from the series alone.
  model::Store store;
  auto [w, err] = store.Apply(model::ChangeSet{
      .Upserts = {ent("p/host/h"), ent("p/disk/a"), ent("p/disk/b"), ent("p/disk/c")},
      .Edges = {edge("p/host/h", "p/disk/a"), edge("p/host/h", "p/disk/b"), edge("p/host/h", "p/disk/c")}});
  ASSERT_FALSE(err) << err.Text();
  auto s = [](const char* ref, const char* metric, std::vector<double> v) {
    auto x = std::make_shared<data::Series>();
    x->Ref = {EntityRef(ref), metric};
    for (size_t i = 0; i < v.size(); i++) x->Points.push_back({int64_t(i + 1), v[i]});
    return std::shared_ptr<const data::Series>(x);
  };
  using batch = std::vector<std::shared_ptr<const data::Series>>;
  // Disk c is linked to the host but gets no value, so it is not in the tree until a case gives it
  // one.
  const batch first{s("p/disk/a", "disk.total", {100}), s("p/disk/b", "disk.total", {200}),
                    s("p/disk/a", "disk.used", {50}), s("p/disk/b", "disk.used", {20})};
  // Only the first size of c adds a node and forces a rebuild. In the delivery with two sizes for
  // a, the used value 6 exceeds the first size 5 but not the later 8, so the fill must end at 6 /
  // 8 = 0.75.
  struct {
    const char* what;
    batch next;
    bool patched;
  } cases[] = {
      {"a size moves", {s("p/disk/a", "disk.total", {100, 300})}, true},
      {"a used value beyond its size", {s("p/disk/b", "disk.used", {900})}, true},
      {"the same values again", first, true},
      {"trailing gaps keep the value", {s("p/disk/a", "disk.total", {7, NAN})}, true},
      {"a size and its used value, twice", {s("p/disk/a", "disk.total", {5}), s("p/disk/a", "disk.used", {6}),
                                           s("p/disk/a", "disk.total", {8})}, true},
      {"a first size", {s("p/disk/c", "disk.total", {10})}, false},
      {"another metric", {s("p/disk/c", "disk.reads", {10})}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = [&](Lens& l, const std::vector<batch>& deliveries) {
      l.SetReduceMotion(true);
      l.SetCatalogue({{"p", "disk.total", "bytes", {"disk"}, false}, {"p", "disk.used", "bytes", {"disk"}, false}});
      l.Open({.World = w}, {});
      ASSERT_TRUE(l.Choose("disk.total"));
      ASSERT_EQ(l.Measure()->Used, "disk.used");
      for (const batch& b : deliveries) l.SetSeries(b);
    };
    Lens held(&textSystem()), built(&textSystem());
    start(held, {first});
    // Draws before the next delivery, so that stale labels or places would show.
    shows(held);
    const Node* nodes = lensProbe::tree(held).Nodes.data();
    held.SetSeries(c.next);
    EXPECT_EQ(lensProbe::tree(held).Nodes.data() == nodes, c.patched);
    // The new series go behind the first ones, so the latest value wins within this one batch just
    // as it does across the two deliveries.
    batch all = first;
    all.insert(all.end(), c.next.begin(), c.next.end());
    start(built, {all});
    EXPECT_EQ(shows(held), shows(built));
  }
}

// The measure is checked first, as the dumps depend on disks being filled by their used bytes.
TEST_F(Demo, GoldenDumps) {
  ASSERT_EQ(lens.Measure()->Used, "used_bytes");
  settle();
  golden(draw(), "top.dump");
  lens.SetRoot({.Ref = hosts[0]});
  // This draw starts the zoom into the host. Half the normal duration then leaves it midway, so
  // the second dump holds a moving frame with its transform and without tile labels.
  draw();
  lens.Step(th.Motion.Normal / 2, th);
  golden(draw(), "drilling.dump");
  settle();
  golden(draw(), "host.dump");
}

}  // namespace
}  // namespace vantrel::treemap::testing
