/*
 * Draws known shapes with the rasteriser and checks the bytes it writes. Straight-sided shapes are
 * compared at chosen pixels or over the whole area, and circles by their summed coverage. Each
 * path follows the same order: Reset sets the size, the path calls add edges, and draw closes the
 * path and returns the pixels.
 */
#include "internal/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vantrel::text {
namespace {

// The 0xAA fill matches no value the tests expect, so a byte that Draw leaves unwritten shows up
// as a failure.
std::vector<uint8_t> draw(Rasterizer& r) {
  std::vector<uint8_t> px(static_cast<size_t>(r.Width()) * r.Height(), 0xAA);
  r.Draw(px.data(), r.Width());
  return px;
}

// Adds three sides only; the next MoveTo or Draw closes the contour with the fourth.
void rect(Rasterizer& r, float x0, float y0, float x1, float y1, bool clockwise = true) {
  r.MoveTo(x0, y0);
  if (clockwise) {
    r.LineTo(x1, y0);
    r.LineTo(x1, y1);
    r.LineTo(x0, y1);
  } else {
    r.LineTo(x0, y1);
    r.LineTo(x1, y1);
    r.LineTo(x1, y0);
  }
}

TEST(Rasterizer, Squares) {
  struct Case {
    const char* name;
    float x0, x1;
    std::vector<int> row;  // coverage of columns 0-7 on a row inside
  };
  const Case cases[] = {
      {"pixel-aligned", 2, 6, {0, 0, 255, 255, 255, 255, 0, 0}},
      {"half a pixel off", 2.5f, 6.5f, {0, 0, 128, 255, 255, 255, 128, 0}},
  };
  for (const auto& c : cases) {
    // Reversing the direction flips the sign of the running sum, and Draw takes its absolute
    // value, so both must give the same pixels.
    for (bool clockwise : {true, false}) {
      Rasterizer r;
      r.Reset(8, 8);
      rect(r, c.x0, 2, c.x1, 6, clockwise);
      auto px = draw(r);
      for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
          int want = (y >= 2 && y < 6) ? c.row[static_cast<size_t>(x)] : 0;
          int got = px[static_cast<size_t>(y * 8 + x)];
          // Half coverage sits on a rounding edge: 0.5 · 255 + 0.5 is exactly 128, and a slightly
          // smaller sum truncates to 127.
          if (want == 128) {
            EXPECT_TRUE(got == 127 || got == 128) << c.name << " at " << x << "," << y << ": " << got;
          } else {
            EXPECT_EQ(got, want) << c.name << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(Rasterizer, WindingAndReuse) {
  Rasterizer r;
  // Two overlapping squares the same way round stay opaque (non-zero); a
  // square inside the other way round is a hole.
  r.Reset(10, 10);
  rect(r, 1, 1, 6, 6);
  rect(r, 3, 3, 8, 8);
  auto px = draw(r);
  // Pixel (4, 4) lies in both squares, so its sum of 2 is clamped to 1.
  EXPECT_EQ(px[4 * 10 + 4], 255);
  EXPECT_EQ(px[2 * 10 + 2], 255);
  EXPECT_EQ(px[7 * 10 + 7], 255);
  EXPECT_EQ(px[2 * 10 + 7], 0);

  r.Reset(10, 10);
  rect(r, 1, 1, 9, 9);
  rect(r, 3, 3, 7, 7, false);
  px = draw(r);
  EXPECT_EQ(px[2 * 10 + 2], 255);
  // The opposite directions add +1 and −1 here, which leaves 0.
  EXPECT_EQ(px[5 * 10 + 5], 0);

  // Reset forgets the previous path; an open contour is closed at the end.
  r.Reset(4, 4);
  r.MoveTo(0, 0);
  r.LineTo(4, 0);
  r.LineTo(4, 4);
  r.LineTo(0, 4);
  px = draw(r);
  for (uint8_t v : px) EXPECT_EQ(v, 255);
}

// A circle of four cubic (or eight quadratic) arcs covers πr² within 1 %.
TEST(Rasterizer, CircleArea) {
  const float r0 = 20, c = 24;
  const float k = 0.5522847f * r0;
  for (bool cubic : {true, false}) {
    Rasterizer r;
    r.Reset(48, 48);
    r.MoveTo(c + r0, c);
    if (cubic) {
      r.CubeTo(c + r0, c + k, c + k, c + r0, c, c + r0);
      r.CubeTo(c - k, c + r0, c - r0, c + k, c - r0, c);
      r.CubeTo(c - r0, c - k, c - k, c - r0, c, c - r0);
      r.CubeTo(c + k, c - r0, c + r0, c - k, c + r0, c);
    } else {
      const double step = std::numbers::pi / 4;
      // The control point is where the tangents at the arc's two ends meet, outside the circle: 20
      // / cos(22.5°) is about 21.65.
      const float rc = r0 / static_cast<float>(std::cos(step / 2));
      for (int i = 0; i < 8; i++) {
        double mid = (i + 0.5) * step, end = (i + 1) * step;
        r.QuadTo(c + rc * static_cast<float>(std::cos(mid)), c + rc * static_cast<float>(std::sin(mid)),
                 c + r0 * static_cast<float>(std::cos(end)), c + r0 * static_cast<float>(std::sin(end)));
      }
    }
    auto px = draw(r);
    double sum = 0;
    for (uint8_t v : px) sum += v / 255.0;
    const double want = std::numbers::pi * r0 * r0;
    EXPECT_NEAR(sum, want, want * 0.01) << (cubic ? "cubic" : "quadratic");
    EXPECT_EQ(px[24 * 48 + 24], 255);
    EXPECT_EQ(px[0], 0);
  }
}

}  // namespace
}  // namespace vantrel::text
