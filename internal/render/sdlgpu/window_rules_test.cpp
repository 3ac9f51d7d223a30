/*
 * Checks the window rules on fixed inputs, with most weight on the fallbacks and on rounding at
 * the edges.
 */
#include "internal/render/sdlgpu/window_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::sdlgpu {
namespace {

namespace s = sdl3;

TEST(WindowRules, VideoDriverHint) {
  using opt = std::optional<std::string_view>;
  EXPECT_STREQ(videoDriverHint(std::nullopt, opt("wayland-0")), "wayland,x11");
  EXPECT_EQ(videoDriverHint(opt("x11"), opt("wayland-0")), nullptr);
  // Only the presence of the first variable counts, while the second must also have text.
  EXPECT_EQ(videoDriverHint(opt(""), opt("wayland-0")), nullptr);  // set, even empty
  EXPECT_EQ(videoDriverHint(std::nullopt, opt("")), nullptr);
  EXPECT_EQ(videoDriverHint(std::nullopt, std::nullopt), nullptr);
}

TEST(WindowRules, PresentMode) {
  struct Case {
    bool vsync, immediate, mailbox;
    s::SDL_GPUPresentMode want;
  } cases[] = {
      {true, true, true, s::SDL_GPU_PRESENTMODE_VSYNC},
      {false, true, true, s::SDL_GPU_PRESENTMODE_IMMEDIATE},
      {false, false, true, s::SDL_GPU_PRESENTMODE_MAILBOX},
      {false, false, false, s::SDL_GPU_PRESENTMODE_VSYNC},  // only vertical-blank supported
  };
  for (auto c : cases) EXPECT_EQ(presentMode(c.vsync, c.immediate, c.mailbox), c.want);
}

// Exact comparison suits the ratios that come out whole; 1500 / 1.5 / 1500 is two thirds and gets
// the tolerant one.
TEST(WindowRules, Scales) {
  EXPECT_EQ(displayScale(0), 1.f);
  EXPECT_EQ(displayScale(-2), 1.f);
  EXPECT_EQ(displayScale(std::nanf("")), 1.f);
  EXPECT_EQ(displayScale(2), 2.f);
  // A 2x display whose driver reports logical window coordinates.
  EXPECT_EQ(pointScaleOf(1600, 2, 800), 1.f);
  // A driver reporting pixels at scale 1.5: window x 300 is logical x 200.
  EXPECT_FLOAT_EQ(300 * pointScaleOf(1500, 1.5f, 1500), 200);
  EXPECT_EQ(pointScaleOf(1500, 1.5f, 0), 1.f);
}

TEST(WindowRules, SafeArea) {
  const float lw = 800, lh = 500;
  // In the pixel case, y 80 * 0.5 = 40 and the bottom (80 + 920) * 0.5 = 500, so the height is
  // 460. In the spilling case, left -50 is clamped to 0, right 1950 to 800 and bottom 2020 to 500,
  // which leaves 480 below the top at 20.
  struct Case {
    const char* name;
    bool ok;
    s::SDL_Rect r;
    float e;
    draw::Rect want;
  } cases[] = {
      {"whole window", true, {0, 0, 800, 500}, 1, {0, 0, lw, lh}},
      {"inset by one coordinate", true, {1, 1, 798, 498}, 1, {0, 0, lw, lh}},
      {"zero width", true, {10, 10, 0, 400}, 1, {0, 0, lw, lh}},
      {"SDL failed", false, {10, 10, 100, 100}, 1, {0, 0, lw, lh}},
      {"a notch on top", true, {0, 40, 800, 460}, 1, {0, 40, lw, 460}},
      {"pixel coordinates at 2", true, {0, 80, 1600, 920}, 0.5f, {0, 40, lw, 460}},
      {"spills past the window", true, {-50, 20, 2000, 2000}, 1, {0, 20, lw, 480}},
      {"wholly outside", true, {900, 0, 100, 100}, 1, {0, 0, lw, lh}},
  };
  for (const auto& c : cases) {
    draw::Rect got = safeAreaOf(c.ok, c.r, c.e, lw, lh);
    // The streamed name tells which row failed; EXPECT lets the remaining rows run.
    EXPECT_EQ(got.X, c.want.X) << c.name;
    EXPECT_EQ(got.Y, c.want.Y) << c.name;
    EXPECT_EQ(got.W, c.want.W) << c.name;
    EXPECT_EQ(got.H, c.want.H) << c.name;
  }
}

TEST(WindowRules, TextInputAreaCutsTowardZero) {
  // Dividing by 0.5 doubles each value: 10.9 gives 21.8 and is cut to 21, and -3.9 gives -7.8 and
  // is cut to -7, where rounding down would give -8.
  textArea a = textInputArea({10.9f, -3.9f, 100, 20}, 7.5f, 0.5f);
  EXPECT_EQ(a.rect.x, 21);
  EXPECT_EQ(a.rect.y, -7);
  EXPECT_EQ(a.rect.w, 200);
  EXPECT_EQ(a.rect.h, 40);
  EXPECT_EQ(a.cursor, 15);
  // A NaN has to be caught before the conversion to int.
  EXPECT_EQ(textInputArea({std::nanf(""), 1e30f, 0, 0}, 0, 1).rect.x, 0);
}

}  // namespace
}  // namespace vantrel::sdlgpu
