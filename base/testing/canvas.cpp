/*
 * Draws shapes into an RGBA byte buffer in software. Each drawing method bounds its shape to a
 * pixel range, works out a coverage per pixel, sampled at the pixel centre (+0.5), and passes it
 * to blend, the one place where shapes change the buffer. Dots, lines and rounded rectangles get
 * soft edges from distances, while plain rectangles and polygons fill whole pixels. The result
 * leaves through Pixels, which WritePNG also uses.
 */
#include "base/testing/canvas.h"

#include "base/testing/png.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/format.h"

namespace vantrel::base {

// Sizes below 1 become 1, so the buffer holds at least one pixel. It is sized from the clamped
// members, which must be initialised before it.
Canvas::Canvas(int w, int h, RGBA bg) : w_(std::max(w, 1)), h_(std::max(h, 1)), px_(size_t(w_) * h_ * 4) {
  for (size_t i = 0; i < px_.size(); i += 4) {
    px_[i] = bg.R, px_[i + 1] = bg.G, px_[i + 2] = bg.B, px_[i + 3] = bg.A;
  }
}

RGBA Canvas::At(int x, int y) const {
  // Reading outside the canvas gives transparent black.
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return {0, 0, 0, 0};
  const uint8_t* p = &px_[(size_t(y) * w_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Callers may pass raw coverage: 0 or less leaves the pixel alone, and more than 1 counts as 1.
// With alpha 128 at full coverage, a is about 0.502, so white over black gives 128. Alpha only
// moves towards 255, so an opaque pixel stays opaque.
void Canvas::blend(int x, int y, RGBA c, double coverage) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_ || coverage <= 0) return;
  double a = c.A / 255.0 * std::min(coverage, 1.0);
  uint8_t* p = &px_[(size_t(y) * w_ + x) * 4];
  auto mix = [a](uint8_t dst, uint8_t src) { return static_cast<uint8_t>(std::lround(dst + (src - dst) * a)); };
  p[0] = mix(p[0], c.R);
  p[1] = mix(p[1], c.G);
  p[2] = mix(p[2], c.B);
  p[3] = static_cast<uint8_t>(std::lround(p[3] + (255 - p[3]) * a));
}

void Canvas::Dot(double x, double y, double r, RGBA c) {
  int x0 = static_cast<int>(std::floor(x - r - 1)), x1 = static_cast<int>(std::ceil(x + r + 1));
  int y0 = static_cast<int>(std::floor(y - r - 1)), y1 = static_cast<int>(std::ceil(y + r + 1));
  for (int py = std::max(y0, 0); py <= std::min(y1, h_ - 1); py++)
    for (int px = std::max(x0, 0); px <= std::min(x1, w_ - 1); px++) {
      double d = std::hypot(px + 0.5 - x, py + 0.5 - y);
      // The edge fades over one pixel: with r = 3, coverage is 1 at distance 2.5, 0.5 at 3 and 0
      // at 3.5.
      blend(px, py, c, r + 0.5 - d);
    }
}

void Canvas::Line(double x0, double y0, double x1, double y1, double width, RGBA c) {
  double half = std::max(width, 1.0) / 2;
  double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
  int bx0 = static_cast<int>(std::floor(std::min(x0, x1) - half - 1));
  int bx1 = static_cast<int>(std::ceil(std::max(x0, x1) + half + 1));
  int by0 = static_cast<int>(std::floor(std::min(y0, y1) - half - 1));
  int by1 = static_cast<int>(std::ceil(std::max(y0, y1) + half + 1));
  double fade = width < 1 ? width : 1;  // hairlines are lighter, not wider
  for (int py = std::max(by0, 0); py <= std::min(by1, h_ - 1); py++)
    for (int px = std::max(bx0, 0); px <= std::min(bx1, w_ - 1); px++) {
      double qx = px + 0.5 - x0, qy = py + 0.5 - y0;
      // t is the nearest point along the segment; clamping it rounds the ends. A segment of no
      // length keeps t at 0 and draws a dot, avoiding a division by zero.
      double t = len2 > 0 ? std::clamp((qx * dx + qy * dy) / len2, 0.0, 1.0) : 0;
      double d = std::hypot(qx - t * dx, qy - t * dy);
      // A width of 0.25 is drawn with half = 0.5 and fade = 0.25, so its centre reaches coverage
      // 0.25.
      blend(px, py, c, (half + 0.5 - d) * fade);
    }
}

void Canvas::FillRect(double x, double y, double w, double h, RGBA c) {
  // Both edges are rounded and the far one is exclusive, so rectangles that share an edge neither
  // overlap nor leave a gap. For x = 1.4 and w = 2.2, pixels 1 to 3 are filled.
  int px0 = std::max(static_cast<int>(std::lround(x)), 0), px1 = std::min(static_cast<int>(std::lround(x + w)), w_);
  int py0 = std::max(static_cast<int>(std::lround(y)), 0), py1 = std::min(static_cast<int>(std::lround(y + h)), h_);
  for (int py = py0; py < py1; py++)
    for (int px = px0; px < px1; px++) blend(px, py, c, 1);
}

namespace {

// Signed distance from a point to a rounded rectangle given by its centre,
// half size and corner radius: negative inside.
double roundRectDistance(double px, double py, double cx, double cy, double hx, double hy, double r) {
  // The radius is limited to the shorter half side: a 10 by 10 square with radius 200 becomes a
  // circle of radius 5.
  r = std::clamp(r, 0.0, std::min(hx, hy));
  // q is measured from the inner rectangle through the corner centres. For half sizes of 10 and r
  // = 2, the centre gives q = -8 on both axes, and -8 - 2 = -10.
  double qx = std::fabs(px - cx) - (hx - r), qy = std::fabs(py - cy) - (hy - r);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace

// pad widens the box so that the soft edge is not cut off. The functor must carry its own colour
// member.
template <class F>
void Canvas::shade(double x, double y, double w, double h, double pad, F&& coverage) {
  int x0 = std::max(static_cast<int>(std::floor(x - pad)), 0), x1 = std::min(static_cast<int>(std::ceil(x + w + pad)), w_ - 1);
  int y0 = std::max(static_cast<int>(std::floor(y - pad)), 0), y1 = std::min(static_cast<int>(std::ceil(y + h + pad)), h_ - 1);
  for (int py = y0; py <= y1; py++)
    for (int px = x0; px <= x1; px++) blend(px, py, coverage.colour, coverage(px + 0.5, py + 0.5));
}

void Canvas::RoundRect(double x, double y, double w, double h, double radius, RGBA c) {
  struct {
    RGBA colour;
    double x, y, w, h, r;
    double operator()(double px, double py) const {
      return 0.5 - roundRectDistance(px, py, x + w / 2, y + h / 2, w / 2, h / 2, r);
    }
  } cov{c, x, y, w, h, radius};
  shade(x, y, w, h, 1, cov);
}

void Canvas::StrokeRoundRect(double x, double y, double w, double h, double radius, double width, RGBA c) {
  struct {
    RGBA colour;
    double x, y, w, h, r, half;
    double operator()(double px, double py) const {
      // The absolute distance centres the stroke on the outline. For width 4, coverage is full up
      // to 1.5 from it and gone at 2.5.
      return half + 0.5 - std::fabs(roundRectDistance(px, py, x + w / 2, y + h / 2, w / 2, h / 2, r));
    }
  } cov{c, x, y, w, h, radius, std::max(width, 1.0) / 2};
  shade(x, y, w, h, width + 1, cov);
}

void Canvas::Polygon(std::span<const double> xy, RGBA c) {
  size_t n = xy.size() / 2;
  if (n < 3) return;
  std::vector<double> xs;
  for (int py = 0; py < h_; py++) {
    double sy = py + 0.5;
    xs.clear();
    for (size_t i = 0; i < n; i++) {
      double ax = xy[2 * i], ay = xy[2 * i + 1];
      double bx = xy[2 * ((i + 1) % n)], by = xy[2 * ((i + 1) % n) + 1];
      // Counting only one end as inclusive makes a vertex on the scanline count once where the
      // outline passes through it. Horizontal edges fail the test, so by - ay is not zero.
      if ((ay <= sy) != (by <= sy)) xs.push_back(ax + (sy - ay) * (bx - ax) / (by - ay));
    }
    std::sort(xs.begin(), xs.end());
    // Sorted crossings are taken in pairs, so spans between pairs stay empty: an area the outline
    // encloses twice is a hole.
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      int from = std::max(static_cast<int>(std::lround(xs[i])), 0);
      int to = std::min(static_cast<int>(std::lround(xs[i + 1])), w_);
      for (int px = from; px < to; px++) blend(px, py, c, 1);
    }
  }
}

Image Canvas::Pixels() const {
  Image img;
  img.W = w_;
  img.H = h_;
  img.Channels = 4;
  img.Pix = px_;
  return img;
}

// Without base:: the name would find this member and not the free function.
Error Canvas::WritePNG(const std::string& path) const { return base::WritePNG(path, Pixels()); }

}  // namespace vantrel::base
