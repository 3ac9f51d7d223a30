/*
 * Checks the tiling and the heat scale against worked numbers, then the same geometry through an
 * open lens. The lens tests choose the content rectangle from the tile area they want, so expected
 * positions follow from the margins. Hit and ScreenOf read the geometry left by the last layout,
 * so a draw has to come before them.
 */
#include <gtest/gtest.h>

#include "internal/lens/grid/fixture.h"
#include "internal/lens/grid/heat.h"

namespace vantrel::grid::testing {
namespace {

TEST(Layout, Tilings) {
  // A single tile gets two columns: alone it would be 1000 wide and at most 220 high, flatter than
  // 2.5 to 1, while half the width gives 499 × 220.
  struct {
    int64_t n;
    float w, h;
    Tiles want;
  } cases[] = {
      {1, 1000, 600, {2, 1, 499, 220, 2}},
      {10, 1000, 600, {3, 4, 332, 148.5, 2}},
      {2, 10, 10, {1, 2, 10, 4, 2}},  // exactly 2.5 wide is accepted
      {0, 1000, 600, {0, 0, 0, 0, 2}},
      {5, 0, 600, {0, 0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    Tiles t = Layout(c.n, {0, 0, c.w, c.h});
    EXPECT_EQ(t.Cols, c.want.Cols) << c.n << " in " << c.w << "×" << c.h;
    EXPECT_EQ(t.Rows, c.want.Rows) << c.n;
    EXPECT_NEAR(t.W, c.want.W, 1e-3) << c.n;
    EXPECT_NEAR(t.H, c.want.H, 1e-3) << c.n;
  }
  // Twenty columns need 25 rows: the width is (1000 - 38) / 20 = 48.1 and the height (600 - 48) /
  // 25 = 22.08.
  Tiles t = Layout(500, {0, 0, 1000, 600});
  EXPECT_EQ(t.Cols, 20);
  EXPECT_EQ(t.Rows, 25);
  EXPECT_NEAR(t.W, 48.1, 0.01);
  EXPECT_NEAR(t.H, 22.08, 0.01);
  EXPECT_LE(t.Height(), 600);
  // With 20 columns, tile 21 is the second tile of the second row, one step right and one down.
  draw::Rect r = t.Rect(21, {10, 20, 1000, 600});
  EXPECT_FLOAT_EQ(r.X, 10 + t.W + 2);
  EXPECT_FLOAT_EQ(r.Y, 20 + t.H + 2);
}

struct Geometry : Grid {
  // Has to match the head height in Lens::layout, since the tests take the top of the tile area
  // from it.
  float headH() {
    return textSystem().Metrics({th.Type.UIFamily, theme::Weight::Regular, th.Type.Body}).Height() + th.Spacing.M;
  }
  // The content rectangle whose tile area is w × h.
  draw::Rect contentFor(float w, float h) {
    return {0, 0, w + 2 * th.Spacing.L, h + th.Spacing.M + th.Spacing.L + headH()};
  }
  void hosts(int n) {
    std::vector<model::Entity> es;
    add(es, "lh", "host", n);
    fresh(es);
    lens.SetCatalogue({{"lh", "cpu", "percent", {}, false}});
    open();
  }
};

TEST_F(Geometry, LimitFollowsTheArea) {
  hosts(3);
  struct {
    float w, h;
    int64_t want;
  } cases[] = {{1000, 600, 500}, {100, 50, 6}, {0, 600, 1}, {-40, -40, 1}};
  // The first area would hold 31 · 27 = 837 tiles and is capped at 500; the last two come to 0 and
  // are raised to 1.
  for (const auto& c : cases) {
    // SparkPixels runs the layout itself, so no draw is needed to set the limit.
    lens.SparkPixels(contentFor(c.w, c.h), th, 1);
    EXPECT_EQ(lens.Limit(), c.want) << c.w << "×" << c.h;
  }
}

TEST_F(Geometry, EmptyTilingIsNeverIndexed) {
  hosts(3);
  // The second width leaves -1 between the margins. Both give a tiling without columns, where
  // computing a tile's position would divide by zero.
  for (float w : {0.0f, 2 * th.Spacing.L - 1}) {  // no width, or narrower than the margins
    frame.Content = {0, 0, w, 300};
    std::string d = draw();
    EXPECT_EQ(lens.Tiling().Cols, 0) << w;
    EXPECT_FALSE(lens.Hit({1, 100}));
    EXPECT_FALSE(lens.ScreenOf(ref("lh", "host", "host000")));
    EXPECT_NE(d.find("\"cpu\""), std::string::npos) << d;  // the head only
    EXPECT_EQ(d.find("r=2"), std::string::npos) << d;
  }
}

TEST_F(Geometry, HitAndScreenOf) {
  hosts(4);
  frame.Content = contentFor(400, 300);
  draw();
  const Tiles& t = lens.Tiling();
  // The gap check below needs a second column to the right of the first tile.
  ASSERT_GT(t.Cols, 1);
  auto r0 = lens.Ranked()[0], r1 = lens.Ranked()[1];
  auto p = lens.ScreenOf(r1);
  ASSERT_TRUE(p);
  EXPECT_EQ(lens.Hit(*p), r1);
  float areaX = th.Spacing.L, areaY = th.Spacing.M + headH();
  EXPECT_EQ(lens.Hit({areaX, areaY}), r0);                 // left and top edges inside
  // The gap is 2 wide, so W + 1 is its middle.
  EXPECT_FALSE(lens.Hit({areaX + t.W + 1, areaY + 5}));     // the gap
  EXPECT_FALSE(lens.Hit({areaX - 1, areaY + 5}));           // outside the area
  EXPECT_FALSE(lens.ScreenOf(ref("lh", "host", "none")));
}

TEST_F(Geometry, ResizeJumpsNewCountGlidesReducedMotionJumps) {
  hosts(5);
  frame.Content = contentFor(400, 300);
  draw();
  EXPECT_TRUE(lens.Settled());
  frame.Content = contentFor(500, 300);
  draw();
  EXPECT_TRUE(lens.Settled());  // a resize jumps
  Tiles before = lens.Tiling();
  auto all = lens.Series();
  // Two of the five hosts get series in a complete delivery, so the count drops while the area
  // stays the same: the one case that glides.
  deliver({series(all[0].Entity, "cpu", {1}), series(all[1].Entity, "cpu", {2})});
  draw();
  EXPECT_FALSE(lens.Settled());  // fewer tiles glide
  EXPECT_NE(lens.Tiling(), before);
  // Halfway through, tile 1 lies between where it was and where it goes.
  lens.Step(th.Motion.Normal / 2, th);
  auto p = lens.ScreenOf(lens.Ranked()[1]);
  ASSERT_TRUE(p);
  // The tile area that layout derives from the 500 × 300 content, rebuilt here to place both
  // tilings.
  draw::Rect area{th.Spacing.L, th.Spacing.M + headH(), 500, 300};
  draw::Rect a = before.Rect(1, area), b = lens.Tiling().Rect(1, area);
  EXPECT_NEAR(p->X, (a.X + a.W / 2 + b.X + b.W / 2) / 2, 0.01);  // smoothstep(0.5) = 0.5
  // Another full duration on top of the half overshoots; progress stops at 1.
  lens.Step(th.Motion.Normal, th);
  EXPECT_TRUE(lens.Settled());
  lens.SetReduceMotion(true);
  // The count falls again, from two to one, which would glide without reduced motion.
  deliver({series(all[0].Entity, "cpu", {1})});
  draw();
  EXPECT_TRUE(lens.Settled());
}

TEST(Heat, Stops) {
  // 0, 0.5 and 1 fall exactly on stops, so no blending enters the expected colours; -1, 2 and NaN
  // must land on the ends.
  struct {
    double x;
    float r, g, b;
  } cases[] = {
      {0, 0.0942, 0.1572, 0.2755},  {0.5, 0.3474, 0.4238, 0.4706}, {1, 0.9782, 0.8723, 0.3348},
      {-1, 0.0942, 0.1572, 0.2755}, {2, 0.9782, 0.8723, 0.3348},   {NAN, 0.0942, 0.1572, 0.2755},
  };
  for (const auto& c : cases) {
    draw::Color h = Heat(c.x);
    // The expected channels are rounded to four decimals, hence half a unit of the last one.
    EXPECT_NEAR(h.R, c.r, 5e-5) << c.x;
    EXPECT_NEAR(h.G, c.g, 5e-5) << c.x;
    EXPECT_NEAR(h.B, c.b, 5e-5) << c.x;
    EXPECT_EQ(h.A, 1);
  }
  double want[] = {0.28, 0.38, 0.52, 0.72, 0.9};
  theme::Theme th = theme::Default();
  for (int i = 0; i < 5; i++) {
    draw::Color h = Heat(i / 4.0);
    EXPECT_NEAR(lightness(h), want[i], 2e-3) << i;
    draw::Color k = ink(th, h);
    // The ink turns dark above a lightness of 0.66, between the stops at 0.52 and 0.72.
    const theme::Colour& expect = i >= 3 ? th.Colours.Background : th.Colours.Text;  // dark theme: light text
    EXPECT_EQ(k.R, expect.R) << i;
    EXPECT_EQ(k.B, expect.B) << i;
  }
  EXPECT_FLOAT_EQ(encode(2), 1);
  EXPECT_FLOAT_EQ(encode(-1), 0);
  EXPECT_NEAR(decode(encode(0.2)), 0.2, 1e-6);
}

}  // namespace
}  // namespace vantrel::grid::testing
