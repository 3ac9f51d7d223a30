/*
 * Checks drawing through text dumps of a lens filled with 40 demo hosts. Three content sizes give
 * tiles 48, 30 and 16 high, which fall on different sides of the limits for names and spark lines.
 * The content size is set before draw(), and the tiling, ranking and shown count are read after
 * it. Pixel snapping is tested on a lens of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/lens/grid/fixture.h"

namespace vantrel::grid::testing {
namespace {

// The search resumes one character after each hit, so overlapping matches count too.
int count(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST_F(Demo, GoldenDumps) {
  ASSERT_EQ(hosts.size(), 40u);
  struct {
    float w, h, tile;
    int64_t shown;
    const char* file;
  } cases[] = {{640, 248, 48, 40, "tiles48.dump"}, {640, 126, 30, 40, "tiles30.dump"}, {600, 34, 16, 18, "tiles16.dump"}};
  for (const auto& c : cases) {
    frame.Content = contentFor(c.w, c.h);
    std::string d = draw();
    ASSERT_FLOAT_EQ(lens.Tiling().H, c.tile);
    EXPECT_EQ(lens.Shown(), c.shown);
    golden(d, c.file);
    // Names on tiles from 40 high; the pointed tile in the head below that.
    std::string name = lens.Ranked()[0].Native();
    EXPECT_EQ(count(d, "\"  \u00b7  \" at"), c.tile < 40 ? 1 : 0) << c.file;
    EXPECT_EQ(count(d, "\"" + name + "\" at"), c.tile < 40 ? 0 : 1) << c.file;
    EXPECT_EQ(count(d, "\nline "), c.tile < 20 ? 0 : 39 * 29) << c.file;
    // The focus ring (width 2) once, though the focus is also selected.
    EXPECT_EQ(count(d, "w=2 "), lens.ScreenOf(hosts[5]) ? 1 : 0) << c.file;
  }
}

TEST_F(Demo, PointedTileInTheHead) {
  frame.Content = contentFor(640, 126);
  std::string d = draw();
  std::string name = lens.Ranked()[0].Native();
  EXPECT_NE(d.find("\"  \u00b7  \" at"), std::string::npos);
  EXPECT_NE(d.find("\"" + hosts[3].Native()), std::string::npos) << d.substr(0, 600);
  // An empty ref clears the pointed tile, so the next draw has to fall back to the hint.
  lens.SetHover(model::EntityRef());
  EXPECT_NE(draw().find("point at a tile for its name"), std::string::npos);
}

TEST(Snap, ToDevicePixels) {
  Lens l(&textSystem());
  EXPECT_FLOAT_EQ(lensProbe::snap(l, 2, 10.3f), 10.5f);
  EXPECT_FLOAT_EQ(lensProbe::snap(l, 1, 10.3f), 10);
  EXPECT_FLOAT_EQ(lensProbe::snap(l, 1, -2.5f), -3);  // half away from zero
}

}  // namespace
}  // namespace vantrel::grid::testing
