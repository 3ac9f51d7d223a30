/*
 * Runs the discs through whole shell passes: a world of twelve entities is drawn, its discs are
 * picked out of the draw list by shape and colour, then wheel events zoom the same pane's camera.
 * The zoom checks need the first pass, which frames the placement and gives the dump to compare
 * with.
 */
#include "cmd/vantrel/discs.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/canvas.h"
#include "cmd/vantrel/shell_rig.h"
#include "cmd/vantrel/world.h"
#include "internal/draw/drawtest/paint.h"
#include "internal/theme/theme.h"

namespace vantrel::app {
namespace {

bool same(draw::Color a, const theme::Colour& b) { return a.R == b.R && a.G == b.G && a.B == b.B && a.A == b.A; }

TEST(Discs, EveryPlacedEntityIsADiscInItsStatusColourInsideTheContent) {
  twelveWorld tw;
  ASSERT_EQ(tw.w->layout().Placement()->Len(), 12);
  shellRig r(1, 640, 400);
  r.a().world = tw.w.get();
  ASSERT_FALSE(r.lp->pass(true));
  const draw::List& list = r.lp->wins[0]->list;
  const theme::Theme& th = r.a().th;
  draw::Rect content = r.a().current().content(th);
  int discs = 0, ok = 0, warn = 0, fail = 0;
  for (const draw::Command& c : list.Commands()) {
    // A disc is a fill whose corner radius is half its width; other commands are passed over.
    if (c.Kind != draw::KindFill || c.Radius * 2 != c.Rect.W) continue;
    discs++;
    EXPECT_TRUE(content.Contains({c.Rect.X + c.Radius, c.Rect.Y + c.Radius}));
    ok += same(c.Color, th.Status.OK);
    warn += same(c.Color, th.Status.Warn);
    fail += same(c.Color, th.Status.Fail);
  }
  EXPECT_EQ(discs, 12);
  // 8 + 2 + 2 makes 12, so with distinct theme colours no disc is left in the Unknown one.
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(warn, 2);
  EXPECT_EQ(fail, 2);

  base::Canvas canvas(640, 400, base::RGBA{0, 0, 0, 255});
  drawtest::Paint(list, canvas, 1);
  ASSERT_FALSE(canvas.WritePNG(std::string(VANTREL_BINARY_DIR) + "/discs_twelve.png"));

  // Three wheel turns zoom in about the pointer: the camera aims at a zoom
  // e^(3 x the theme's wheel step) larger and the picture moves toward it.
  scene::Camera& cam = r.a().current().cam->Scene();
  double logZoom = cam.Place().LogZoom;
  std::string dump = list.Dump(nullptr);
  for (int i = 0; i < 3; i++) {
    input::Event wheel;
    wheel.Kind = input::Kind::Wheel;
    wheel.Pos = {320, 200};
    wheel.Delta = {0, 1};
    r.surf(0).queue.push_back(wheel);
  }
  r.lp->pump(*r.lp->win, base::Duration());
  // Steps add up in log zoom, and pump has moved only the target checked here; the place follows
  // after the clock advances and another pass runs.
  EXPECT_NEAR(cam.Target().LogZoom - logZoom, 3 * th.Motion.WheelZoom, 1e-6);
  r.clock.Advance(std::chrono::milliseconds(16));
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_GT(cam.Place().LogZoom, logZoom);
  EXPECT_NE(r.lp->wins[0]->list.Dump(nullptr), dump);
}

}  // namespace
}  // namespace vantrel::app
