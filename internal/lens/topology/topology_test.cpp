/*
 * Checks the topology lens by driving it through small worlds and reading back both its own state
 * and the draw list it fills. A typical test commits change sets, hands the new world to the lens,
 * sets a focus, filter or stale sources, and runs frames before it asserts. The number and length
 * of those frames matter: a zero-length frame shows a blend at its start, while a run of 40 lets
 * the fades finish. The last tests compare a whole scene with a stored dump and paint pictures for
 * the eye.
 */
#include "internal/lens/topology/topology.h"
#include "internal/lens/topology/scene_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/atomicfile.h"
#include "base/readfile.h"
#include "base/testing/alloc_counter.h"
#include "base/testing/canvas.h"
#include "internal/draw/drawtest/paint.h"
#include "internal/draw/list.h"
#include "internal/layout/layout.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"
#include "internal/theme/theme.h"
#include "sdk/data/filter.h"
#include "sdk/model/store.h"

namespace vantrel::topology {

namespace {

using namespace testing;
using namespace std::chrono_literals;
using model::StatusLevel;


TEST_F(Fixture, EmptyAndNullWorldsDrawNothing) {
  EXPECT_FALSE(lens.Update(nullptr, nullptr, model::Groups()));
  frame();
  EXPECT_EQ(list.Len(), 0u);
  EXPECT_EQ(lens.Visible(), 0);
  EXPECT_FALSE(lens.index(h1.Ref).second);

  // Adding h1 and then removing it gives a world that is not null but holds no entities, a
  // different path from the null update above. The focus set afterwards names the removed entity,
  // so it must cope with a ref that has no node.
  model::ChangeSet cs;
  cs.Upserts = {h1};
  commit(std::move(cs));
  model::ChangeSet rm;
  rm.Removes = {h1.Ref};
  commit(std::move(rm));
  lens.Update(snap, placed, model::Groups());
  lens.SetFocus(h1.Ref, {});
  frame();
  EXPECT_EQ(list.Len(), 0u);
  EXPECT_EQ(lens.Visible(), 0);
}

// A second Update with identical arguments must report no change and leave the emphasis and the
// far view's marks alone, or every repeated call would cost a rebuild.
TEST_F(Fixture, SameUpdateMarksNothingStale) {
  world();
  model::Groups g = model::GroupsOf(snap);
  EXPECT_TRUE(lens.Update(snap, placed, g));
  EXPECT_TRUE(lens.emph().stale);
  frame();
  EXPECT_FALSE(lens.emph().stale);
  // Arrival blends must end before the second Update is judged. The loop is capped at 30 frames so
  // that a lens that never settles cannot hang the test.
  for (int i = 0; i < 30 && !lens.Nodes().Settled(); i++) frame();
  // The first Update leaves the far view's marks set until that view rebuilds. Clearing them by
  // hand means that a mark seen below can only come from the second Update.
  lensProbe::fresh(lens);
  EXPECT_FALSE(lens.Update(snap, placed, g));
  EXPECT_FALSE(lens.emph().stale);
  EXPECT_FALSE(lens.binsStale());
  EXPECT_FALSE(lens.regionsStale());
}

// d1 and d2 share a merge group, so both refs must give the same node index. An empty ref and a
// ref unknown to the world must both come back as not found.
TEST_F(Fixture, RefsResolveThroughTheirGroupFace) {
  world();
  update();
  auto [face, ok] = lens.index(d1.Ref);
  ASSERT_TRUE(ok);
  auto [member, found] = lens.index(d2.Ref);
  EXPECT_TRUE(found);
  EXPECT_EQ(member, face);
  EXPECT_FALSE(lens.index(model::EntityRef()).second);
  EXPECT_FALSE(lens.index(*model::NewEntityRef("csv", "host", "nope")).second);
}

TEST_F(Fixture, StaleSourcesChangeOnlyWhenTheListDoes) {
  // ba holds the same sources as ab in the other order. The comparison is by content and order: an
  // equal copy changes nothing, while a reordered or emptied list marks the bins stale.
  std::vector<model::ModuleID> ab{model::ModuleID("a"), model::ModuleID("b")}, ba{ab[1], ab[0]};
  lens.SetStale(ab);
  lensProbe::fresh(lens);
  lens.SetStale(std::vector<model::ModuleID>(ab));
  EXPECT_FALSE(lens.binsStale());
  lens.SetStale(ba);
  EXPECT_TRUE(lens.binsStale());
  lensProbe::fresh(lens);
  lens.SetStale({});
  EXPECT_TRUE(lens.binsStale());
}

TEST_F(Fixture, StatusChangeBlendsColourAndGlowButNotRings) {
  world();
  update();
  frame();
  model::Entity crit = h1;
  crit.Status.Level = StatusLevel::Crit;
  model::ChangeSet cs;
  cs.Upserts = {crit};
  commit(std::move(cs), false);
  ASSERT_TRUE(update());
  // A step of no time leaves the blend from OK to Crit at its start, so the old status is still
  // there to be read from Mix.
  frame(base::Duration(0));
  const size_t i = node(h1);
  palette p = newPalette(th);
  auto [was, m0] = lens.Nodes().Mix(i);
  ASSERT_EQ(was, StatusLevel::OK);
  ASSERT_LT(m0, 1);
  style st = lens.styleOf(i);
  // Rings and link tint are not blended: they already have the values for Crit while the colour is
  // still on its way.
  EXPECT_EQ(st.rings, 2);
  EXPECT_TRUE(st.tint);
  // The blend fraction is eased before it mixes the two palette entries, and the same eased value
  // scales the glow. At s = 0.5 the colour lies midway between levels 1 and 3, and the glow is
  // 0.26 * 0.5 = 0.13.
  float s = smoothstep(m0);
  EXPECT_NEAR(st.col.R, p.of(false, 1).col.R * (1 - s) + p.of(false, 3).col.R * s, 1e-5);
  EXPECT_NEAR(st.glow, 0.26f * s, 1e-6);
  for (int k = 0; k < 5; k++) frame(base::Duration(60000000));
  auto [_, m1] = lens.Nodes().Mix(i);
  EXPECT_GT(m1, m0);
  st = lens.styleOf(i);
  s = smoothstep(m1);
  EXPECT_NEAR(st.col.G, p.of(false, 1).col.G * (1 - s) + p.of(false, 3).col.G * s, 1e-5);
}

TEST_F(Fixture, StaleSourcesDrawDesaturatedAndNeverBreathe) {
  model::ChangeSet cs;
  cs.Upserts = {w1};
  commit(std::move(cs));
  update();
  frame();
  EXPECT_TRUE(lens.Breathing());
  lens.SetStale(std::vector<model::ModuleID>{model::ModuleID("old")});
  frame();
  EXPECT_FALSE(lens.Breathing());
  // Index 0 is w1, the only node in this world.
  style st = lens.styleOf(0);
  EXPECT_EQ(st.rings, 1);
  EXPECT_EQ(st.col.R, newPalette(th).of(true, 2).col.R);
  // The source is made fresh again first, so that only reduced motion can explain why the halo
  // stays still.
  lens.SetStale({});
  lens.SetReduceMotion(true);
  frame();
  EXPECT_FALSE(lens.Breathing());
}

TEST_F(Fixture, ArrivalsFadeInUnlessMotionIsReduced) {
  // Before any Step or Draw the band is the plain one of the zoom.
  cam.JumpTo({{0, 0}, -1.75});
  EXPECT_EQ(lens.Band(), 0);
  cam.JumpTo({{0, 0}, 0.3});
  EXPECT_EQ(lens.Band(), 2);
  model::ChangeSet first;
  first.Upserts = {h1};
  commit(std::move(first));
  update();
  frame();
  model::ChangeSet more;
  more.Upserts = {h2};
  commit(std::move(more));
  update();
  frame(base::Duration(0));
  EXPECT_EQ(lens.alpha(node(h2)), 0);  // a new node starts unseen and at half size
  EXPECT_FALSE(lens.Settled());
  // With reduced motion the same zero-length frame must show h3 at full alpha and full size, so
  // the arrival blend is skipped and not merely shortened.
  lens.SetReduceMotion(true);
  model::ChangeSet last;
  last.Upserts = {h3};
  commit(std::move(last));
  update();
  frame(base::Duration(0));
  EXPECT_EQ(lens.alpha(node(h3)), 1);
  EXPECT_EQ(lens.screenRadius(node(h3)), 10);
}

// Alpha of every shown node, and the layer its body was drawn on.
struct drawn {
  float alpha;
  draw::Layer layer;
};

// A focus whose ref has no node still dims the whole world, because nothing is lit. The selection
// mark on h2 is exempt and keeps its full strength on the base layer.
TEST_F(Fixture, FocusWithoutANodeDimsEverythingButKeepsSelectionMarks) {
  world();
  update();
  lens.SetFocus(*model::NewEntityRef("csv", "host", "gone"), std::vector<model::EntityRef>{h2.Ref});
  for (int i = 0; i < 40; i++) frame();
  ASSERT_TRUE(lens.Settled());
  EXPECT_GT(lens.Visible(), 0);
  for (size_t i = 0; i < lens.Nodes().Len(); i++) {
    EXPECT_FLOAT_EQ(lens.alpha(i), 0.22f) << i;
    EXPECT_TRUE(lens.far(i));
  }
  // Every body on layer 3; one thin mark, on layer 0 at full strength.
  int far = 0, marks = 0;
  // Marks are told from bodies by the focus colour alone, so this count relies on no other stroke
  // sharing its red and green.
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind == draw::KindStroke && c.Color.R == th.Colours.Focus.R && c.Color.G == th.Colours.Focus.G) {
      marks++;
      EXPECT_EQ(c.Width, 1);
      EXPECT_EQ(c.Layer, draw::LayerBase);
      EXPECT_EQ(c.Color.A, th.Colours.Focus.A);
    } else if (c.Kind == draw::KindFill || c.Kind == draw::KindStroke) {
      far += c.Layer == draw::LayerFar;
    }
  }
  EXPECT_EQ(marks, 1);
  EXPECT_GT(far, 0);
  EXPECT_FLOAT_EQ(list.Depth(), std::clamp(th.Depth, 0.0f, 1.0f));
  // Clearing the focus fades back with the old lit set.
  lens.SetFocus(model::EntityRef(), {});
  // One frame is too short for the fade to end, so alpha must lie strictly between the dimmed 0.22
  // and 1. A jump to either end would mean the lit set was dropped at once.
  frame();
  EXPECT_FALSE(lens.Settled());
  EXPECT_GT(lens.alpha(0), 0.22f);
  EXPECT_LT(lens.alpha(0), 1);
}

// Focus and filter dimming do not multiply. s2 fails both tests and still draws at 0.22, not at
// 0.22 * 0.22, which is about 0.05. Ranks do add up: 0 for the focus, 1 for lit, 2 for the rest,
// plus 3 outside the filter, so s2 gets 2 + 3 = 5.
TEST_F(Fixture, FocusAndFilterTakeTheSmallerAlpha) {
  world();
  update();
  auto filter = data::ParseFilter("status:warn");
  ASSERT_TRUE(filter.has_value());
  lens.SetFocus(h1.Ref, {});
  lens.SetFilter(std::make_shared<const data::Filter>(*filter));
  for (int i = 0; i < 40; i++) frame();
  struct row {
    const model::Entity* e;
    bool lit, passes;
    int rank;
  } rows[] = {
      {&h1, true, false, 3},   // the focus, outside the filter
      {&s1, true, false, 4},   // its neighbour
      {&h2, false, true, 2},   // outside the focus, passes
      {&d1, false, true, 2},   // the group's face passes by its warn member
      {&h3, false, true, 2},   // worse than warn passes too
      {&s2, false, false, 5},  // neither
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.e->Name);
    const size_t i = node(*r.e);
    EXPECT_EQ(lens.emph().isLit(i), r.lit);
    EXPECT_EQ(lens.emph().passes(i), r.passes);
    EXPECT_FLOAT_EQ(lens.alpha(i), r.lit && r.passes ? 1 : 0.22f);
    EXPECT_EQ(lens.rank(i), r.rank);
  }
}

// The focus d1 and the selected d2 resolve to one node, which takes the focus width of 2 and no
// extra thin mark. With h3 selected as well, the list holds exactly two mark strokes, the focus
// first.
TEST_F(Fixture, SelectionInTheFocusGroupGetsNoSecondMark) {
  world();
  update();
  lens.SetFocus(d1.Ref, std::vector<model::EntityRef>{d2.Ref, h3.Ref});
  for (int i = 0; i < 40; i++) frame();
  std::vector<float> widths;
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind == draw::KindStroke && c.Color.R == th.Colours.Focus.R && c.Color.B == th.Colours.Focus.B)
      widths.push_back(c.Width);
  }
  EXPECT_EQ(widths, (std::vector<float>{2, 1}));
  EXPECT_EQ(lens.markWidth(node(d1)), 2);
  EXPECT_EQ(lens.markWidth(node(h3)), 1);
  EXPECT_EQ(lens.markWidth(node(h1)), 0);
}

TEST_F(Fixture, WarmFramesAllocateNothing) {
  world();
  update();
  lens.SetFocus(h1.Ref, std::vector<model::EntityRef>{h3.Ref});
  lens.SetFilter(std::make_shared<const data::Filter>(*data::ParseFilter("kind:host")));
  // These frames let the lens's kept lists grow to the size this scene needs. Counting starts only
  // afterwards, since that first growth does allocate.
  frame();
  frame();
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  base::AllocCounter counter;
  for (int i = 0; i < 20; i++) frame();
  EXPECT_EQ(counter.Count(), 0u);
}

// Update returns true once for each change in the view and false when the same view comes again.
// Clearing the world and the filter together counts as a single change.
TEST_F(Fixture, PaneHandsChangesOverOnce) {
  world();
  Pane pane(&cam, nullptr, &th.Motion);
  lens::View v;
  v.World = snap;
  v.Placement = placed;
  v.Merge = model::GroupsOf(snap);
  EXPECT_TRUE(pane.Update(v));
  EXPECT_FALSE(pane.Update(v));
  v.Filter = std::make_shared<const data::Filter>(*data::ParseFilter("kind:host"));
  EXPECT_TRUE(pane.Update(v));
  EXPECT_EQ(pane.Topology().emph().filter, v.Filter);
  EXPECT_FALSE(pane.Update(v));
  v.Focus = h1.Ref;
  EXPECT_TRUE(pane.Update(v));
  EXPECT_EQ(pane.Topology().emph().focus, h1.Ref);
  v.Selected = {h2.Ref};
  EXPECT_TRUE(pane.Update(v));
  EXPECT_FALSE(pane.Update(v));
  v.Selected = {h2.Ref};  // an equal copy
  EXPECT_FALSE(pane.Update(v));
  v.World = nullptr;
  v.Filter = nullptr;
  EXPECT_TRUE(pane.Update(v));
  EXPECT_EQ(pane.Topology().emph().filter, nullptr);
  EXPECT_FALSE(pane.Update(v));
}

// Mixed statuses, a merge group, a stale source, a ghost, and a focus and
// a selection half faded in.

TEST_F(Scene, GoldenDump) {
  std::string got = list.Dump(nullptr);
  const std::string path = std::string(VANTREL_TESTDATA) + "/world.dump";
  // With the variable set, the dump is written first and then read back below, so such a run
  // passes whatever was drawn. The new file has to be checked by eye.
  if (std::getenv("VANTREL_UPDATE_GOLDEN")) {
    ASSERT_FALSE(base::WriteFileAtomic(path, got, 0644));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want.has_value()) << "no golden " << path << "; VANTREL_UPDATE_GOLDEN=1 writes it";
  EXPECT_EQ(got, *want);
}

// Scales channels from 0..1 to bytes, cutting off the fraction, so 0.5 becomes 127. Values must
// stay in that range, as a float that does not fit uint8_t has no defined conversion. Alpha is
// fixed at 255 to give an opaque backdrop.
base::RGBA rgba(const theme::Colour& c) {
  return {uint8_t(c.R * 255), uint8_t(c.G * 255), uint8_t(c.B * 255), 255};
}

// The same scene painted at scale 2, for a look.
TEST_F(Scene, Picture) {
  base::Canvas c(1600, 1200, rgba(th.Colours.Background));
  drawtest::Paint(list, c, 2);
  base::Error err = drawtest::Picture(c, VANTREL_BINARY_DIR, VANTREL_TESTDATA, "topology_world.png");
  EXPECT_FALSE(err) << err.Text();
}

// Every glyph (columns) in every status, fresh rows then stale rows, at
// radius 12 with halos.
TEST(Glyphs, Picture) {
  theme::Theme th = theme::Default();
  draw::List l;
  for (int g = 0; g <= 16; g++) {
    // Rows 0 to 4 are the five levels drawn fresh and rows 5 to 9 repeat them stale, so row 7 is
    // level 2, stale. Cells are 48 apart from 30, which puts the last centre at 30 + 48 * 16 = 798
    // across and 30 + 48 * 9 = 462 down, inside the 840 by 500 canvas.
    for (int row = 0; row < 10; row++) {
      DrawGlyph(l, th, static_cast<uint8_t>(g), static_cast<StatusLevel>(row % 5), row >= 5, true,
                30 + 48 * static_cast<float>(g), 30 + 48 * static_cast<float>(row), 12, 1);
    }
  }
  base::Canvas c(2 * 840, 2 * 500, rgba(th.Colours.Background));
  drawtest::Paint(l, c, 2);
  base::Error err = drawtest::Picture(c, VANTREL_BINARY_DIR, VANTREL_TESTDATA, "topology_glyphs.png");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantrel::topology
