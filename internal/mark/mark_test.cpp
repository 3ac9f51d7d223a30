/*
 * Checks how statuses and severities become marks, from the lookup tables through the drawing
 * commands to painted pixels. The lookups are compared with the default theme's colours, and the
 * commands as dumped text, so a change in geometry shows up as a changed string. The snapping test
 * reads the box from the list itself, and the last test paints the marks on a canvas and compares
 * it with a golden image.
 */
#include "internal/mark/mark.h"

#include <gtest/gtest.h>

#include "internal/draw/drawtest/paint.h"
#include "internal/draw/list.h"

namespace vantrel::mark {
namespace {

using model::Severity;
using model::StatusLevel;

// Crit and Down share the Fail colour, so their shapes alone tell them apart. The value 9 stands
// for a level outside the enum and must fall back to the Unknown row.
TEST(Mark, StatusAndSeverityTables) {
  theme::Theme th = theme::Default();
  struct {
    StatusLevel s;
    Mark m;
    theme::Colour c;
  } statuses[] = {
      {StatusLevel::OK, Mark::Disc, th.Status.OK},
      {StatusLevel::Warn, Mark::RingDot, th.Status.Warn},
      {StatusLevel::Crit, Mark::Square, th.Status.Fail},
      {StatusLevel::Down, Mark::HollowSquare, th.Status.Fail},
      {StatusLevel::Unknown, Mark::Ring, th.Status.Unknown},
      {static_cast<StatusLevel>(9), Mark::Ring, th.Status.Unknown},
  };
  for (const auto& c : statuses) {
    auto [m, col] = OfStatus(th, c.s);
    EXPECT_EQ(m, c.m) << int(c.s);
    EXPECT_EQ(col, c.c) << int(c.s);
  }
  struct {
    Severity s;
    Mark m;
    theme::Colour c;
  } severities[] = {
      {Severity::Critical, Mark::Square, th.Status.Fail}, {Severity::Error, Mark::Square, th.Status.Fail},
      {Severity::Warn, Mark::RingDot, th.Status.Warn},    {Severity::Info, Mark::Disc, th.Status.Info},
      {Severity::Debug, Mark::Ring, th.Status.Unknown},
  };
  for (const auto& c : severities) {
    auto [m, col] = OfSeverity(th, c.s);
    EXPECT_EQ(m, c.m) << int(c.s);
    EXPECT_EQ(col, c.c) << int(c.s);
  }
}

// The colour's alpha of 0.5 is multiplied by alpha, so a call with 0.5 gives 0.25, dumped as 40 in
// hex. Marks hold no text, hence the empty string for a run.
std::string dump(Mark m, draw::Point c, float r, float alpha) {
  draw::List l;
  Draw(m, l, {1, 0, 0, 0.5f}, c, r, alpha);
  return l.Dump([](draw::RunID) { return std::string(); });
}

// At radius 6 the dot's radius is 2.7, so its box starts at 10 - 2.7 = 7.3. At radius 2 the
// square's half side is 1.7, and the stroke is 1 wide instead of 2.
TEST(Mark, Commands) {
  struct {
    Mark m;
    float r;
    std::string want;
  } cases[] = {
      {Mark::Disc, 6, "fill 4,4 12x12 r=6 #ff000040\n"},
      {Mark::RingDot, 6, "stroke 4,4 12x12 r=6 w=2 #ff000040\nfill 7.3,7.3 5.4x5.4 r=2.7 #ff000040\n"},
      {Mark::Square, 2, "fill 8.3,8.3 3.4x3.4 r=0.4 #ff000040\n"},
      {Mark::HollowSquare, 2, "stroke 8.3,8.3 3.4x3.4 r=0.4 w=1 #ff000040\n"},
      {Mark::Ring, 2, "stroke 8,8 4x4 r=2 w=1 #ff000040\n"},
      {static_cast<Mark>(5), 6, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.m, {10, 10}, c.r, 0.5f), c.want) << int(c.m);
}

TEST(Mark, SnapsToTheDeviceGrid) {
  draw::List l;
  // The box spans 7.3 to 13.3, which is 14.6 to 26.6 in device pixels at scale 2. The edges round
  // to 15 and 27, or 7.5 and 13.5 in logical units.
  DrawOnGrid(Mark::Ring, l, {1, 1, 1, 1}, {10.3f, 10.3f}, 3, 2);
  ASSERT_EQ(l.Len(), 1u);
  const auto& cmd = l.Commands()[0];
  EXPECT_FLOAT_EQ(cmd.Rect.X, 7.5f);
  EXPECT_FLOAT_EQ(cmd.Rect.X + cmd.Rect.W, 13.5f);
  EXPECT_FLOAT_EQ(cmd.Rect.Y, 7.5f);
  EXPECT_FLOAT_EQ(cmd.Rect.Y + cmd.Rect.H, 13.5f);

  draw::List raw;
  DrawOnGrid(Mark::Ring, raw, {1, 1, 1, 1}, {10.3f, 10.3f}, 3, 0);
  EXPECT_FLOAT_EQ(raw.Commands()[0].Rect.X, 7.3f) << "scale 0 snaps nothing";
}

}  // namespace
}  // namespace vantrel::mark

namespace vantrel::mark {
namespace {

// Every status and severity, at scale 1 (top rows) and 2 (bottom rows).
TEST(Mark, Picture) {
  theme::Theme th = theme::Default();
  base::Canvas c(2 * 220, 2 * 80, {18, 22, 30, 255});
  for (float scale : {1.0f, 2.0f}) {
    draw::List l;
    // In logical units: at scale 2 the first row sits at 24 + 30 = 54, device row 108, well below
    // the scale 1 rows at 12 and 30.
    float y0 = scale == 1 ? 12 : 48 / 2.0f + 30;
    for (int i = 0; i <= 5; i++) {
      auto [m, col] = OfStatus(th, static_cast<model::StatusLevel>(i));
      DrawOnGrid(m, l, col, {14.0f + 22 * i, y0}, 6, scale);
    }
    for (int i = 0; i <= 4; i++) {
      auto [m, col] = OfSeverity(th, static_cast<model::Severity>(i));
      DrawOnGrid(m, l, col, {14.0f + 22 * i, y0 + 18}, 6, scale);
    }
    drawtest::Paint(l, c, scale);
  }
  base::Error err = drawtest::Picture(c, VANTREL_BINARY_DIR, VANTREL_TESTDATA, "mark_all.png");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantrel::mark
