// The latency test: the event-path probe fed by the application's routing
// with the window's world camera, the two crosshairs it draws, the pointer
// read at drawing time, their place under the palette, and the picture
// through the stand-in SDL3.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/png.h"
#include "internal/app/app/app.h"
#include "internal/app/chrome/latency.h"
#include "internal/app/loop/loop.h"
#include "internal/app/app/palette.h"
#include "internal/app/pane/pane.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/draw/list.h"
#include "internal/scene/camera.h"
#include "tools/sdl3-standin/hook_testing.h"

namespace vantrel::app {
namespace {

input::Event pointer(input::Kind k, float x, float y, input::Button b = 0, draw::Point delta = {}) {
  input::Event ev;
  ev.Kind = k;
  ev.Pos = {x, y};
  ev.Button = b;
  ev.Delta = {delta.X, delta.Y};
  return ev;
}

void expectNear(draw::Point got, draw::Point want, const char* what) {
  EXPECT_NEAR(got.X, want.X, 1e-3) << what;
  EXPECT_NEAR(got.Y, want.Y, 1e-3) << what;
}

TEST(Latency, ARightPressMovesTheEventCrosshairButStartsNoDrag) {
  shellRig r;
  app& a = r.a();
  a.handle(pointer(input::Kind::PointerMove, 100, 120));
  scene::Place before = a.current().cam->Place();
  a.handle(pointer(input::Kind::PointerDown, 300, 200, 3));
  EXPECT_FALSE(a.latencyProbe.dragging);
  expectNear(a.latencyProbe.at(*a.current().cam, a.cameraOrigin()), {300, 200}, "right press");
  a.handle(pointer(input::Kind::PointerMove, 340, 260, 0, {40, 60}));
  EXPECT_EQ(a.current().cam->Place(), before);
  expectNear(a.latencyProbe.at(*a.current().cam, a.cameraOrigin()), {340, 260}, "moved after a right press");
  // Keys and text change nothing; a wheel moves the point.
  a.handle(keyEvent('x'));
  expectNear(a.latencyProbe.last, {340, 260}, "key");
  a.handle(pointer(input::Kind::Wheel, 10, 20));
  expectNear(a.latencyProbe.last, {10, 20}, "wheel");
}

TEST(Latency, WhileDraggingTheEventCrosshairStaysOnTheGrabbedWorldPoint) {
  for (input::Button b : {input::Button(1), input::Button(2)}) {
    shellRig r;
    app& a = r.a();
    ASSERT_GT(a.cameraOrigin().Y, 0);  // the lens bar moves the camera's viewport down
    scene::Camera& cam = *a.current().cam;
    a.handle(pointer(input::Kind::PointerDown, 400, 300, b));
    ASSERT_TRUE(a.latencyProbe.dragging);
    draw::Point o = a.cameraOrigin();
    scene::Vec grabbed = cam.ScreenToWorld({400 - o.X, 300 - o.Y});
    scene::Place pressed = cam.Place();
    // The field pans under the pointer: the crosshair follows the pointer.
    a.handle(pointer(input::Kind::PointerMove, 460, 330, 0, {60, 30}));
    EXPECT_NE(cam.Place(), pressed);
    expectNear(a.latencyProbe.at(cam, o), {460, 330}, "dragged");
    // The camera moves on without an event: the crosshair stays on the
    // grabbed world point, away from the last event.
    cam.Drag({-25, 15});
    draw::Point on = a.latencyProbe.at(cam, o);
    expectNear(on, {435, 345}, "camera moved");
    scene::Vec back = cam.ScreenToWorld({on.X - o.X, on.Y - o.Y});
    EXPECT_NEAR(back.X, grabbed.X, 1e-6);
    EXPECT_NEAR(back.Y, grabbed.Y, 1e-6);
    // After the release it is the last event's position again.
    a.handle(pointer(input::Kind::PointerUp, 470, 335, b));
    EXPECT_FALSE(a.latencyProbe.dragging);
    cam.Drag({100, 100});
    expectNear(a.latencyProbe.at(cam, o), {470, 335}, "released");
  }
}

// A press in the second of two windows grabs through that window's camera.
TEST(Latency, APressGrabsThroughTheCameraOfItsWindow) {
  shellRig r(2);
  app& a = r.a();
  ASSERT_EQ(r.lp->wins.size(), 2u);
  pane& second = *r.lp->wins[1]->pane;
  second.cam->Drag({300, -200});
  input::Event down = pointer(input::Kind::PointerDown, 400, 300, 1);
  down.Window = r.surf(1).id;
  r.surf(0).queue.push_back(down);  // one source for every window
  r.lp->pump(*r.lp->win, base::Duration());
  ASSERT_TRUE(a.latencyProbe.dragging);
  draw::Point o = a.cameraOrigin();
  scene::Vec want = second.cam->ScreenToWorld({400 - o.X, 300 - o.Y});
  EXPECT_NEAR(a.latencyProbe.grab.X, want.X, 1e-9);
  EXPECT_NEAR(a.latencyProbe.grab.Y, want.Y, 1e-9);
  expectNear(a.latencyProbe.at(*second.cam, o), {400, 300}, "second window");
}

// Before drawing, the loop reads the pointer minus the safe-area inset; the
// frame ends with the two crosshairs on the overlay layer, in the warn and
// accent colours, two device pixels thick.
TEST(Latency, TheFrameEndsWithBothCrosshairsOnTheOverlay) {
  shellRig r;
  app& a = r.a();
  a.latency = true;
  EXPECT_TRUE(a.animating());
  fakeSurface& s = r.surf(0);
  s.safe = {10, 20, 1200, 760};
  s.scale = 2;
  s.pointerNow = {510, 420};
  a.handle(pointer(input::Kind::PointerMove, 300, 200));
  ASSERT_FALSE(r.lp->pass(false));
  expectNear(a.raw, {500, 400}, "raw");
  draw::List l;
  a.drawLatency(l, 2);
  auto cmds = l.Commands();
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[0].Kind, draw::KindLayer);
  struct {
    float x, y;
    theme::Colour c;
  } want[] = {{300, 200, a.th.Status.Warn}, {500, 400, a.th.Colours.Accent}};
  for (int i = 0; i < 2; i++) {
    const draw::Command& h = cmds[size_t(1 + 2 * i)];
    const draw::Command& v = cmds[size_t(2 + 2 * i)];
    for (const draw::Command* c : {&h, &v}) {
      EXPECT_EQ(c->Kind, draw::KindFill);
      EXPECT_EQ(c->Layer, draw::LayerOverlay);
      EXPECT_EQ(c->Radius, 0);
      EXPECT_EQ(c->Color.R, want[i].c.R);
      EXPECT_EQ(c->Color.G, want[i].c.G);
      EXPECT_EQ(c->Color.B, want[i].c.B);
    }
    EXPECT_FLOAT_EQ(h.Rect.X, want[i].x - 24);
    EXPECT_FLOAT_EQ(h.Rect.W, 48);
    EXPECT_FLOAT_EQ(h.Rect.Y, want[i].y - 0.5f);
    EXPECT_FLOAT_EQ(h.Rect.H, 1);
    EXPECT_FLOAT_EQ(v.Rect.X, want[i].x - 0.5f);
    EXPECT_FLOAT_EQ(v.Rect.W, 1);
    EXPECT_FLOAT_EQ(v.Rect.Y, want[i].y - 24);
    EXPECT_FLOAT_EQ(v.Rect.H, 48);
  }
  // In the window's frame the crosshairs come last (no palette is open).
  EXPECT_NE(s.lastDump.find("fill 476,399.5 48x1 r=0"), std::string::npos) << s.lastDump;
  a.latency = false;
  ASSERT_FALSE(r.lp->pass(true));
  EXPECT_EQ(s.lastDump.find("fill 476,399.5 48x1 r=0"), std::string::npos);
}

// Through the real window on the stand-in: the raw-pointer crosshair at the
// pointer the window reports, the event-path one on the grabbed point after
// the view was dragged, and the latency row in the hint bar.
TEST(LatencyPicture, BothCrosshairsAndTheLatencyHints) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  standinLoop sl(640, 400, kernel::ReduceMotion::On);
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  loop& lp = *sl.lp;
  app& a = lp.application();
  a.latency = true;
  a.now = [] { return app::wallTime(std::chrono::seconds(1796126400)); };
  const standin::StandinHook* h = standin::FindHook();
  ASSERT_NE(h, nullptr);
  uint32_t id = lp.win->ID();
  h->setMouse(420, 150);
  ASSERT_FALSE(lp.pass(true));
  a.handle(pointer(input::Kind::PointerDown, 200, 180, 1));
  a.handle(pointer(input::Kind::PointerMove, 260, 220, 0, {60, 40}));
  a.current().cam->Drag({-40, 30});
  ASSERT_FALSE(lp.pass(false));
  expectNear(a.raw, {420, 150}, "raw");
  expectNear(a.latencyProbe.at(*a.current().cam, a.cameraOrigin()), {220, 250}, "event path");
  const uint8_t* px = nullptr;
  base::Image img;
  img.Channels = 4;
  ASSERT_TRUE(h->lastFrame(id, &px, &img.W, &img.H));
  img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_BINARY_DIR) + "/latency_crosshairs.png", img));
  base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/latency_crosshairs.png", 1);
  EXPECT_FALSE(err) << err.Text();
  lp.close();
  unsetenv("SDL_VIDEO_DRIVER");
}

// The crosshairs come after the chrome and before the palette: last in a
// frame without it, under it with it open.
TEST(LatencyPicture, ThePaletteIsDrawnOverTheCrosshairs) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  standinLoop sl(640, 400, kernel::ReduceMotion::On);
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  app& a = sl.lp->application();
  a.latency = true;
  ASSERT_FALSE(sl.lp->pass(true));
  a.raw = {100, 100};
  auto rawBar = [&](const draw::List& l) {
    auto cmds = l.Commands();
    for (size_t i = cmds.size(); i-- > 0;)
      if (cmds[i].Kind == draw::KindFill && cmds[i].Rect.X == 99 && cmds[i].Rect.Y == 76 && cmds[i].Color.B == a.th.Colours.Accent.B)
        return i;
    return cmds.size();
  };
  draw::List l;
  a.draw(l, 1);
  ASSERT_LT(rawBar(l), l.Len());
  EXPECT_EQ(rawBar(l), l.Len() - 1);
  a.handle(keyEvent('k', input::ModCtrl));
  ASSERT_TRUE(a.palette->paletteOpen());
  l.Reset();
  a.draw(l, 1);
  ASSERT_LT(rawBar(l), l.Len());
  EXPECT_GT(l.Len() - rawBar(l), 10u);
  sl.lp->close();
  unsetenv("SDL_VIDEO_DRIVER");
}

}  // namespace
}  // namespace vantrel::app
