/*
 * Drives the camera by hand-fed elapsed times, with no window or clock, and compares where it is
 * now with where it is heading. Tests start from a camera with a fixed viewport, give it a jump,
 * nudge, zoom, drag or flight, then step it in frame-sized ticks until it reports that it has
 * settled. Results that must land exactly are compared with plain equality, and those that pass
 * through rounding get a small tolerance.
 */
#include "internal/scene/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/testing/alloc_counter.h"

namespace vantrel::scene {
namespace {

constexpr int64_t kTick = 16000000;  // 16 ms

// With this viewport the middle of the window is pixel (400, 300), which the expected numbers
// below rely on.
Camera camera(CameraConfig cfg = {}) {
  Camera c = NewCamera(cfg);
  c.SetViewport(800, 600);
  return c;
}

// Returns the number of ticks taken. The cap of 10000 makes a camera that never settles fail an
// expectation instead of hanging the run.
int settle(Camera& c) {
  int steps = 0;
  while (!c.Settled() && steps < 10000) c.Step(kTick), steps++;
  return steps;
}

TEST(Camera, Defaults) {
  EXPECT_EQ(NewCamera({}).Config().Stiffness, 14);
  EXPECT_EQ(NewCamera({-1, 0, 0}).Config().Stiffness, 14);
  EXPECT_EQ(NewCamera({3, 0, 0}).Config().Stiffness, 3);
  EXPECT_DOUBLE_EQ(NewCamera({}).Config().MaxLogZoom, 16.635532333438686);
  EXPECT_DOUBLE_EQ(NewCamera({}).Config().MinLogZoom, -16.635532333438686);

  // Map limits stay and clamp every target.
  Camera m = camera({0, std::log(20.0), std::log(200000.0)});
  // Log zoom 0 lies below the lower limit ln 20, so the target is raised to it.
  m.JumpTo(Place{{1, 2}, 0});
  EXPECT_EQ(m.Target().LogZoom, std::log(20.0));
  m.FlyTo(Place{{0, 0}, 99}, 0);
  EXPECT_EQ(m.Target().LogZoom, std::log(200000.0));
  m.ZoomAt(draw::Point{0, 0}, 50);
  EXPECT_EQ(m.Target().LogZoom, std::log(200000.0));
}

TEST(Camera, ZoomStepsAddUpOnTheTargetAndKeepTheAnchor) {
  Camera c = camera();
  c.JumpTo(Place{{10, 20}, 1});
  draw::Point at{600, 100};
  Vec under = c.ScreenToWorld(at);
  c.ZoomAt(at, 0.2);
  c.Step(kTick);
  c.ZoomAt(at, 0.2);
  c.Step(kTick);
  c.ZoomAt(at, 0.2);
  // Each zoom step adds to the target, not to the half-way zoom on show: 1 + 3 · 0.2 = 1.6.
  EXPECT_NEAR(c.Target().LogZoom, 1.6, 1e-12);
  for (int i = 0; i < 200 && !c.Settled(); i++) {
    c.Step(kTick);
    Vec now = c.ScreenToWorld(at);
    // The anchor has to hold on every frame of the spring's path, not just at its end.
    ASSERT_NEAR(now.X, under.X, 1e-9);
    ASSERT_NEAR(now.Y, under.Y, 1e-9);
  }
  EXPECT_TRUE(c.Settled());
  EXPECT_EQ(c.Place().LogZoom, c.Target().LogZoom);

  c.ZoomAt(at, 100);
  EXPECT_EQ(c.Target().LogZoom, c.Config().MaxLogZoom);
}

TEST(Camera, FlightDurations) {
  Camera c = camera();
  c.JumpTo(Place{{5, 5}, 0});
  c.FlyTo(c.Place(), 0);
  // 350 ms / 16 ms = 21.875, so the 22nd tick ends the flight, even though it goes nowhere.
  EXPECT_EQ(settle(c), 22);  // 0.35 s in 16 ms steps
  // The distance sets the duration only between two bounds: a huge one gives 1.2 s, and none at
  // all gives 0.35 s, also with a zero diagonal.
  EXPECT_EQ(autoDuration(Place{{0, 0}, 0}, Place{{1e9, 0}, 10}, 1000), 1200000000);
  EXPECT_EQ(autoDuration(Place{{0, 0}, 0}, Place{{0, 0}, 0}, 1000), 350000000);
  EXPECT_EQ(autoDuration(Place{{0, 0}, 0}, Place{{0, 0}, 0}, 0), 350000000);
  c.FlyTo(Place{{100, 0}, 0}, 2000000000);  // explicit durations stay
  EXPECT_EQ(settle(c), 125);
}

TEST(Camera, FlightSamples) {
  Camera c = camera();
  Place from{{0, 0}, 0.5}, to{{100, -50}, 0.5};
  c.JumpTo(from);
  c.FlyTo(to, 1000000000);
  EXPECT_EQ(c.Place(), from);
  c.Step(500000000);
  // Half the time gives half the way, so the easing is symmetric about its middle.
  EXPECT_DOUBLE_EQ(c.Place().Center.X, 50);
  EXPECT_DOUBLE_EQ(c.Place().Center.Y, -25);
  c.Step(500000000);
  EXPECT_EQ(c.Place(), to);
  EXPECT_TRUE(c.Settled());

  // With a change of zoom the centre keeps pace with the scale.
  c.FlyTo(Place{{0, 0}, 3}, 1000000000);
  c.Step(1000000000);
  EXPECT_EQ(c.Place(), (Place{{0, 0}, 3}));
}

TEST(Camera, ReducedMotionLandsAtOnce) {
  Camera c = camera();
  c.SetReduceMotion(true);
  c.FlyTo(Place{{40, 40}, 1}, 0);
  EXPECT_TRUE(c.Settled());
  EXPECT_EQ(c.Place(), (Place{{40, 40}, 1}));
  c.Nudge(draw::Point{10, 0});
  EXPECT_TRUE(c.Settled());
  // Ten pixels are 10 / e world units at log zoom 1, about 3.68, and a nudge to the right moves
  // the centre left.
  EXPECT_DOUBLE_EQ(c.Place().Center.X, 40 - 10 / std::exp(1.0));
  draw::Point at{100, 100};
  Vec under = c.ScreenToWorld(at);
  c.ZoomAt(at, 0.5);
  EXPECT_TRUE(c.Settled());
  EXPECT_EQ(c.Place().LogZoom, 1.5);
  EXPECT_NEAR(c.ScreenToWorld(at).X, under.X, 1e-9);
  EXPECT_NEAR(c.ScreenToWorld(at).Y, under.Y, 1e-9);
}

TEST(Camera, DragStopsAFlightWhereItIs) {
  Camera c = camera();
  c.FlyTo(Place{{1000, 0}, 0}, 1000000000);
  c.Step(300000000);
  Place mid = c.Place();
  c.Drag(draw::Point{10, 0});
  // At log zoom 0 a pixel is one world unit. The target equals the dragged place, so nothing of
  // the flight remains to run.
  EXPECT_EQ(c.Target(), (Place{{mid.Center.X - 10, mid.Center.Y}, mid.LogZoom}));
  EXPECT_TRUE(c.Settled());
  // A drag also cancels what is left of a nudge.
  c.Nudge(draw::Point{-100, 0});
  c.Step(kTick);
  c.Drag(draw::Point{1, 0});
  EXPECT_TRUE(c.Settled());
}

TEST(Camera, FrameAt) {
  Camera c = camera();
  EXPECT_EQ(c.FrameAt(Vec{3, 4}, 2), (Place{{3, 4}, 2}));
  c.SetFrame(draw::Rect{200, 0, 600, 600});  // its centre is 100 px right of the viewport's
  Place p = c.FrameAt(Vec{0, 0}, 0);
  // The frame's middle is at pixel 500, the viewport's at 400. For world 0 to appear at 500 with
  // zoom 1, the viewport's centre must show -100.
  EXPECT_DOUBLE_EQ(p.Center.X, -100);
  EXPECT_DOUBLE_EQ(p.Center.Y, 0);
  EXPECT_EQ(c.FrameSize(), (std::pair<double, double>{600, 600}));
}

TEST(Camera, SpringsSettleExactlyAndNegativeTimeIsNone) {
  Camera c = camera();
  c.Nudge(draw::Point{300, -200});
  c.ZoomAt(draw::Point{10, 10}, -1.3);
  Place before = c.Place();
  c.Step(-kTick);
  EXPECT_EQ(c.Place(), before);
  EXPECT_LT(settle(c), 200);
  EXPECT_TRUE(c.Settled());
  // Equality without a tolerance holds only if the springs snap onto the target at the end.
  EXPECT_EQ(c.Place(), c.Target());

  Box v = c.View();
  EXPECT_TRUE(v.Overlaps(Box{v.MaxX, v.MaxY, v.MaxX + 1, v.MaxY + 1}));  // touching counts
  EXPECT_FALSE(v.Overlaps(Box{v.MaxX + 1, 0, v.MaxX + 2, 1}));
}

TEST(Camera, NothingAllocates) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP();
  Camera c = camera();
  // Created after the camera, so that building the camera is not counted.
  base::AllocCounter allocs;
  c.SetFrame(draw::Rect{0, 0, 10, 10});
  c.ZoomAt(draw::Point{1, 1}, 1);
  c.Step(kTick);
  c.Drag(draw::Point{1, 1});
  c.Nudge(draw::Point{1, 1});
  c.FlyTo(Place{{1, 1}, 1}, 0);
  c.Step(kTick);
  // The volatile sink keeps the compiler from dropping the two const calls, whose results are
  // otherwise unused.
  volatile float sink = c.WorldToScreen(Vec{1, 1}).X + static_cast<float>(c.View().MaxX);
  (void)sink;
  EXPECT_EQ(allocs.Count(), 0u);
}

}  // namespace
}  // namespace vantrel::scene
