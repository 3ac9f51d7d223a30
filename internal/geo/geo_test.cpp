/*
 * Tests the projection, the outline decoder, tile culling and arcs. Tolerances appear where a
 * value has been through an inverse or an interpolation. u16, header and point build small outline
 * files in memory, so that a Decode test holds just the bytes it needs, while Visible, BuiltinLand
 * and Picture run on the embedded outlines. Picture also leaves an image behind for a person to
 * look at.
 */
#include "internal/geo/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/canvas.h"

namespace vantrel::geo {
namespace {

std::string u16(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// The length 8 is passed because the text holds a zero byte, where a plain C string would end.
std::string header(int runs) { return std::string("KVLAND\x00\x01", 8) + u16(runs); }
std::string point(double lon, double lat) {
  // 1.5 degrees is stored as 150; rounding first keeps a product just below a whole number from
  // losing a hundredth.
  return u16(static_cast<int16_t>(std::lround(lon * 100))) + u16(static_cast<int16_t>(std::lround(lat * 100)));
}

TEST(Project, FixedPlaces) {
  XY east = Project(0, 180);
  EXPECT_DOUBLE_EQ(east.X, 2.7066299836960748);
  EXPECT_EQ(east.Y, 0);
  EXPECT_EQ(east.X, Bounds.MaxX);
  EXPECT_EQ(Bounds.MinX, -Bounds.MaxX);

  XY north = Project(90, 0);
  EXPECT_EQ(north.X, 0);
  EXPECT_DOUBLE_EQ(north.Y, -1.3173627591574133);
  EXPECT_EQ(north.Y, Bounds.MinY);
  EXPECT_EQ(Bounds.MaxY, -Bounds.MinY);

  EXPECT_EQ(Project(10, 190), Project(10, -170));
  EXPECT_EQ(Project(10, -190), Project(10, 170));
  EXPECT_EQ(Project(10, 540), Project(10, -180));  // wrapped values land on −180
  // One meridian, two map edges: -180 is left, 180 is right, and Project must not fold them
  // together.
  EXPECT_EQ(Project(10, -180).X, -Project(10, 180).X);
  EXPECT_GT(Project(10, 0).Y, Project(20, 0).Y) << "north is up (negative y)";
}

TEST(Unproject, RoundTripOverAGrid) {
  // The grid stops short of the poles, where asin is steep and rounding in its argument becomes a
  // large latitude error. Longitude -180 is included and exercises the edge slack in Unproject.
  for (double lat = -89; lat <= 89; lat += 3.7) {
    for (double lon = -180; lon <= 180; lon += 7.3) {
      XY p = Project(lat, lon);
      LatLon back = Unproject(p.X, p.Y);
      ASSERT_TRUE(back.On) << lat << "," << lon;
      EXPECT_NEAR(back.Lat, lat, 1e-9) << lat << "," << lon;
      EXPECT_NEAR(back.Lon, lon, 1e-9) << lat << "," << lon;
    }
  }
}

TEST(Unproject, OffTheMap) {
  EXPECT_FALSE(Unproject(0, Bounds.MinY - 1e-6).On);
  EXPECT_FALSE(Unproject(0, Bounds.MaxY + 1e-6).On);
  // Right of the curved edge: inside the bounding box but beyond ±180 at 60°.
  XY edge = Project(60, 180);
  EXPECT_FALSE(Unproject(edge.X + 0.01, edge.Y).On);
  EXPECT_FALSE(Unproject(-edge.X - 0.01, edge.Y).On);
  EXPECT_TRUE(Unproject(edge.X - 0.01, edge.Y).On);
  // Shows that the edge at 60° lies well inside the bounding box, so the refusals above come from
  // the longitude check and not from the y limits.
  EXPECT_LT(edge.X, Bounds.MaxX);
}

TEST(Decode, Errors) {
  // The cases follow the order in which Decode checks: a header one byte short of ten, the magic
  // bytes, a missing or half point count, too few point bytes, and bytes left over.
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"9 bytes", std::string("KVLAND\x00\x01\x00", 9), "not land outlines"},
      {"wrong version", std::string("KVLAND\x00\x02", 8) + u16(0), "not land outlines"},
      {"wrong magic", std::string("KVLANX\x00\x01", 8) + u16(0), "not land outlines"},
      {"missing run", header(1), "outlines end early"},
      {"half a count", header(1) + "\x01", "outlines end early"},
      {"short points", header(1) + u16(2) + point(1, 1), "outlines end early"},
      {"3 bytes left", header(1) + u16(2) + point(1, 1) + point(2, 2) + "abc", "3 bytes after the outlines"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(Decode, EmptyAndSinglePointRunsGiveNoPiece) {
  auto r = Decode(header(3) + u16(0) + u16(1) + point(5, 5) + u16(2) + point(1, 1) + point(1.5, 1.5));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // 0 + 1 + 2 points are counted, yet only the two-point run has a segment to draw.
  EXPECT_EQ(r->Points(), 3);
  ASSERT_EQ(r->Pieces().size(), 1u);
  EXPECT_EQ(r->Pieces()[0].size(), 2u);
}

TEST(Decode, RunAcrossTilesGivesPiecesSharingAPoint) {
  // Tiles are 22.5° wide near the equator's middle columns: 0° is the left
  // edge of column 8, so −1° lies in column 7.
  auto r = Decode(header(1) + u16(4) + point(-2, 1) + point(-1, 1) + point(1, 1) + point(2, 1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto& pieces = r->Pieces();
  // The tiles are 7, 7, 8, 8. The cut comes at the third point, which both pieces keep, so four
  // points become 3 + 2.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 3u) << "from its start through the first point in the next tile";
  EXPECT_EQ(pieces[1].size(), 2u);
  EXPECT_EQ(pieces[0].back(), pieces[1].front());
  EXPECT_EQ(pieces[1].front(), Project(1, 1));
}

TEST(Visible, CullsPerTileAndShares) {
  const Land& land = BuiltinLand();
  std::vector<std::span<const XY>> all;
  land.Visible(all, Bounds);
  EXPECT_EQ(all.size(), land.Pieces().size());
  // Tied to the embedded outline data; replacing that data can change this number.
  EXPECT_EQ(land.Points(), 4646);
  EXPECT_EQ(all.front().data(), land.Pieces().front().data()) << "no copy of points";

  // Southern Atlantic, away from coasts: nothing or very little in view.
  XY a = Project(-40, -25), b = Project(-35, -20);
  std::vector<std::span<const XY>> few;
  // b is the northern corner and y grows southwards, so b.Y is the minimum.
  land.Visible(few, Box{a.X, b.Y, b.X, a.Y});
  EXPECT_LT(few.size(), all.size() / 10);
}

TEST(BuiltinLand, DecodesOnceFromManyThreads) {
  std::vector<const Land*> got(8);
  {
    // The inner scope joins the threads before got is read; each one writes only its own slot, and
    // i is captured by value because the loop goes on changing it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { got[i] = &BuiltinLand(); });
  }
  for (const Land* l : got) EXPECT_EQ(l, got[0]);
  // The built-in file: every point inside the map, every piece at least two points.
  for (const geo::Run& piece : got[0]->Pieces()) {
    ASSERT_GE(piece.size(), 2u);
    for (const XY& p : piece) {
      EXPECT_GE(p.X, Bounds.MinX);
      EXPECT_LE(p.X, Bounds.MaxX);
      EXPECT_GE(p.Y, Bounds.MinY);
      EXPECT_LE(p.Y, Bounds.MaxY);
    }
  }
}

TEST(Arc, Cases) {
  std::vector<geo::Run> out;
  Arc(out, 4.9, 52.4, 4.9, 52.4);
  EXPECT_TRUE(out.empty()) << "a place to itself adds nothing";

  Arc(out, 0, 0, 90, 0);
  ASSERT_EQ(out.size(), 1u);
  // 90° in steps of 3° is 30 steps, hence 31 points.
  ASSERT_EQ(out[0].size(), 31u);
  EXPECT_EQ(out[0].front(), Project(0, 0));
  EXPECT_EQ(out[0].back(), Project(0, 90));
  EXPECT_NEAR(out[0][1].X, Project(0, 3).X, 1e-12);

  out.clear();
  // 20° takes ceil(20 / 3) = 7 steps; the fourth goes from about 178.57 to -178.57 and is the one
  // that gets split.
  Arc(out, 170, 0, -170, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].back().X, Project(0, 180).X, 1e-12);
  EXPECT_NEAR(out[0].back().Y, 0, 1e-12);
  EXPECT_NEAR(out[1].front().X, Project(0, -180).X, 1e-12);
  EXPECT_EQ(out[0].front(), Project(0, 170));
  EXPECT_EQ(out[1].back(), Project(0, -170));

  // Antipodes head north; both ends are kept exactly.
  out.clear();
  Arc(out, 0, 0, 180, 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().front(), Project(0, 0));
  EXPECT_LT(out.front()[1].Y, 0) << "heads north";

  // Appends to what is there.
  size_t before = out.size();
  Arc(out, 0, 0, 10, 10);
  EXPECT_EQ(out.size(), before + 1);
}

// No drawn segment may jump across the map: pieces and arcs are cut at ±180.
double widestStep(std::span<const XY> run) {
  double w = 0;
  for (size_t i = 1; i < run.size(); i++) w = std::max(w, std::fabs(run[i].X - run[i - 1].X));
  return w;
}

TEST(Picture, LandEdgeAndArcs) {
  const Land& land = BuiltinLand();
  std::vector<std::span<const XY>> pieces;
  land.Visible(pieces, Bounds);
  std::vector<geo::Run> arcs;
  Arc(arcs, 4.90, 52.37, 103.82, 1.35);     // Amsterdam – Singapore
  Arc(arcs, -77.49, 39.04, 151.21, -33.87);  // Ashburn – Sydney, across the Pacific
  EXPECT_EQ(arcs.size(), 3u) << "one run, then two split at the antimeridian";
  // The map is about 5.41 units wide, so a segment drawn right across it would be far above 0.5,
  // which is about 33° of longitude on the equator.
  for (auto piece : pieces) EXPECT_LT(widestStep(piece), 0.5);
  for (const auto& arc : arcs) EXPECT_LT(widestStep(arc), 0.5);

  // 180 pixels per map unit plus a 10 pixel margin on each side gives a picture of 994 by 494.
  const double scale = 180, w = 2 * Bounds.MaxX * scale + 20, h = 2 * Bounds.MaxY * scale + 20;
  base::Canvas c(static_cast<int>(w), static_cast<int>(h), {18, 22, 30, 255});
  auto px = [&](XY p) { return std::pair{(p.X - Bounds.MinX) * scale + 10, (p.Y - Bounds.MinY) * scale + 10}; };
  auto stroke = [&](std::span<const XY> run, double width, base::RGBA colour) {
    for (size_t i = 1; i < run.size(); i++) {
      auto [x0, y0] = px(run[i - 1]);
      auto [x1, y1] = px(run[i]);
      c.Line(x0, y0, x1, y1, width, colour);
    }
  };
  geo::Run east, west;
  for (double lat = -90; lat <= 90; lat += 1) east.push_back(Project(lat, 180)), west.push_back(Project(lat, -180));
  stroke(east, 1.5, {90, 100, 120, 255});
  stroke(west, 1.5, {90, 100, 120, 255});
  for (auto piece : pieces) stroke(piece, 1.2, {150, 200, 160, 255});
  for (const auto& arc : arcs) stroke(arc, 2, {250, 170, 60, 255});
  std::string out = std::string(VANTREL_BINARY_DIR) + "/geo_land.png";
  // The assertion needs WritePNG to report no error; no pixel is compared.
  ASSERT_FALSE(c.WritePNG(out));
  std::printf("picture: %s\n", out.c_str());
}

}  // namespace
}  // namespace vantrel::geo
