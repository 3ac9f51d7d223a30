/*
 * Checks status styles, single glyphs, the halo pulse and the two easing states without a store, a
 * layout or a lens. Drawing is judged by what lands in a draw::List: commands are read by
 * position, counted by kind or compared as dumped text, so the order in which a glyph's parts are
 * appended is pinned too. The fader and emphasis cases hand in elapsed time as nanoseconds, so no
 * real clock is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/draw/list.h"
#include "internal/lens/topology/pieces.h"
#include "internal/lens/topology/topology.h"
#include "internal/theme/theme.h"
#include "sdk/data/filter.h"

namespace vantrel::topology {
namespace {

int count(const draw::List& l, draw::Kind k) {
  int n = 0;
  for (const draw::Command& c : l.Commands()) n += c.Kind == k;
  return n;
}

// One table serves fresh and stale styles, because staleness may change the colour and stop the
// breathing but must leave shape, rings and glow alone.
TEST(Palette, StylesByLevelAndStaleness) {
  theme::Theme th = theme::Default();
  palette p = newPalette(th);
  struct row {
    uint8_t level;
    bool hollow;
    int rings;
    bool slash;
    float glow;
    bool breathe, tint;
  } rows[] = {
      {0, true, 0, false, 0, false, false},    {1, false, 0, false, 0, false, false},
      {2, false, 1, false, 0.16f, true, false}, {3, false, 2, false, 0.26f, false, true},
      {4, true, 0, true, 0.26f, false, true},
  };
  for (const row& r : rows) {
    for (bool stale : {false, true}) {
      SCOPED_TRACE(std::to_string(r.level) + (stale ? " stale" : " fresh"));
      const style& s = p.of(stale, r.level);
      EXPECT_EQ(s.hollow, r.hollow);
      EXPECT_EQ(s.rings, r.rings);
      EXPECT_EQ(s.slash, r.slash);
      EXPECT_FLOAT_EQ(s.glow, r.glow);
      // Level 2 breathes when fresh; its stale copy keeps the glow of 0.16 but holds it still.
      EXPECT_EQ(s.breathe, r.breathe && !stale);
      EXPECT_EQ(s.tint, r.tint);
    }
  }
  // ok sits halfway between the background and the ok colour, opaque.
  const style& ok = p.of(false, 1);
  EXPECT_FLOAT_EQ(ok.col.G, th.Colours.Background.G + (th.Status.OK.G - th.Colours.Background.G) * 0.5f);
  EXPECT_EQ(ok.col.A, 1);
  // Stale colours keep a quarter of their distance from the luminance.
  const style& warn = p.of(false, 2);
  const style& dull = p.of(true, 2);
  float l = 0.2126f * warn.col.R + 0.7152f * warn.col.G + 0.0722f * warn.col.B;
  EXPECT_NEAR(dull.col.R, l + (warn.col.R - l) * 0.25f, 1e-6);
  EXPECT_NEAR(dull.col.B, l + (warn.col.B - l) * 0.25f, 1e-6);
  EXPECT_EQ(dull.col.A, warn.col.A);
  // Levels outside 0 to 4 are unknown.
  EXPECT_EQ(&p.of(false, 5), &p.of(false, 0));
  EXPECT_EQ(&p.of(true, 200), &p.of(true, 0));
}

// Draws one fresh glyph at (50, 50) and returns the dump, so two whole drawings can be compared as
// strings.
std::string glyph(uint8_t g, model::StatusLevel level, bool glowing, float r) {
  draw::List l;
  DrawGlyph(l, theme::Default(), g, level, false, glowing, 50, 50, r, 1);
  return l.Dump(nullptr);
}

TEST(DrawGlyph, HaloRingsMarksAndRange) {
  theme::Theme th = theme::Default();
  {
    // crit: two glow discs, the body, the inner dot and two rings.
    draw::List l;
    DrawGlyph(l, th, 10, model::StatusLevel::Crit, false, true, 50, 50, 8, 1);
    ASSERT_EQ(l.Len(), 6u);
    // The outer halo disc has radius 1.8 · 8 + 6 = 20.4, so its square is 40.8 wide; the same 20.4
    // is searched for in the dump below.
    EXPECT_EQ(l.Commands()[0].Rect.W, 2 * (1.8f * 8 + 6));
    EXPECT_NEAR(l.Commands()[0].Color.A, 0.26f * th.Status.Fail.A, 1e-6);
    EXPECT_EQ(count(l, draw::KindStroke), 2);
    EXPECT_FLOAT_EQ(l.Commands()[3].Rect.W, 0.36f * 16);  // the disk's dot
    // Rings step outwards by 3.25 each, and the second is drawn at 1 − 0.4 = 0.6 of the body's
    // alpha.
    EXPECT_FLOAT_EQ(l.Commands()[4].Rect.X, 50 - 8 - 3.25f);
    EXPECT_FLOAT_EQ(l.Commands()[5].Rect.X, 50 - 8 - 6.5f);
    EXPECT_NEAR(l.Commands()[5].Color.A, 0.6f * th.Status.Fail.A, 1e-6);
  }
  // Not glowing: no halo even for crit.
  EXPECT_EQ(glyph(10, model::StatusLevel::Crit, false, 8).find("r=20.4"), std::string::npos);
  // Without the halo two fills are left, the body and its dot; the rings are strokes and do not
  // count.
  EXPECT_EQ(count([] { draw::List l; DrawGlyph(l, theme::Default(), 10, model::StatusLevel::Crit, false, false, 0, 0, 8, 1); return l; }(), draw::KindFill), 2);
  // The inner mark shows from a radius of 5.
  struct {
    float r;
    int lines;
  } marks[] = {{4.9f, 0}, {5, 1}};
  for (auto m : marks) {
    draw::List l;
    DrawGlyph(l, th, 5, model::StatusLevel::OK, false, true, 0, 0, m.r, 1);
    EXPECT_EQ(count(l, draw::KindLine), m.lines) << m.r;
  }
  // A glyph beyond the table draws as glyph 0, a level beyond down as unknown.
  EXPECT_EQ(glyph(17, model::StatusLevel::OK, true, 8), glyph(0, model::StatusLevel::OK, true, 8));
  EXPECT_EQ(glyph(255, model::StatusLevel::OK, true, 8), glyph(0, model::StatusLevel::OK, true, 8));
  EXPECT_EQ(glyph(3, static_cast<model::StatusLevel>(7), true, 8), glyph(3, model::StatusLevel::Unknown, true, 8));
}

TEST(DrawGlyph, HollowDownDrawsSlashAndMarkInItsColour) {
  theme::Theme th = theme::Default();
  draw::List l;
  DrawGlyph(l, th, 1, model::StatusLevel::Down, false, false, 0, 0, 10, 0.5f);
  // outline, then the slash from the lower-left rounding to the upper-right.
  ASSERT_EQ(l.Len(), 2u);
  const draw::Command& body = l.Commands()[0];
  EXPECT_EQ(body.Kind, draw::KindStroke);
  EXPECT_EQ(body.Width, 1.5f);
  // At r = 10 the body is 18 wide, so the corner radius is 18 · 0.25 · 0.5 = 2.25.
  EXPECT_FLOAT_EQ(body.Radius, 18 * 0.25f * 0.5f);
  const draw::Command& slash = l.Commands()[1];
  // 0.29289323 is 1 − 1/√2, the share of the corner radius by which the arc's 45° point is inset;
  // here k ≈ 0.66, so the slash starts near (−8.34, 8.34).
  float k = 0.29289323f * body.Radius;
  EXPECT_FLOAT_EQ(slash.P0.X, -9 + k);
  EXPECT_FLOAT_EQ(slash.P0.Y, 9 - k);
  EXPECT_NEAR(slash.Color.A, th.Status.Fail.A * 0.5f, 1e-6);
  // A hollow service with a dot draws the dot in the body colour.
  draw::List d;
  DrawGlyph(d, th, 10, model::StatusLevel::Unknown, false, false, 0, 0, 10, 1);
  ASSERT_EQ(d.Len(), 2u);
  EXPECT_EQ(d.Commands()[1].Color.R, th.Status.Unknown.R);
}

// With depth 0.4 the pulse runs from 1 down to 0.6 at half a period. Reduced motion and a period
// of 0 both give the middle, 0.8.
TEST(Breath, SwingsOncePerPeriod) {
  EXPECT_FLOAT_EQ(breath(123, 1000, true, 0.4f), 0.8f);
  EXPECT_FLOAT_EQ(breath(123, 0, false, 0.4f), 0.8f);
  EXPECT_FLOAT_EQ(breath(0, 1000, false, 0.4f), 1);
  EXPECT_FLOAT_EQ(breath(500, 1000, false, 0.4f), 0.6f);
  EXPECT_FLOAT_EQ(breath(1500, 1000, false, 0.4f), 0.6f);
}

// Nanoseconds in a millisecond, the unit the step functions take.
constexpr int64_t kMs = 1000000;

TEST(Fader, ThresholdsAndHysteresis) {
  // The far threshold sits at −1.7 − lower, so this value puts it at ln 0.03 ≈ −3.507.
  const double blobs = -1.7 - std::log(0.03);
  struct row {
    const char* name;
    double lower;
    double start, to;
    Band want;
  } rows[] = {
      {"far below ln 0.03", blobs, -3.52, -3.52, 0},
      {"inside the margin keeps 1", blobs, -3.0, -3.53, 1},
      {"past the margin goes far", blobs, -3.0, -3.56, 0},
      {"back inside the margin keeps 0", blobs, -3.52, -3.46, 0},
      {"back past the margin", blobs, -3.52, -3.45, 1},
      {"never far", INFINITY, -3, -40, 1},
      {"unset threshold", 0, -1.0, -1.76, 0},
      {"unset threshold margin", 0, -1.0, -1.74, 1},
      {"near band", 0, 0, 0.31, 2},
  };
  for (const row& r : rows) {
    fader f;
    f.lower = r.lower;
    // The first step snaps to the band of its zoom with no margin, so only the second one meets
    // the hysteresis. From −3.507, a move to −3.53 stays within the margin and keeps band 1, while
    // −3.56 lies about 0.053 below and goes far.
    f.step(16 * kMs, 200 * kMs, r.start);
    f.step(16 * kMs, 200 * kMs, r.to);
    EXPECT_EQ(f.band, r.want) << r.name;
  }
  fader never;
  never.lower = INFINITY;
  // A fader that was never stepped can still be asked for a band, and an infinite lower keeps even
  // an extreme zoom out of band 0.
  EXPECT_EQ(never.bandAt(-1e300), 1);
}

TEST(Fader, CrossFadesFromTheWeightsAsTheyStand) {
  fader f;
  f.step(0, 200 * kMs, 0);  // snaps to band 1
  EXPECT_EQ(f.now.w, (std::array<float, 3>{0, 1, 0}));
  EXPECT_TRUE(f.settled());
  f.step(100 * kMs, 200 * kMs, 1);  // to band 2, half way
  EXPECT_EQ(f.band, 2);
  EXPECT_FALSE(f.settled());
  EXPECT_FLOAT_EQ(f.now.w[1], 0.5f);
  EXPECT_FLOAT_EQ(f.now.w[2], 0.5f);
  EXPECT_FLOAT_EQ(f.now.nodes(), 1);
  f.lower = 0;
  // A change in mid-fade must start from the weights on screen, half band 1 and half band 2;
  // starting from a pure band would make the picture jump. 50 of 200 ms gives t = 0.25.
  f.step(50 * kMs, 200 * kMs, -5);  // to far, starting from the mixed weights
  EXPECT_EQ(f.band, 0);
  EXPECT_EQ(f.from.w, (std::array<float, 3>{0, 0.5f, 0.5f}));
  float s = smoothstep(0.25f);
  EXPECT_FLOAT_EQ(f.now.w[0], s);
  EXPECT_FLOAT_EQ(f.now.w[2], 0.5f - 0.5f * s);
  // Four more steps bring the fade to 250 ms of its 200, so the weights must stop at exactly 1 and
  // 0.
  for (int i = 0; i < 4; i++) f.step(50 * kMs, 200 * kMs, -5);
  EXPECT_EQ(f.now.w, (std::array<float, 3>{1, 0, 0}));
  EXPECT_TRUE(f.settled());
  // Under reduced motion a change lands at once.
  f.reduce = true;
  // One nanosecond is enough here, which shows that the duration is ignored.
  f.step(1, 200 * kMs, 0);
  EXPECT_EQ(f.now.w, (std::array<float, 3>{0, 1, 0}));
}

TEST(Emphasis, EasesLinearlyOrJumps) {
  emphasis e;
  e.on = true;
  e.step(50 * kMs, 200 * kMs, false);
  EXPECT_FLOAT_EQ(e.level, 0.25f);
  EXPECT_FALSE(e.settled());
  // 300 ms in total against a duration of 200: the level is capped at 1 and does not overshoot.
  for (int i = 0; i < 5; i++) e.step(50 * kMs, 200 * kMs, false);
  EXPECT_EQ(e.level, 1);
  EXPECT_TRUE(e.settled());
  e.on = false;
  e.filter = std::make_shared<data::Filter>();
  // Focus and filter have separate levels, so one reduced step takes the first down to 0 and the
  // second up to 1.
  e.step(50 * kMs, 200 * kMs, true);
  EXPECT_EQ(e.level, 0);
  EXPECT_EQ(e.flevel, 1);
  EXPECT_TRUE(e.settled());
}

}  // namespace
}  // namespace vantrel::topology
