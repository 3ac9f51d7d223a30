#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "base/format.h"
#include "internal/text/face.h"
#include "internal/text/loaded.h"
#include "internal/text/text.h"

namespace vantrel::text {

namespace {

struct Bounds {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Floors of the smallest and ceilings of the largest device-pixel
// coordinates of every point of the outline (y down); none gives zeros.
Bounds outlineBounds(const std::vector<Segment>& outline, double k) {
  if (outline.empty()) return {};
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (const Segment& s : outline) {
    for (int i = 0; i < s.points(); i++) {
      double x = s.x[i] * k, y = -s.y[i] * k;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  }
  return {std::floor(minX), std::floor(minY), std::ceil(maxX), std::ceil(maxY)};
}

int clampInt(double v) { return static_cast<int>(std::clamp(v, double{INT_MIN}, double{INT_MAX})); }

}  // namespace

base::Result<Entry> System::Glyph(const text::Glyph& glyph, float px) {
  if (glyph.Face >= faces_.size()) return Entry{};
  // In double: a NaN, infinite or huge size must not reach an integer.
  const double ppem = std::round(static_cast<double>(px) * static_cast<double>(scale_) * 64.0);
  if (!std::isfinite(ppem) || ppem <= 0) return Entry{};
  const bool keyed = ppem <= INT32_MAX;
  const GlyphKey key{glyph.Face, glyph.GID, keyed ? static_cast<int32_t>(ppem) : 0};
  if (keyed) {
    if (const Entry* e = atlas_.Lookup(key)) return *e;
  }

  const loadedFace& lf = *faces_[glyph.Face];
  lf.face->Outline(glyph.GID, outline_);
  const double k = ppem / 64.0 / lf.upem;
  const Bounds b = outlineBounds(outline_, k);
  const double w = b.x1 - b.x0, h = b.y1 - b.y0;
  const double side = atlas_.PageSize();
  if (w > 0 && h > 0 && (w + 2 > side || h + 2 > side)) {
    return base::Fail(
        base::Errorf("text: %d×%d glyph exceeds %dpx atlas page", clampInt(w), clampInt(h), atlas_.PageSize()));
  }
  // A size beyond any key with an empty outline: the empty entry, unstored.
  if (!keyed) return Entry{};
  // Clamped: a flat outline (w or h 0) at a huge size still converts safely.
  auto placed = atlas_.Place(key, clampInt(w), clampInt(h), clampInt(b.x0), clampInt(b.y0));
  if (!placed || placed->W == 0) return placed;
  const Entry& e = *placed;

  raster_.Reset(e.W, e.H);
  const float fk = static_cast<float>(k), ox = static_cast<float>(e.OffX), oy = static_cast<float>(e.OffY);
  auto X = [&](float x) { return x * fk - ox; };
  auto Y = [&](float y) { return -y * fk - oy; };
  for (const Segment& s : outline_) {
    switch (s.op) {
      case Segment::Move: raster_.MoveTo(X(s.x[0]), Y(s.y[0])); break;
      case Segment::Line: raster_.LineTo(X(s.x[0]), Y(s.y[0])); break;
      case Segment::Quad: raster_.QuadTo(X(s.x[0]), Y(s.y[0]), X(s.x[1]), Y(s.y[1])); break;
      case Segment::Cubic:
        raster_.CubeTo(X(s.x[0]), Y(s.y[0]), X(s.x[1]), Y(s.y[1]), X(s.x[2]), Y(s.y[2]));
        break;
    }
  }
  const int side_i = atlas_.PageSize();
  raster_.Draw(atlas_.PagePixels(e.Page) + static_cast<ptrdiff_t>(e.Y) * side_i + e.X, side_i);
  return e;
}

}  // namespace vantrel::text
