#pragma once
// What the map lens needs to draw the Earth: the Equal Earth projection from
// latitude and longitude to flat map units (radius 1, x east, y south) and
// back, the world's land outlines built into the program and cut into 16×8
// tiles for culling, and great-circle arcs between two places as projected
// polylines split where they cross the antimeridian. Nothing here draws.
//
// Threads: everything is a pure function or reads immutable data; a `Land`
// and `Bounds` are shared without locks, and `BuiltinLand` decodes at most
// once even when first called from several threads.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::geo {

// A projected point in map units.
struct XY {
  double X = 0;
  double Y = 0;
  bool operator==(const XY&) const = default;
};

// One polyline.
using Run = std::vector<XY>;

struct Box {
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  bool Overlaps(const Box& o) const {
    return MinX <= o.MaxX && MaxX >= o.MinX && MinY <= o.MaxY && MaxY >= o.MinY;
  }
};

// The whole map: x from −MaxX to MaxX, y from MinY (north pole) to MaxY.
extern const Box Bounds;

// Latitude and longitude in degrees (longitudes outside ±180 wrap).
XY Project(double lat, double lon);

struct LatLon {
  double Lat = 0;
  double Lon = 0;
  bool On = false;  // the point lies on the map
};
LatLon Unproject(double x, double y);

inline constexpr int kTileColumns = 16;
inline constexpr int kTileRows = 8;
inline constexpr int kTiles = kTileColumns * kTileRows;

// Land outlines, immutable once built: the decoded runs cut into pieces that
// each lie in one tile (consecutive pieces share their joining point).
class Land {
 public:
  // Appends the pieces of every tile whose box overlaps view, tiles in
  // index order; the spans point into this Land and copy no point.
  void Visible(std::vector<std::span<const XY>>& out, const Box& view) const;
  // Points of the decoded outlines, counted before cutting.
  int Points() const { return points_; }
  // The pieces, grouped by tile.
  const std::vector<Run>& Pieces() const { return runs_; }

 private:
  friend base::Result<Land> Decode(std::string_view data);
  struct tile {
    Box box;
    int lo = 0;
    int hi = 0;
  };
  std::vector<Run> runs_;
  std::array<tile, kTiles> tiles_{};
  int points_ = 0;
};

// Reads the land outline format: "KVLAND", 0x00, 0x01, a u16 run count, and
// per run a u16 point count and the points as i16 longitude and latitude in
// hundredths of a degree, little-endian.
[[nodiscard]] base::Result<Land> Decode(std::string_view data);

// The outlines built into the program, decoded on first use.
const Land& BuiltinLand();

// Appends the great-circle arc from (lon1, lat1) to (lon2, lat2), in degrees,
// as one run or as several where it crosses ±180. Note the order: longitude
// first here, latitude first in Project.
void Arc(std::vector<Run>& out, double lon1, double lat1, double lon2, double lat2);

}  // namespace vantrel::geo
