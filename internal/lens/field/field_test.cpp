/*
 * Drives a Field with a camera that only records its orders, so each test sets the view by hand
 * and reads back either the recorded calls or the drawn commands. The grid tests check which
 * levels exist, how many lines each draws and where they land, also for views that are not finite
 * or have no width. The input tests check which events are used and the steps they turn into. The
 * last two watch allocations and compare a picture.
 */
#include "internal/lens/field/field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "internal/draw/drawtest/paint.h"
#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/theme/theme.h"

namespace vantrel::field {
namespace {

// A camera that maps at once (no springs) and records what it is asked.
class FakeCamera : public Camera {
 public:
  // Infinite and NaN logs pass through: they give a zoom of infinity, 0 or NaN, which the test
  // without a grid relies on.
  double Zoom() const override { return std::exp(logZoom); }
  draw::Point Viewport() const override { return viewport; }
  Box View() const override {
    Vec a = toWorld({0, 0}), b = toWorld(viewport);
    return {a.X, a.Y, b.X, b.Y};
  }
  draw::Point WorldToScreen(Vec p) const override {
    double z = Zoom();
    return {static_cast<float>(viewport.X / 2 + (p.X - center.X) * z),
            static_cast<float>(viewport.Y / 2 + (p.Y - center.Y) * z)};
  }
  void Drag(draw::Point d) override { drags.push_back(d); }
  void Nudge(draw::Point d) override { nudges.push_back(d); }
  // Recorded only; logZoom does not change, so tests that need another zoom set it themselves.
  void ZoomAt(draw::Point s, double step) override { zooms.push_back({s, step}); }
  void FlyTo(Place p, int64_t d) override { flights.push_back({p, d}); }

  // The inverse of WorldToScreen; View maps the viewport's two corners through it.
  Vec toWorld(draw::Point s) const {
    double z = Zoom();
    return {center.X + (s.X - viewport.X / 2) / z, center.Y + (s.Y - viewport.Y / 2) / z};
  }

  Vec center;
  double logZoom = 0;
  draw::Point viewport{800, 600};
  std::vector<draw::Point> drags, nudges;
  struct zoom {
    draw::Point at;
    double step;
  };
  std::vector<zoom> zooms;
  struct flight {
    Place to;
    int64_t duration;
  };
  std::vector<flight> flights;
};

// The field keeps pointers to cam and th.Motion, so both are declared before it and are destroyed
// after it. A test that changes th.Motion changes what the field reads.
struct Fixture : ::testing::Test {
  FakeCamera cam;
  theme::Theme th = theme::Default();
  Field field{&cam, &th.Motion};

  input::Event ev(input::Kind k, input::Button b = 0) {
    input::Event e;
    e.Kind = k;
    e.Button = b;
    return e;
  }
  // Returns the number of commands; some tests call it just to refresh Levels().
  size_t drawn(float scale = 1) {
    draw::List l;
    field.Draw(l, th, scale);
    return l.Len();
  }
};

TEST_F(Fixture, LevelsAtZoomOne) {
  drawn();
  const auto& lv = field.Levels();
  ASSERT_EQ(lv.size(), 3u);
  EXPECT_EQ(lv[0].spacing, 10);
  EXPECT_EQ(lv[1].spacing, 100);
  EXPECT_EQ(lv[2].spacing, 1000);
  // At 10 pixels apart t is (10 − 4) / 24 = 0.25, and 0.25² × (3 − 0.5) is 0.15625.
  EXPECT_NEAR(lv[0].weight, 0.15625, 1e-6);
  EXPECT_EQ(lv[1].weight, 1);
  EXPECT_EQ(lv[2].weight, 1);
  EXPECT_EQ(lv[0].major, 0);
  // At 100 pixels apart t is (100 − 28) / 132 = 0.545, which smoothstep turns into 0.568.
  EXPECT_NEAR(lv[1].major, 0.568, 1e-3);
  EXPECT_EQ(lv[2].major, 1);
}

TEST_F(Fixture, LevelsFollowTheZoom) {
  // 4 pixels is the least distance a level may have, so this one is listed although its weight is
  // about 0.
  cam.logZoom = std::log(0.004);  // 4 px per 1000 units
  drawn();
  ASSERT_FALSE(field.Levels().empty());
  EXPECT_EQ(field.Levels()[0].spacing, 1000);
  cam.logZoom = std::log(500.0);  // lines of 0.01 lie 5 px apart
  drawn();
  EXPECT_NEAR(field.Levels()[0].spacing, 0.01, 1e-12);
}

TEST_F(Fixture, NoGridWithoutAView) {
  for (double lz : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    std::nan("")}) {
    cam.logZoom = lz;
    EXPECT_EQ(drawn(), 0u) << lz;
  }
  cam.logZoom = 0;
  cam.viewport = {0, 600};
  EXPECT_EQ(drawn(), 0u);
  // Far out, where x + spacing == x: the count of lines bounds the work.
  cam.viewport = {800, 600};
  cam.center = {1e300, -1e300};
  cam.logZoom = 0;
  // Three levels on two axes with at most 65536 lines each make 393216 at the most.
  EXPECT_LT(drawn(), 1000000u);
}

TEST_F(Fixture, LinesOnTheDevicePixelGrid) {
  // Put a line of the 10-unit level at screen x 10.3: centre so that world 0 → 10.3.
  cam.center = {400 - 10.3, 0};
  draw::List l;
  field.Draw(l, th, 2);
  bool found = false;
  for (const auto& c : l.Commands()) {
    // The height picks out the vertical lines. World 0 is a multiple of each spacing, so the
    // coarsest level draws it; at scale 2 it lies at device pixel 20.6, rounded down to 20, which
    // is 10 with a width of 0.5.
    if (c.Rect.H > 100 && c.Rect.X == 10) {
      EXPECT_EQ(c.Rect.W, 0.5f);
      EXPECT_EQ(c.Rect.Y, 0);
      EXPECT_EQ(c.Rect.H, 600);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Fixture, EveryLevelDrawsOnlyItsOwnLines) {
  draw::List l;
  field.Draw(l, th, 1);
  // 800 × 600 around (0, 0) at zoom 1: x from −400 to 400, y from −300 to 300.
  // Level 10 skips multiples of 100, level 100 multiples of 1000; 1000 draws x 0 and y 0.
  size_t v10 = 81 - 9, h10 = 61 - 7, v100 = 9 - 1, h100 = 7 - 1, v1000 = 1, h1000 = 1;
  // Level 10 has 81 vertical lines from −400 to 400, of which 9 are multiples of 100, and 61
  // horizontal ones with 7 such. With the coarser levels that makes 72 + 54 + 8 + 6 + 1 + 1 = 142.
  EXPECT_EQ(l.Len(), v10 + h10 + v100 + h100 + v1000 + h1000);
}

TEST_F(Fixture, ColoursBlendAndFade) {
  th.Colours.GridMinor = {1, 0, 0, 0};
  th.Colours.GridMajor = {0, 0, 1, 0.8f};
  draw::List l;
  field.Draw(l, th, 1);
  ASSERT_GT(l.Len(), 0u);
  // Level 10 has major 0 and minor alpha 0: skipped. Level 100 still draws.
  const auto& c = l.Commands()[0].Color;
  EXPECT_NEAR(c.A, 0.8 * 0.568, 1e-3);
  EXPECT_NEAR(c.B, 0.568, 1e-3);
  EXPECT_NEAR(c.R, 1 - 0.568, 1e-3);
}

TEST_F(Fixture, DragWheelAndPinch) {
  EXPECT_FALSE(field.Handle(ev(input::Kind::PointerMove))) << "no drag yet";
  EXPECT_FALSE(field.Handle(ev(input::Kind::PointerDown, 3)));
  EXPECT_TRUE(field.Handle(ev(input::Kind::PointerDown, 1)));
  // The refused release must leave the drag of button 1 running, which the next move shows.
  EXPECT_FALSE(field.Handle(ev(input::Kind::PointerUp, 2))) << "another button's release";
  auto move = ev(input::Kind::PointerMove);
  move.Delta = {5, -3};
  EXPECT_TRUE(field.Handle(move)) << "the drag goes on";
  ASSERT_EQ(cam.drags.size(), 1u);
  EXPECT_EQ(cam.drags[0].X, 5);
  EXPECT_EQ(cam.drags[0].Y, -3);
  EXPECT_TRUE(field.Handle(ev(input::Kind::PointerUp, 1)));
  EXPECT_FALSE(field.Handle(move));
  EXPECT_TRUE(field.Handle(ev(input::Kind::PointerDown, 2))) << "the middle button drags too";

  // Set after the field was built, so the step below proves that the token is read at the time of
  // the event.
  th.Motion.WheelZoom = 0.2f;
  auto wheel = ev(input::Kind::Wheel);
  wheel.Delta = {0, -1};
  wheel.Pos = {120, 80};
  EXPECT_TRUE(field.Handle(wheel));
  ASSERT_EQ(cam.zooms.size(), 1u);
  EXPECT_NEAR(cam.zooms[0].step, -0.2, 1e-7) << "the theme is read through the pointer";
  EXPECT_EQ(cam.zooms[0].at.X, 120);

  auto pinch = ev(input::Kind::Pinch);
  // The log of 1 is 0: the event counts as used, but the zoom step is 0.
  pinch.Scale = 1;
  EXPECT_TRUE(field.Handle(pinch));
  EXPECT_EQ(cam.zooms.back().step, 0);
  pinch.Scale = 2;
  th.Motion.PinchZoom = 1;
  EXPECT_TRUE(field.Handle(pinch));
  EXPECT_NEAR(cam.zooms.back().step, std::numbers::ln2, 1e-12);
  pinch.Scale = 0;
  EXPECT_FALSE(field.Handle(pinch));
  EXPECT_FALSE(field.Handle(ev(input::Kind::KeyPress)));
}

TEST_F(Fixture, KeyMovesAndHome) {
  field.Pan({1, 0}, false);
  field.Pan({0, -1}, true);
  ASSERT_EQ(cam.nudges.size(), 2u);
  EXPECT_EQ(cam.nudges[0].X, -96);
  EXPECT_EQ(cam.nudges[1].Y, 384);
  // Two steps out are −2 × ln 2 ÷ 2, a halving of the zoom, about the middle of the 800 × 600
  // viewport.
  field.ZoomStep(-2);
  ASSERT_EQ(cam.zooms.size(), 1u);
  EXPECT_EQ(cam.zooms[0].at.X, 400);
  EXPECT_EQ(cam.zooms[0].at.Y, 300);
  EXPECT_DOUBLE_EQ(cam.zooms[0].step, -2 * 0.34657359027997264);
  field.SetHome({{3, 4}, 1.5});
  field.Home();
  ASSERT_EQ(cam.flights.size(), 1u);
  EXPECT_EQ(cam.flights[0].to.Center.X, 3);
  EXPECT_EQ(cam.flights[0].duration, 0);
}

TEST_F(Fixture, WarmDrawAllocatesNothing) {
  cam.viewport = {1600, 1000};
  draw::List l;
  // The first draw grows the storage of the list and of the levels; the second must manage with
  // what is there, so Reset has to keep the list's storage.
  field.Draw(l, th, 2);
  l.Reset();
  base::AllocCounter allocs;
  field.Draw(l, th, 2);
  if (base::AllocCounter::Supported()) {
    EXPECT_EQ(allocs.Count(), 0u);
  }
}

}  // namespace
}  // namespace vantrel::field

namespace vantrel::field {
namespace {

// The grid at three zooms side by side, each 400 × 300 at scale 2.
TEST_F(Fixture, Picture) {
  // Three pictures of 800 pixels with gaps of 20 between them, hence the offset of 820 for each.
  base::Canvas c(3 * 800 + 40, 600, {0, 0, 0, 255});
  cam.viewport = {400, 300};
  // The finest spacings are 10, 100 and 1 units, which lie 10, 23 and 7.5 pixels apart.
  const double zooms[] = {1, 0.23, 7.5};
  for (int i = 0; i < 3; i++) {
    base::Canvas one(800, 600, {uint8_t(th.Colours.Background.R * 255), uint8_t(th.Colours.Background.G * 255),
                                uint8_t(th.Colours.Background.B * 255), 255});
    cam.logZoom = std::log(zooms[i]);
    cam.center = {37, -12};
    draw::List l;
    field.Draw(l, th, 2);
    drawtest::Paint(l, one, 2);
    for (int y = 0; y < 600; y++)
      for (int x = 0; x < 800; x++) {
        base::RGBA p = one.At(x, y);
        c.FillRect(i * 820 + x, y, 1, 1, p);
      }
  }
  base::Error err = drawtest::Picture(c, VANTREL_BINARY_DIR, VANTREL_TESTDATA, "field_zooms.png");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantrel::field
