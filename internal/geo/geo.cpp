/*
 * Turns degrees into flat map coordinates and back, and prepares polylines in those coordinates.
 * Decode reads outline bytes, projects each point, cuts the runs where they change tile and sorts
 * the pieces so that a tile owns one unbroken index range, which Visible then walks. Arc steps
 * along the sphere and projects its points the same way. Bounds is computed by Project during
 * static initialisation, and Unproject and tileOf read it, so no static initialiser in another
 * source file may rely on them.
 */
#include "internal/geo/geo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "base/format.h"

extern "C" {
extern const char vt_geo_land[], vt_geo_land_end[];
}

namespace vantrel::geo {

namespace {

constexpr double A1 = 1.340264, A2 = -0.081106, A3 = 0.000893, A4 = 0.003796;
constexpr double M = 0.8660254037844386;  // √3/2
constexpr double kRad = std::numbers::pi / 180;

// Longitude 180 on the equator is the widest point; y grows southwards, so the north pole supplies
// MinY.
Box bounds() {
  XY east = Project(0, 180);
  XY north = Project(90, 0);
  return {-east.X, north.Y, east.X, -north.Y};
}

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int16_t i16(const unsigned char* p) { return static_cast<int16_t>(u16(p)); }

int tileOf(const XY& p) {
  const Box& b = Bounds;
  // A point on the right edge gives column 16 and is clamped to 15. Position (0, 0) gives row 4
  // and column 8, hence tile 8 + 16 * 4 = 72.
  int row = static_cast<int>((p.Y - b.MinY) / (b.MaxY - b.MinY) * kTileRows);
  int col = static_cast<int>((p.X - b.MinX) / (b.MaxX - b.MinX) * kTileColumns);
  row = std::clamp(row, 0, kTileRows - 1);
  col = std::clamp(col, 0, kTileColumns - 1);
  return col + kTileColumns * row;
}

struct placed {
  int tile;
  Run run;
};

}  // namespace

const Box Bounds = bounds();

XY Project(double lat, double lon) {
  // Exactly 180 and -180 stay as they are, because they are opposite edges of the map.
  if (lon < -180 || lon > 180) {
    double m = std::fmod(lon + 180, 360);
    if (m < 0) m += 360;
    lon = m - 180;
  }
  double lambda = lon * kRad;
  double theta = std::asin(M * std::sin(lat * kRad));
  double c = theta * theta;
  double c3 = c * c * c;
  // The literals are 3 * A2, 7 * A3 and 9 * A4, the same derivative as fp in Unproject; change
  // them together with the constants.
  double x = lambda * std::cos(theta) / (M * (A1 + -0.243318 * c + c3 * (0.006251 + 0.034164 * c)));
  double y = -theta * (A1 + A2 * c + c3 * (A3 + A4 * c));
  return {x, y};
}

LatLon Unproject(double x, double y) {
  if (y < Bounds.MinY || y > Bounds.MaxY) return {};
  double theta = -y;
  auto fp = [](double t) {
    double t2 = t * t, t6 = t2 * t2 * t2;
    return A1 + 3 * A2 * t2 + t6 * (7 * A3 + 9 * A4 * t2);
  };
  for (int i = 0; i < 12; i++) {
    double t2 = theta * theta, t6 = t2 * t2 * t2;
    // Newton's method: f is zero when theta is the angle for which Project returns this y.
    double f = y + theta * (A1 + A2 * t2 + t6 * (A3 + A4 * t2));
    double step = f / fp(theta);
    theta -= step;
    if (std::fabs(step) < 1e-12) break;
  }
  // Project's x formula solved for lambda. theta ends within about ±60°, so the cosine stays near
  // 0.5 or above.
  double lambda = x * M * fp(theta) / std::cos(theta);
  // The bounding box has corners outside the curved map edge; the slack keeps points projected
  // from ±180 on the map despite rounding.
  if (std::fabs(lambda) > std::numbers::pi + 1e-9) return {};
  double s = std::clamp(std::sin(theta) / M, -1.0, 1.0);
  return {std::asin(s) / kRad, lambda / kRad, true};
}

base::Result<Land> Decode(std::string_view data) {
  static constexpr unsigned char kMagic[8] = {'K', 'V', 'L', 'A', 'N', 'D', 0x00, 0x01};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  if (left < 10 || !std::equal(kMagic, kMagic + 8, p)) return base::Fail(base::New("not land outlines"));
  int count = u16(p + 8);
  p += 10;
  left -= 10;

  std::vector<Run> runs;
  runs.reserve(count);
  int points = 0;
  for (int r = 0; r < count; r++) {
    if (left < 2) return base::Fail(base::New("outlines end early"));
    size_t n = u16(p);
    p += 2;
    left -= 2;
    if (left < 4 * n) return base::Fail(base::New("outlines end early"));
    Run run;
    run.reserve(n);
    // Stored longitude first, while Project wants latitude first.
    for (size_t i = 0; i < n; i++, p += 4) run.push_back(Project(i16(p + 2) / 100.0, i16(p) / 100.0));
    left -= 4 * n;
    points += static_cast<int>(n);
    runs.push_back(std::move(run));
  }
  if (left != 0) return base::Fail(base::Errorf("%d bytes after the outlines", left));

  // Cut each run into pieces that each start in one tile; a piece ends at the
  // first point in another tile (or the run's end) and the next starts there.
  std::vector<placed> pieces;
  for (const Run& run : runs) {
    if (run.size() < 2) continue;
    size_t start = 0;
    int t = tileOf(run[0]);
    for (size_t j = 1; j < run.size(); j++) {
      int tj = tileOf(run[j]);
      // With tiles 7, 7, 8, 8 the pieces are points 0 to 2 and 2 to 3. The shared point leaves no
      // gap in the drawn line.
      if (tj != t || j + 1 == run.size()) {
        pieces.push_back({t, Run(run.begin() + static_cast<std::ptrdiff_t>(start),
                                 run.begin() + static_cast<std::ptrdiff_t>(j) + 1)});
        start = j;
        t = tj;
      }
    }
  }
  // Grouping by tile makes lo and hi enough to describe a tile's pieces; stability keeps them in
  // file order.
  std::stable_sort(pieces.begin(), pieces.end(), [](const placed& a, const placed& b) { return a.tile < b.tile; });

  Land land;
  land.points_ = points;
  land.runs_.reserve(pieces.size());
  for (auto& piece : pieces) {
    auto& tl = land.tiles_[piece.tile];
    int at = static_cast<int>(land.runs_.size());
    if (tl.lo == tl.hi) {
      tl.lo = tl.hi = at;
      // Seeded from a real point, as the default zero box would stretch the tile's box to the
      // map's centre.
      tl.box = {piece.run[0].X, piece.run[0].Y, piece.run[0].X, piece.run[0].Y};
    }
    // The last point may belong to the next tile, so the box can reach beyond the tile itself.
    for (const XY& q : piece.run) {
      tl.box.MinX = std::min(tl.box.MinX, q.X);
      tl.box.MinY = std::min(tl.box.MinY, q.Y);
      tl.box.MaxX = std::max(tl.box.MaxX, q.X);
      tl.box.MaxY = std::max(tl.box.MaxY, q.Y);
    }
    tl.hi = at + 1;
    land.runs_.push_back(std::move(piece.run));
  }
  return land;
}

void Land::Visible(std::vector<std::span<const XY>>& out, const Box& view) const {
  for (const tile& t : tiles_) {
    if (t.lo == t.hi || !t.box.Overlaps(view)) continue;
    for (int i = t.lo; i < t.hi; i++) out.emplace_back(runs_[i]);
  }
}

const Land& BuiltinLand() {
  static const Land land = [] {
    auto r = Decode(std::string_view(vt_geo_land, static_cast<size_t>(vt_geo_land_end - vt_geo_land)));
    if (!r) {
      std::fprintf(stderr, "geo: the bundled land is damaged: %s\n", r.error().Text().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return land;
}

void Arc(std::vector<Run>& out, double lon1, double lat1, double lon2, double lat2) {
  struct V {
    double x, y, z;
  };
  auto unit = [](double lon, double lat) {
    double la = lat * kRad, lo = lon * kRad;
    return V{std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
  };
  auto dot = [](V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
  auto len = [&](V a) { return std::sqrt(dot(a, a)); };
  V a = unit(lon1, lat1), b = unit(lon2, lat2);
  V cr{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  double ab = dot(a, b);
  // atan2 stays accurate for tiny and near-180° angles, where acos of the dot product loses
  // digits.
  double omega = std::atan2(len(cr), ab);
  if (omega < 1e-9) return;
  V p{b.x - ab * a.x, b.y - ab * a.y, b.z - ab * a.z};
  if (len(p) < 1e-9) {
    // For antipodes b has no part across a, so the path heads for the north pole; starting at a
    // pole, it takes the x axis instead.
    p = {-a.z * a.x, -a.z * a.y, 1 - a.z * a.z};
    if (len(p) < 1e-9) p = {1, 0, 0};
  }
  double pl = len(p);
  p = {p.x / pl, p.y / pl, p.z / pl};

  int n = static_cast<int>(std::ceil(omega / kRad / 3));
  Run run;
  run.reserve(n + 1);
  double prevLon = 0, prevLat = 0;
  for (int i = 0; i <= n; i++) {
    double lon, lat;
    if (i == 0) {
      lon = lon1, lat = lat1;
    } else if (i == n) {
      lon = lon2, lat = lat2;
    } else {
      double w = omega * i / n, c = std::cos(w), s = std::sin(w);
      V q{a.x * c + p.x * s, a.y * c + p.y * s, a.z * c + p.z * s};
      lon = std::atan2(q.y, q.x) / kRad;
      lat = std::asin(std::clamp(q.z, -1.0, 1.0)) / kRad;
    }
    if (i > 0 && std::fabs(lon - prevLon) > 180) {
      double e = std::signbit(prevLon) ? -180 : 180;
      // 2 * e + lon is the new longitude continued past the edge. From 179 to -179, e is 180 and
      // the fraction is 1 / 2, so the crossing lies halfway between the two latitudes.
      double crossLat = prevLat + (lat - prevLat) * (e - prevLon) / (2 * e + lon - prevLon);
      run.push_back(Project(crossLat, e));
      out.push_back(std::move(run));
      run = Run();
      run.push_back(Project(crossLat, -e));
    }
    run.push_back(Project(lat, lon));
    prevLon = lon, prevLat = lat;
  }
  out.push_back(std::move(run));
}

}  // namespace vantrel::geo
