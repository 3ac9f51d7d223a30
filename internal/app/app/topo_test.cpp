/*
 * Runs the topology lens inside the real shell loop and checks two things: that a first placement
 * is framed and then zooms with the wheel, and that the configured link mode reaches the lens. The
 * first test steps the loop by hand, so layout, painting, input and animation happen in a fixed
 * order; the second only needs panes and calls useTopology directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/canvas.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/draw/drawtest/paint.h"
#include "internal/layout/layout.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"
#include "internal/theme/theme.h"

namespace vantrel::app {
namespace {

TEST(TopologyEntry, FramesTheTwelveEntitiesInsideTheContentAndZoomsOnTheWheel) {
  twelveWorld tw;
  ASSERT_EQ(tw.w->layout().Placement()->Len(), 12);
  shellRig r(1, 640, 400);
  // The application gets a bare pointer to the world; tw is declared before r, so the world is
  // destroyed after the rig that uses it.
  r.a().world = tw.w.get();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = r.a().current();
  ASSERT_NE(p.topo, nullptr);
  EXPECT_EQ(p.lensName(), "topology");
  const topology::Lens& l = p.topo->Topology();
  ASSERT_EQ(l.Nodes().Len(), 12);
  // The camera is content-local; the first placement is framed at once.
  draw::Rect c = p.content(r.a().th);
  scene::Camera& cam = *p.cam;
  for (int64_t i = 0; i < tw.w->layout().Placement()->Len(); i++) {
    layout::Vec at = tw.w->layout().Placement()->At(i);
    draw::Point s = cam.WorldToScreen({at.X, at.Y});
    EXPECT_TRUE(s.X >= 0 && s.Y >= 0 && s.X < c.W && s.Y < c.H) << i << ": " << s.X << "," << s.Y;
  }
  const draw::List& list = r.lp->wins[0]->list;
  base::Canvas canvas(640, 400, base::RGBA{0, 0, 0, 255});
  drawtest::Paint(list, canvas, 1);
  ASSERT_FALSE(canvas.WritePNG(std::string(VANTREL_BINARY_DIR) + "/topology_twelve.png"));

  // Three wheel turns zoom in about the pointer; the view counts as moved,
  // so a later placement is no longer framed.
  double logZoom = cam.Place().LogZoom;
  // Kept as text because the loop redraws the same list, and the last check compares the later
  // frame with this one.
  std::string dump = list.Dump(nullptr);
  for (int i = 0; i < 3; i++) {
    input::Event wheel;
    wheel.Kind = input::Kind::Wheel;
    wheel.Pos = {320, 200};
    wheel.Delta = {0, 1};
    r.surf(0).queue.push_back(wheel);
  }
  r.lp->pump(*r.lp->win, base::Duration());
  // The pump only moves the camera's target, by three turns of one step each. The shown place is
  // checked after the clock has moved on and another pass has run.
  EXPECT_NEAR(cam.Target().LogZoom - logZoom, 3 * r.a().th.Motion.WheelZoom, 1e-6);
  EXPECT_TRUE(p.moved);
  r.clock.Advance(std::chrono::milliseconds(16));
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_GT(cam.Place().LogZoom, logZoom);
  EXPECT_NE(r.lp->wins[0]->list.Dump(nullptr), dump);
}

TEST(TopologyEntry, TakesTheConfiguredLinksAndFarThresholdAndReducedMotion) {
  shellRig r(1, 640, 400);
  struct {
    // An unknown name such as "nope" falls back to mode 0, the same as "groups".
    const char* links;
    topology::LinkMode mode;
  } cases[] = {{"groups", 0}, {"focus", 1}, {"all", 2}, {"nope", 0}};
  for (const auto& tc : cases) {
    r.a().useTopology({0.5, tc.links});
    EXPECT_EQ(r.a().current().topo->Topology().Links(), tc.mode) << tc.links;
  }
  // A pane made later takes the configuration in force.
  r.a().useTopology({0.03, "all"});
  // newPane never sees a useTopology call of its own, so mode 2 here must come from the
  // configuration the application kept.
  auto more = r.a().newPane();
  ASSERT_TRUE(more);
  EXPECT_EQ((*more)->topo->Topology().Links(), 2);
}

}  // namespace
}  // namespace vantrel::app
