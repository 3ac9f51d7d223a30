// Picking and camera places, edges, labels, the far view and ripples.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/testing/golden.h"
#include "base/format.h"
#include "base/testing/alloc_counter.h"
#include "internal/demo/world.h"
#include "internal/lens/lens.h"
#include "internal/lens/topology/scene_fixture.h"
#include "internal/lens/topology/topology.h"
#include "sdk/data/filter.h"

namespace vantrel::topology {
namespace {

using namespace testing;
using model::Severity;
using model::StatusLevel;

// A mismatch with the stored text is reported through a non-fatal check, so the rest of the
// calling test still runs.
void golden(const std::string& got, const std::string& name) {
  base::Error err = base::MatchGoldenText(got, std::string(VANTREL_TESTDATA) + "/" + name);
  EXPECT_FALSE(err) << err.Text();
}

// The texts of the list's runs, in order.
std::vector<std::string> texts(const draw::List& list) {
  std::vector<std::string> out;
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind != draw::KindText) continue;
    auto t = textSystem().RunText(c.Run);
    // A run without text becomes "?" and is not skipped, so the result has one entry per text
    // command and comparisons of whole lists notice it.
    out.push_back(t ? std::string(*t) : "?");
  }
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Counts the line commands of width exactly 1, the width by which these tests pick out links. The
// condition is a bool, so each command adds 0 or 1.
int lines(const draw::List& list) {
  int n = 0;
  for (const draw::Command& c : list.Commands()) n += c.Kind == draw::KindLine && c.Width == 1;
  return n;
}

TEST(Far, CellsAndBlobs) {
  // The expected cells are the smallest powers of two not below 128 / zoom: 128 / 0.01 = 12800
  // gives 16384, 128 / 0.02 = 6400 gives 8192, and zoom 1 gives 128 exactly.
  EXPECT_EQ(cellFor(0.01), 16384);
  EXPECT_EQ(cellFor(0.02), 8192);
  EXPECT_EQ(cellFor(1), 128);
  EXPECT_EQ(cellFor(0.5), 256);
  struct row {
    double v;
    int32_t cell;
  } rows[] = {
      {-0.5 * 256, -1},
      {0, 0},
      {255.9, 0},
      {256, 1},
      {1e300, std::numeric_limits<int32_t>::max()},
      {-1e300, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
  };
  // The rows fix three rules. Division rounds down and not towards zero, so -128 / 256 lands in
  // cell -1. Finite values too large for int32 clamp to its ends. NaN and infinity go to cell 0,
  // so infinity does not clamp as 1e300 does.
  for (const row& r : rows) EXPECT_EQ(cellOf(r.v, 256), r.cell) << r.v;
  EXPECT_FLOAT_EQ(blobRadius(100), 30);
}

TEST(Far, SeparationShrinksToTheLeastRadius) {
  // A disc is given by its centre, radius, least radius, region and bin, where -1 means it has no
  // region or no bin. These two centres are 30 apart and the radii add up to 40, so both shrink to
  // 15, still above their least of 5.
  std::vector<farDisc> d{{{0, 0}, 20, 5, -1, 0}, {{30, 0}, 20, 5, -1, 1}};
  separate(d);
  EXPECT_FLOAT_EQ(d[0].r, 15);
  EXPECT_FLOAT_EQ(d[1].r, 15);
  // Region discs stay at 10 or more, so they still overlap.
  d = {{{0, 0}, 12, 10, 0, -1}, {{5, 0}, 12, 10, 1, -1}};
  // The centres are 5 apart, which would need radii far below the least of 10. Shrinking stops
  // there and the overlap of 20 against 5 is accepted.
  separate(d);
  EXPECT_EQ(d[0].r, 10);
  EXPECT_EQ(d[1].r, 10);
  // Touching discs are left alone.
  d = {{{0, 0}, 10, 5, -1, 0}, {{20, 0}, 10, 5, -1, 1}};
  separate(d);
  EXPECT_EQ(d[0].r, 10);
  EXPECT_EQ(d[1].r, 10);
}

TEST(Links, ShownByModeHoverFocusAndQuiet) {
  struct row {
    LinkMode mode;
    int32_t hover, focus;
    bool quiet, shown;
  } rows[] = {
      {2, -1, -1, true, true},   {2, -1, -1, false, true},  // all: everything
      {1, -1, -1, false, false}, {1, 5, -1, false, false},  // focus: only the ends of hover and focus
      {1, 0, -1, true, true},    {1, -1, 1, false, true},   //
      {0, -1, -1, false, true},  {0, -1, -1, true, false},  // groups: what is not quiet
      {0, 1, -1, true, true},    {0, -1, 0, true, true},    // and quiet ones of hover or focus
      {0, 7, 8, true, false},
  };
  for (const row& r : rows) {
    // The link joins nodes 0 and 1, and -1 means no hover or no focus. Indices such as 5, 7 and 8
    // are therefore nodes elsewhere, which must not bring the link out.
    EXPECT_EQ(linkShown(r.mode, 0, 1, r.quiet, r.hover, r.focus), r.shown)
        << int(r.mode) << " " << r.hover << " " << r.focus << " " << r.quiet;
  }
  // The fade is zoom / e^-1.7 held between 0.25 and 1. With e^-1.7 about 0.183, zoom 0.02 gives
  // 0.11 and is raised to 0.25, zoom 1 gives 5.5 and is cut to 1, and zoom 0.1 stays in between at
  // about 0.55.
  EXPECT_FLOAT_EQ(linkFade(0.02), 0.25f);
  EXPECT_FLOAT_EQ(linkFade(1), 1);
  EXPECT_NEAR(linkFade(0.1), 0.1 / std::exp(-1.7), 1e-6);
}

TEST(Labels, ShortNamesAreCutAtCharacterStarts) {
  struct row {
    std::string in, out;
  } rows[] = {
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(40, 'a'), std::string(31, 'a') + "\u2026"},
      // "é" takes bytes 30 and 31: the cut goes before it.
      {std::string(30, 'a') + "\u00e9" + std::string(8, 'b'), std::string(30, 'a') + "\u2026"},
      {std::string(29, 'a') + "\u00e9" + std::string(8, 'b'), std::string(29, 'a') + "\u00e9" + "\u2026"},
  };
  // The limit of 32 is measured in bytes of the input. A longer name keeps at most 31 bytes and
  // gets an ellipsis, and the cut moves back when byte 31 is inside a character. In the last row
  // "é" takes bytes 29 and 30, so it just fits and stays.
  for (const row& r : rows) {
    std::string buf;
    lens::AppendShort(buf, r.in, 32);
    EXPECT_EQ(buf, r.out);
  }
}

TEST(Ripples, OneUpdateMakesOneRippleAndTheOldestGoes) {
  ripples r;
  model::EntityRef a("csv/host/a"), b("csv/host/b");
  r.start(a, Severity::Error);
  // Starts for the same entity with no step between them merge into one ripple. It keeps the worst
  // severity, so the Warn that comes after Critical does not lower it.
  r.start(a, Severity::Error);
  r.start(a, Severity::Critical);
  r.start(a, Severity::Warn);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(r.live[0].sev, Severity::Critical);
  // The first argument is the time passed and the second the lifetime. Once the ripple has aged, a
  // new start for the same entity no longer merges with it.
  r.step(10, 100);
  r.start(a, Severity::Warn);  // a later update: a second ring
  EXPECT_EQ(r.n, 2);
  r.step(50, 100);  // ages 60 and 50
  // Two ripples for a are live, so 31 more make 33 against a capacity of 32. The names differ to
  // keep them from merging with each other.
  for (int i = 0; i < 31; i++) r.start(model::EntityRef("csv/host/x" + std::to_string(i)), Severity::Warn);
  ASSERT_EQ(r.n, 32);
  EXPECT_EQ(r.live[0].ref, a);
  EXPECT_EQ(r.live[0].age, 50);  // the first ripple was pushed out by the 33rd
  // The remaining ripple of a reaches age 100, equal to the lifetime, and that is enough to
  // expire. The 31 others are now at 50, so the next step of 50 removes them together.
  r.step(50, 100);
  EXPECT_EQ(r.n, 31);  // expired from the front
  EXPECT_EQ(r.live[0].age, 50);
  r.step(50, 100);
  EXPECT_EQ(r.n, 0);
  r.start(b, Severity::Warn);
  // A lifetime of zero ends even a ripple of age 0, so a theme without motion leaves nothing live.
  r.step(0, 0);
  EXPECT_EQ(r.n, 0);
}

TEST_F(Fixture, HitNeedsTheNodesBand) {
  world();
  update();
  frame();
  const size_t i = node(h1);
  const draw::Point at = lens.screenOf(i);
  auto [ref, ok] = lens.Hit(at);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ref, h1.Ref);
  // A point far outside the nodes reports false, so callers have to look at the second value
  // before using the ref.
  EXPECT_FALSE(lens.Hit({-500, -500}).second);
  auto [p, found] = lens.ScreenOf(h1.Ref);
  EXPECT_TRUE(found);
  EXPECT_EQ(p.X, at.X);
  EXPECT_EQ(lens.PosOf(d2.Ref).first, lens.Nodes().Pos[node(d1)]);  // through the group's face
  // Far out nothing is hit, even over the node.
  lens.SetBlobsBelow(0.5);
  // The camera holds the natural logarithm of the zoom. Zoom 0.3 is below the threshold of 0.5
  // just set, which puts the lens in band 0.
  cam.JumpTo({lens.Nodes().Pos[i], std::log(0.3)});
  frame();
  ASSERT_EQ(lens.Band(), 0);
  EXPECT_FALSE(lens.Hit(lens.screenOf(i)).second);
  EXPECT_FALSE(lens.ScreenOf(model::EntityRef()).second);
}

TEST_F(Fixture, FitsFrameNodesWithinTheZoomCap) {
  model::ChangeSet cs;
  cs.Upserts = {h1};
  commit(std::move(cs));
  update();
  // The expected zoom fits 0.8 of the tighter side to a span of 20 units around the single node. A
  // 40×30 viewport gives 0.8 * 30 / 20 = 1.2 and 40×100 gives 0.8 * 40 / 20 = 1.6. 800×600 would
  // give 24 and is cut to the cap of 2.5.
  struct row {
    float w, h;
    double zoom;
  } rows[] = {{800, 600, 2.5}, {40, 30, 1.2}, {40, 100, 1.6}};
  for (const row& r : rows) {
    cam.SetViewport(r.w, r.h);
    auto [place, ok] = lens.FitPlace(nullptr);
    ASSERT_TRUE(ok);
    EXPECT_NEAR(place.LogZoom, std::log(r.zoom), 1e-9) << r.w << "×" << r.h;
    EXPECT_EQ(place.Center, lens.Nodes().Pos[0]);
  }
  // With a width of zero no zoom can be worked out, so both calls must report that there is no
  // place and not return a zoom of zero or its infinite logarithm.
  cam.SetViewport(0, 600);
  EXPECT_FALSE(lens.FitPlace(nullptr).second);
  EXPECT_FALSE(lens.NeighbourhoodPlace(h1.Ref).second);
  cam.SetViewport(800, 600);
}

TEST_F(Fixture, PlacesForFiltersRefsAndFocus) {
  world();
  update();
  auto none = data::ParseFilter("kind:queue");
  ASSERT_TRUE(none.has_value());
  // A filter that leaves nothing to frame gives no place, and the null filter below frames every
  // node.
  EXPECT_FALSE(lens.FitPlace(&*none).second);
  auto all = lens.FitPlace(nullptr);
  ASSERT_TRUE(all.second);
  // A group member frames its face, alone.
  auto member = lens.FitRefs(std::vector<model::EntityRef>{d2.Ref});
  auto face = lens.FitRefs(std::vector<model::EntityRef>{d1.Ref});
  ASSERT_TRUE(member.second);
  EXPECT_EQ(member.first, face.first);
  EXPECT_EQ(member.first.Center, lens.Nodes().Pos[node(d1)]);
  EXPECT_FALSE(lens.FitRefs(std::vector<model::EntityRef>{}).second);
  auto hosts = data::ParseFilter("kind:host");
  auto framed = lens.FitPlace(&*hosts);
  ASSERT_TRUE(framed.second);
  // The hosts are part of all the nodes, so framing them can never need a smaller zoom than
  // framing everything.
  EXPECT_GE(framed.first.LogZoom, all.first.LogZoom);

  // The values are logarithms of the zoom. Focusing keeps the present zoom when it is closer than
  // 2.5, whose logarithm is about 0.92, so 2.0 and 3.0 stay. From 0.0, which is zoom 1, it moves
  // in to 2.5.
  for (auto [at, want] : {std::pair{2.0, 2.0}, {0.0, std::log(2.5)}, {3.0, 3.0}}) {
    cam.JumpTo({{0, 0}, at});
    auto [p, ok] = lens.FocusPlace(h1.Ref);
    ASSERT_TRUE(ok);
    EXPECT_DOUBLE_EQ(p.LogZoom, want);
    EXPECT_EQ(p.Center, lens.Nodes().Pos[node(h1)]);
  }
  // A well-formed ref to an entity that is not in the world gives no place.
  EXPECT_FALSE(lens.FocusPlace(*model::NewEntityRef("csv", "host", "nope")).second);
}

TEST_F(Fixture, NeighbourhoodFramesLinksButStaysOutOfTheFarBand) {
  world();
  update();
  // h3 has no links: it is framed alone, capped at 2.5.
  auto [alone, ok] = lens.NeighbourhoodPlace(h3.Ref);
  ASSERT_TRUE(ok);
  EXPECT_NEAR(alone.LogZoom, std::log(2.5), 1e-9);
  // s1 frames h1 and d1 too.
  const auto& pos = lens.Nodes().Pos;
  const scene::Vec s = pos[node(s1)];
  // The half extents start at 10, so that a node without neighbours still has a frame of some
  // size. They are measured from s1 and not from the middle of the box, which keeps s1 in the
  // centre of the view however its neighbours lie.
  double ex = 10, ey = 10;
  for (const model::Entity* e : {&h1, &d1}) {
    ex = std::max(ex, std::abs(pos[node(*e)].X - s.X) + lens.Nodes().Radius[node(*e)]);
    ey = std::max(ey, std::abs(pos[node(*e)].Y - s.Y) + lens.Nodes().Radius[node(*e)]);
  }
  auto [around, found] = lens.NeighbourhoodPlace(s1.Ref);
  ASSERT_TRUE(found);
  // The full extents are twice the half extents. The tighter side decides, 0.8 of it is used as a
  // margin, and the result is capped at 2.5 like the other places.
  EXPECT_NEAR(around.LogZoom, std::log(std::min(0.8 * std::min(800 / (2 * ex), 600 / (2 * ey)), 2.5)), 1e-9);
  EXPECT_EQ(around, cam.FrameAt(s, around.LogZoom));
  // A tiny frame would zoom far out: the floor holds.
  lens.SetBlobsBelow(0.03);
  cam.SetViewport(1, 1);
  // The half extents are at least 10, so a 1×1 viewport asks for a zoom of 0.04 or less. The floor
  // lies 0.1 above the logarithm of the threshold, here 0.03 * e^0.1 or about 0.033, so the camera
  // does not come to rest on the edge of the far band.
  EXPECT_DOUBLE_EQ(lens.NeighbourhoodPlace(s1.Ref).first.LogZoom, std::log(0.03) + 0.1);
  cam.SetViewport(800, 600);
}

TEST_F(Fixture, NearestTakesItsCountAsAnArgument) {
  model::ChangeSet cs;
  cs.Upserts = {h1, h2};
  commit(std::move(cs));
  update();
  // The vector starts with an entry to show that Nearest appends: what the caller already has
  // stays in front, and the nodes follow with the closest first.
  std::vector<model::EntityRef> out{s1.Ref};
  const scene::Vec p = lens.Nodes().Pos[node(h2)];
  lens.Nearest(p, out, 3);
  EXPECT_EQ(out, (std::vector<model::EntityRef>{s1.Ref, h2.Ref, h1.Ref}));
  out.clear();
  lens.Nearest(p, out, 1);
  EXPECT_EQ(out, (std::vector<model::EntityRef>{h2.Ref}));
  // A count of zero adds nothing and leaves the earlier result in place.
  lens.Nearest(p, out, 0);
  EXPECT_EQ(out.size(), 1u);
}

// Edges: which show, how they are tinted and when discs touch.
TEST_F(Fixture, EdgesByModeTintAndTouch) {
  world();
  update();
  // Nodes and colours change over several frames. Running 40 of them lets the scene come to rest
  // before lines are counted or alphas compared.
  for (int i = 0; i < 40; i++) frame();
  lens.SetLinks(1);
  frame();
  EXPECT_EQ(lines(list), 0);  // no focus, no hover
  lens.SetHover(s1.Ref);
  frame();
  EXPECT_EQ(lines(list), 2);  // h1–s1, s1–d1
  lens.SetHover({});
  lens.SetLinks(2);
  frame();
  EXPECT_EQ(lines(list), 3);  // the same_as pair is one node
  // h2 is warn, s2 unknown: the theme's edge colour. Make h2 crit.
  model::Entity crit = h2;
  crit.Status.Level = StatusLevel::Crit;
  model::ChangeSet cs;
  cs.Upserts = {crit};
  commit(std::move(cs), false);
  update();
  for (int i = 0; i < 40; i++) frame();
  // The first argument asks for the stale variant and 3 selects the crit style, the one expected
  // for the link of h2.
  const style st = newPalette(th).of(false, 3);
  int tinted = 0, plain = 0;
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind != draw::KindLine || c.Width != 1) continue;
    // Colours are matched by red and green alone, because the alpha of a tinted link is scaled to
    // 0.45 of the style's and is checked separately.
    if (c.Color.R == st.col.R && c.Color.G == st.col.G) {
      tinted++;
      EXPECT_FLOAT_EQ(c.Color.A, st.col.A * 0.45f);
    } else {
      plain++;
      EXPECT_EQ(c.Color.R, th.Colours.Edge.R);
      EXPECT_FLOAT_EQ(c.Color.A, th.Colours.Edge.A);
    }
  }
  // Only h2–s2 has a crit end. The two links between h1, s1 and d1 keep the theme's colour and its
  // full alpha.
  EXPECT_EQ(tinted, 1);
  EXPECT_EQ(plain, 2);
  // So far out that every disc reaches its neighbour: no lines, and a
  // quarter strength would apply.
  lens.SetBlobsBelow(0);
  // With the threshold at 0 this tiny zoom is still not in the far band. The missing lines are
  // therefore due to the discs touching and not to the blobs taking over.
  cam.JumpTo({cam.Place().Center, std::log(0.0005)});
  frame();
  EXPECT_EQ(lines(list), 0);
}

// Styles kept from frame to frame follow the stale sources, the theme and
// status blends: after each change the list is the one a new lens draws.
TEST_F(Fixture, KeptStylesFollowStaleSourcesThemeAndStatus) {
  world();
  update();
  // The kept lens has to reach its final look at once. With motion it would be in the middle of a
  // blend while the new lens draws the end state, and the dumps could not match.
  lens.SetReduceMotion(true);
  for (int i = 0; i < 3; i++) frame();
  // Both themes are copies. The loop assigns to th and the rows hold references, so a row that
  // referred to th itself would change along with it.
  theme::Theme plain = th, warm = th;
  warm.Status.OK = {0.9f, 0.6f, 0.1f, 1};
  warm.Status.Warn = {0.8f, 0.2f, 0.7f, 1};
  const std::vector<model::ModuleID> csv{model::ModuleID("csv")}, none;
  model::Entity down = h1;
  down.Status.Level = StatusLevel::Down;
  struct change {
    const char* what;
    const std::vector<model::ModuleID>& stale;
    const theme::Theme& theme;
    const model::Entity* upsert;
  } changes[] = {
      {"a stale source", csv, plain, nullptr},
      {"another theme", csv, warm, nullptr},
      {"nothing stale", none, warm, nullptr},
      {"a status change", none, warm, &down},
  };
  // Each row changes one input and keeps those of the row before: stale sources, then the theme,
  // then no stale sources, then a status. A style kept too long thus shows up under the row that
  // should have replaced it.
  for (const change& c : changes) {
    lens.SetStale(c.stale);
    th = c.theme;
    if (c.upsert) {
      model::ChangeSet cs;
      cs.Upserts = {*c.upsert};
      commit(std::move(cs), false);
      lens.Update(snap, placed, model::GroupsOf(snap));
    }
    frame();
    // The new lens shares the camera, snapshot and positions but has no styles from earlier
    // frames, so its list is the reference for what the kept ones must give.
    Lens fresh;
    fresh.SetCamera(&cam);
    fresh.SetReduceMotion(true);
    fresh.SetStale(c.stale);
    fresh.Update(snap, placed, model::GroupsOf(snap));
    draw::List want;
    fresh.Draw(want, th);
    EXPECT_EQ(dump(list), dump(want)) << c.what;
  }
}

TEST_F(Fixture, FocusedEdgesDimWithTheirEnds) {
  world();
  update();
  lens.SetLinks(2);
  lens.SetFocus(h1.Ref, {});
  for (int i = 0; i < 40; i++) frame();
  // h1–s1 lit on layer 0; s1–d1 has one lit end: 22 % on layer 0; h2–s2 on layer 3.
  std::multiset<std::pair<int, float>> got;
  for (const draw::Command& c : list.Commands()) {
    // The alpha is taken as a share of the theme's and rounded to two places, so that the floats
    // can be compared exactly. The multiset ignores drawing order but still counts equal links.
    if (c.Kind == draw::KindLine && c.Width == 1) got.insert({c.Layer, std::round(c.Color.A / th.Colours.Edge.A * 100) / 100});
  }
  EXPECT_EQ(got, (std::multiset<std::pair<int, float>>{{0, 1.0f}, {0, 0.22f}, {3, 0.22f}}));
}

// The three link modes with a hover on s2 and the focus on h1.
TEST_F(Fixture, LinkModesGoldenDump) {
  world();
  update();
  lens.SetFocus(h1.Ref, {});
  lens.SetHover(s2.Ref);
  std::string got;
  // One lens goes through the modes in turn, so each needs its own 40 frames to settle before its
  // lines are written down.
  for (LinkMode m : {0, 1, 2}) {
    lens.SetLinks(m);
    for (int i = 0; i < 40; i++) frame();
    got += "# mode " + std::to_string(m) + "\n";
    for (const draw::Command& c : list.Commands()) {
      if (c.Kind == draw::KindLine && c.Width == 1) {
        got += base::Sprintf("line %.1f,%.1f %.1f,%.1f a=%.3f layer %d\n", c.P0.X, c.P0.Y, c.P1.X, c.P1.Y, c.Color.A,
                             int(c.Layer));
      }
    }
  }
  golden(got, "links.dump");
}

TEST_F(Crowd, LabelsSpendABudgetAndContinueNextFrame) {
  hosts(600);
  update();
  lens.SetText(&textSystem());
  lens.SetReduceMotion(true);
  // Frame everything at the labels band.
  auto [all, ok] = lens.FitPlace(nullptr);
  ASSERT_TRUE(ok);
  // The viewport is made large enough for all 600 nodes to be visible at a zoom of e^0.3, about
  // 1.35. Otherwise the number of labels would depend on what is in view and not on the budget.
  cam.SetViewport(8000, 6000);
  cam.JumpTo({all.Center, 0.3});
  frame();
  ASSERT_EQ(lens.Band(), 2);
  ASSERT_EQ(lens.Visible(), 600);
  // Two lines per label (name, os): 48 shapings give at most 24 labels.
  EXPECT_TRUE(lens.pending());
  EXPECT_FALSE(lens.Settled());
  // The frame has spent all its shapings while labels were still waiting, which is why the lens is
  // pending and not settled.
  EXPECT_EQ(lensProbe::budget(lens), 0);
  // Every label shares its "os linux" run: one shaping for it, 47 names.
  const size_t first = lens.placed().size();
  EXPECT_EQ(first, 47u);
  EXPECT_GT(first, 0u);
  frame();
  EXPECT_GT(lens.placed().size(), first);
  int frames = 2;
  // The limit of 100 frames makes a lens that stays pending fail the checks below instead of
  // looping for ever.
  while (lens.pending() && frames < 100) {
    frame();
    frames++;
  }
  EXPECT_FALSE(lens.pending());
  EXPECT_TRUE(lens.Settled());
  // At most 512 of the 600 were tried and 256 placed; cached runs are free.
  EXPECT_LE(lens.placed().size(), 256u);
  // Two lines for each of the 512 tried labels are 1024 shapings at most. At 48 a frame that is 21
  // in whole numbers, with 2 frames to spare.
  EXPECT_LE(frames, 512 * 2 / 48 + 2);
  frame();
  // Once every run is cached, a frame draws the labels without shaping, so the whole budget of 48
  // is left at its end.
  EXPECT_EQ(lensProbe::budget(lens), 48);
  EXPECT_FALSE(lens.pending());
  // Only the 512 first by priority were tried: by node index, as every node
  // has the same rank, status and radius.
  std::set<std::string> names;
  for (const std::string& t : texts(list)) names.insert(t);
  for (int i = 512; i < 600; i++) EXPECT_FALSE(names.count(base::Sprintf("n%03d", i))) << i;
  EXPECT_TRUE(names.count("n000"));
  cam.SetViewport(800, 600);
}

TEST_F(Crowd, LabelTextsByKind) {
  model::Entity role = entity("host", "", StatusLevel::Warn);
  // The entity has no name, so its label has to fall back on the last part of the ref.
  role.Ref = *model::NewEntityRef("csv", "host", "no-name");
  role.Status.Reason = "disk almost full";
  role.Attrs["os"] = model::String("linux");
  // This host has both os and role. The label has room for one attribute line and role must win,
  // so "os linux" may come from the other host alone.
  role.Attrs["role"] = model::String("edge");
  model::Entity os = entity("host", std::string(40, 'x'), StatusLevel::OK);
  os.Status.Reason = "all fine";
  os.Attrs["os"] = model::String("linux");
  model::Entity image = entity("container", "c1", StatusLevel::Unknown);
  image.Status.Reason = "no data";
  // The label keeps what follows the last slash, so this long path becomes "image app:1.2".
  image.Attrs["image"] = model::String("registry.local/team/app:1.2");
  model::Entity rows = entity("table", "t1", StatusLevel::OK);
  rows.Attrs["rows"] = model::Number(1500);
  model::ChangeSet cs;
  cs.Upserts = {role, os, image, rows};
  commit(std::move(cs));
  update();
  lens.SetText(&textSystem());
  cam.JumpTo({cam.Place().Center, 0.5});
  for (int i = 0; i < 10; i++) frame();
  std::vector<std::string> got = texts(list);
  EXPECT_TRUE(has(got, "no-name")) << ::testing::PrintToString(got);
  EXPECT_TRUE(has(got, "role edge"));
  EXPECT_FALSE(has(got, "os linux") && std::count(got.begin(), got.end(), "os linux") > 1);
  EXPECT_TRUE(has(got, std::string(31, 'x') + "\u2026"));
  EXPECT_TRUE(has(got, "os linux"));  // the host with only os
  EXPECT_TRUE(has(got, "image app:1.2"));
  EXPECT_TRUE(has(got, "disk almost full"));  // warn shows its reason
  EXPECT_TRUE(has(got, "no data"));           // so does unknown
  EXPECT_FALSE(has(got, "all fine"));         // ok never does
  bool rowsShown = false;
  // Only the start is compared, which leaves open how 1500 is written after its first digit.
  for (const std::string& t : got) rowsShown |= t.rfind("rows 1", 0) == 0;
  EXPECT_TRUE(rowsShown);
  // The reason is drawn in the warn colour at full alpha.
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind == draw::KindText && textSystem().RunText(c.Run) == "disk almost full") {
      EXPECT_EQ(c.Color.R, th.Status.Warn.R);
    }
  }
}

TEST_F(Crowd, AnUrgentLabelMayCoverANode) {
  const std::string prefix = "a-rather-long-host-name-";
  hosts(60, StatusLevel::OK, prefix);
  update();
  lens.SetText(&textSystem());
  lens.SetReduceMotion(true);
  // Zoomed so that labels are wide against the spacing of the nodes.
  cam.JumpTo({cam.Place().Center, 0.26});
  cam.SetViewport(3000, 3000);
  for (int i = 0; i < 20; i++) frame();
  std::set<std::string> plain;
  for (const std::string& t : texts(list)) {
    // The second line is the same for every host. Leaving it out makes the size of the set the
    // number of hosts that have a label.
    if (t != "os linux") plain.insert(t);
  }
  // Some ordinary labels found no free spot.
  ASSERT_LT(plain.size(), 60u);
  std::string dropped;
  // Takes the first host whose name was not drawn. Focusing it below must bring its label out
  // although the same view had no free spot for it.
  for (int i = 0; i < 60 && dropped.empty(); i++) {
    std::string n = base::Sprintf("%s%03d", prefix, i);
    if (!plain.count(n)) dropped = n;
  }
  ASSERT_FALSE(dropped.empty());
  lens.SetFocus(*model::NewEntityRef("csv", "host", dropped), {});
  for (int i = 0; i < 40; i++) frame();
  std::vector<std::string> now = texts(list);
  EXPECT_TRUE(has(now, dropped));
  bool urgent = false;
  // The name could also have found room by itself. An urgent entry shows that the focus placed a
  // label under the looser rule.
  for (const auto& p : lens.placed()) urgent |= p.urgent;
  EXPECT_TRUE(urgent);
  cam.SetViewport(800, 600);
}

TEST_F(Crowd, AppearingNodesHaveNoLabel) {
  hosts(1);
  update();
  lens.SetText(&textSystem());
  cam.JumpTo({cam.Place().Center, 0.5});
  for (int i = 0; i < 40; i++) frame();
  EXPECT_EQ(lens.placed().size(), 1u);
  model::ChangeSet cs;
  cs.Upserts = {h1};
  commit(std::move(cs));
  lens.Update(snap, placed, model::GroupsOf(snap));
  // A frame of zero length lets the new node into the scene without moving its appearance on. Its
  // presence is exactly 0, and the label count must not change yet.
  frame(base::Duration(0));
  ASSERT_EQ(lens.Nodes().Presence(node(h1)), 0);
  EXPECT_EQ(lens.placed().size(), 1u);
  for (int i = 0; i < 40; i++) frame();
  EXPECT_EQ(lens.placed().size(), 2u);
}

// Band 2 labels of a warn crowd over two frames of a spent budget.
TEST_F(Crowd, LabelsGoldenDump) {
  hosts(60, StatusLevel::Warn, "warn-", "bsd");
  update();
  lens.SetText(&textSystem());
  lens.SetReduceMotion(true);
  cam.SetViewport(1600, 1200);
  cam.JumpTo({cam.Place().Center, 0.3});
  std::string got;
  // Sixty names are more than the 48 shapings of one frame, so the second frame shows how
  // labelling goes on from where the first stopped.
  for (int f = 0; f < 2; f++) {
    frame();
    got += base::Sprintf("# frame %d placed %d pending %t\n", f + 1, int(lens.placed().size()), lens.pending());
    for (const draw::Command& c : list.Commands()) {
      if (c.Kind != draw::KindText) continue;
      got += base::Sprintf("text %.1f,%.1f %q layer %d\n", c.P0.X, c.P0.Y,
                           std::string(textSystem().RunText(c.Run).value_or("?")), int(c.Layer));
    }
  }
  cam.SetViewport(800, 600);
  golden(got, "labels.dump");
}

TEST(FarDiscs, CountsNamesAndStaleness) {
  theme::Theme th = theme::Default();
  Lens lens;
  lens.SetText(&textSystem());
  draw::List list;
  // The bins differ in their third field, the number of nodes that are not stale. One live node
  // among five is enough for the normal colour, and zero gives the stale style.
  bin fresh{{0, 0}, 5, 1, StatusLevel::Crit}, stale{{0, 0}, 5, 0, StatusLevel::Crit};
  lensProbe::discs(lens, list, th, {{{100, 100}, 12, 5, -1, 0}, {{200, 100}, 11, 5, -1, 1}}, {fresh, stale}, {}, 1);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"5"}));  // only the disc of radius 12 counts
  const palette p = newPalette(th);
  std::vector<draw::Color> fills;
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind == draw::KindFill) fills.push_back(c.Color);
  }
  // Each disc makes two fills, so index 0 begins the first disc and index 2 the second.
  ASSERT_EQ(fills.size(), 4u);
  EXPECT_EQ(fills[0].R, p.of(false, 3).col.R);
  EXPECT_FLOAT_EQ(fills[0].A, 0.3f * p.of(false, 3).col.A);
  EXPECT_EQ(fills[2].R, p.of(true, 3).col.R);  // every node stale: desaturated
  // A region without a name shows only its count.
  list.Reset();
  region r;
  r.n = 3;
  // The region has 3 nodes standing for 7 entities, and the count drawn is that of the entities.
  r.entities = 7;
  r.live = 3;
  r.worst = StatusLevel::OK;
  lensProbe::discs(lens, list, th, {{{100, 100}, 30, 10, 0, -1}}, {}, {r}, 1);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"7"}));
}

TEST(FarDiscs, ARegionIsADiscWithinFortyFivePercent) {
  Lens lens;
  region big;
  big.n = 4;
  big.radius = 100;
  region none;
  // The radius times the zoom is held against 0.45 of the last argument: 100 / 222.3 is 0.4498 and
  // passes, 100 / 222 is 0.4505 and does not. The last case halves both the zoom and the size,
  // giving 50 / 111.2. The region without nodes is not chosen either way.
  EXPECT_EQ(lensProbe::choose(lens, {big, none}, 1, 222.3), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(lensProbe::choose(lens, {big, none}, 1, 222), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(lensProbe::choose(lens, {big}, 0.5, 111.2), (std::vector<uint8_t>{1}));
}

TEST_F(Demo, FarViewCountsEveryNode) {
  ASSERT_EQ(lens.Band(), 0);
  ASSERT_TRUE(lens.Settled());
  int64_t counted = 0, regions = 0;
  for (const farDisc& d : lens.discs()) {
    // A disc stands for a whole region or for one bin. The sum must equal the number of nodes, so
    // a node that is lost, or counted in both its region and a bin, makes the test fail.
    if (d.region >= 0) {
      counted += lens.regionList()[size_t(d.region)].n;
      regions++;
      EXPECT_GE(d.r, 10);
    } else {
      counted += lens.bins()[size_t(d.bin)].n;
    }
  }
  EXPECT_EQ(counted, int64_t(lens.Nodes().Len()));
  EXPECT_GT(regions, 0);
  // Warm far frames allocate nothing.
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  base::AllocCounter counter;
  // The view is settled, so these frames have to reuse the buffers that earlier ones filled. An
  // allocation here would come back on every frame.
  for (int i = 0; i < 10; i++) frame();
  EXPECT_EQ(counter.Count(), 0u);
}

TEST_F(Demo, FarViewGoldenDump) { golden(dump(list), "far.dump"); }

// Ripples from events of later snapshots.
struct Rippling : Fixture {
  // Nanoseconds since the epoch. The lens's clock is fixed at this value, so whether an event
  // counts as old depends only on the offset given to it.
  int64_t now = 1'700'000'000'000'000'000;
  void SetUp() override {
    lens.SetClock([this] { return now; });
    model::ChangeSet cs;
    cs.Upserts = {h1, h2, h3};
    // The first snapshot has events grave enough to ripple, which lets the tests show that a newly
    // opened lens does not replay them.
    cs.Events = {event(h1, Severity::Critical), event(h2, Severity::Warn)};
    commit(std::move(cs));
    update();
    frame();
  }
  // The default offset puts the event one second after the clock, and a negative one makes it too
  // old to ripple.
  model::Event event(const model::Entity& e, Severity s, int64_t after = 1'000'000'000) {
    model::Event ev;
    ev.ID = base::Sprintf("e%d", seq++);
    ev.Entity = e.Ref;
    ev.At = model::TimePoint(std::chrono::nanoseconds(now + after));
    ev.Severity = s;
    ev.Kind = "test";
    ev.Source = e.Source;
    return ev;
  }
  // Each call is one commit and one update. Events passed together can merge into one ripple per
  // entity, while separate calls with a frame between them cannot.
  void events(std::vector<model::Event> evs) {
    model::ChangeSet cs;
    cs.Events = std::move(evs);
    commit(std::move(cs), false);
    update();
  }
  int seq = 0;
};

TEST_F(Rippling, WhatRipples) {
  EXPECT_EQ(lens.rippling().n, 0);  // the first snapshot starts none
  events({event(h1, Severity::Error), event(h1, Severity::Error), event(h1, Severity::Error)});
  ASSERT_EQ(lens.rippling().n, 1);
  EXPECT_EQ(lens.rippling().live[0].sev, Severity::Error);
  // This frame ages the first ripple, and the next update adds its own behind it at index 1.
  frame();
  // The gravest event is in the middle, so neither the first nor the last severity would pass for
  // the worst.
  events({event(h2, Severity::Error), event(h2, Severity::Critical), event(h2, Severity::Error)});
  ASSERT_EQ(lens.rippling().n, 2);
  EXPECT_EQ(lens.rippling().live[1].sev, Severity::Critical);
  EXPECT_FALSE(lens.Settled());
  // Info only for the focus or the selection; debug never; old ones and
  // events without an entity never.
  model::Event bare = event(h1, Severity::Error);
  bare.Entity = model::EntityRef();
  events({event(h3, Severity::Info), event(h3, Severity::Debug), event(h3, Severity::Error, -1), bare});
  EXPECT_EQ(lens.rippling().n, 2);
  lens.SetFocus(h3.Ref, {});
  events({event(h3, Severity::Info), event(h1, Severity::Debug)});
  EXPECT_EQ(lens.rippling().n, 3);
  // Unknown entities ripple unseen and expire.
  events({event(entity("host", "ghost", StatusLevel::OK), Severity::Warn)});
  EXPECT_EQ(lens.rippling().n, 4);
  for (int i = 0; i < 200 && lens.rippling().n > 0; i++) frame();
  EXPECT_EQ(lens.rippling().n, 0);
}

// A ripple's node is looked up once, and again after the nodes change: a
// host that sorts first moves every index on, and the ring stays on h2.
TEST_F(Rippling, RingsFollowTheirNodeWhenTheNodesChange) {
  events({event(h2, Severity::Error)});
  frame();
  model::ChangeSet cs;
  // The new host takes an index before h2, which moves to 2. A lookup kept from the frame before
  // would draw the ring around another node.
  cs.Upserts = {entity("host", "a0", StatusLevel::OK)};
  commit(std::move(cs));
  update();
  ASSERT_EQ(lens.Nodes().Len(), 4u);
  ASSERT_EQ(node(h2), 2u);
  frame();
  std::vector<draw::Command> rings;
  for (const draw::Command& c : list.Commands()) {
    // Strokes on the emissive layer are how these tests recognise rings.
    if (c.Kind == draw::KindStroke && c.Layer == draw::LayerEmissive) rings.push_back(c);
  }
  ASSERT_EQ(rings.size(), 1u);
  const draw::Point at = lens.screenOf(node(h2));
  EXPECT_NEAR(rings[0].Rect.X + rings[0].Rect.W / 2, at.X, 1e-3);
  EXPECT_NEAR(rings[0].Rect.Y + rings[0].Rect.H / 2, at.Y, 1e-3);
}

TEST_F(Rippling, RingsGrowAndFade) {
  events({event(h1, Severity::Error)});
  const int64_t slow = th.Motion.Slow.Nanoseconds();
  // Half of the slow duration passes, so the ripple has half of its life left, the l of 0.5 below.
  frame(base::Duration(slow / 2));
  std::vector<draw::Command> rings;
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind == draw::KindStroke && c.Layer == draw::LayerEmissive) rings.push_back(c);
  }
  ASSERT_EQ(rings.size(), 1u);
  const float r = lens.screenRadius(node(h1)), l = 0.5f;
  // The ring starts 8.5 outside the node and grows by 24 + r with a cubic ease-out. At half life 1
  // - 0.125 = 0.875 of that growth is done, while the alpha falls evenly to 0.9 * 0.5 = 0.45 of
  // the fail colour's.
  EXPECT_NEAR(rings[0].Radius, r + 8.5f + (1 - l * l * l) * (24 + r), 1e-3);
  EXPECT_NEAR(rings[0].Color.A, th.Status.Fail.A * 0.9f * l, 1e-4);
  EXPECT_EQ(list.Commands().back().Kind, draw::KindLayer);
  golden(dump(list), "ripples.dump");
  // Reduced motion keeps the radius and only fades.
  lens.SetReduceMotion(true);
  // No time passes, so the same half-spent ripple is drawn again and the switch to reduced motion
  // alone explains its smaller radius.
  frame(base::Duration(0));
  bool seen = false;
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind == draw::KindStroke && c.Layer == draw::LayerEmissive) {
      EXPECT_FLOAT_EQ(c.Radius, lens.screenRadius(node(h1)) + 8.5f);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  // No positive duration: nothing drawn.
  th.Motion.Slow = base::Duration(0);
  list.Reset();
  lens.Draw(list, th);
  for (const draw::Command& c : list.Commands()) EXPECT_NE(c.Layer, draw::LayerEmissive);
}

TEST_F(Rippling, ADroppedLogReadsFromItsOldestEvent) {
  model::Store small(model::StoreOptions{.EventCap = 4});
  Lens l;
  l.SetClock([this] { return now; });
  // The first update sets the point from which events are new. Without it the 600 events below
  // would belong to the first snapshot and start nothing.
  l.Update(small.Current(), nullptr, model::Groups());
  model::ChangeSet cs;
  for (int i = 0; i < 600; i++) {
    // Every event has its own entity, since events of one entity in the same update would merge
    // and leave fewer than 32 ripples.
    cs.Events.push_back(event(entity("host", base::Sprintf("x%d", i), StatusLevel::OK), Severity::Warn));
  }
  auto [s, err] = small.Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();
  auto [lo, hi] = s->EventRange();
  ASSERT_GT(lo, 0u);
  l.Update(s, nullptr, model::Groups());
  ASSERT_EQ(l.rippling().n, 32);
  // The range is half open, so hi - 1 is the newest event. Of those still in the log the last 32
  // remain, oldest first, as each further start pushes out the front.
  EXPECT_EQ(l.rippling().live[0].ref, s->EventAt(hi - 32)->Entity);
  EXPECT_EQ(l.rippling().live[31].ref, s->EventAt(hi - 1)->Entity);
}

}  // namespace
}  // namespace vantrel::topology
