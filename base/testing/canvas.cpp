#include "base/testing/canvas.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/atomicfile.h"
#include "base/format.h"

namespace vantrel::base {

Canvas::Canvas(int width, int height, RGBA background)
    : w_(std::max(width, 0)), h_(std::max(height, 0)), px_(static_cast<size_t>(w_) * h_, background) {}

RGBA Canvas::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return RGBA{0, 0, 0, 0};
  return px_[static_cast<size_t>(y) * w_ + x];
}

void Canvas::blend(int x, int y, RGBA c) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  RGBA& d = px_[static_cast<size_t>(y) * w_ + x];
  auto mix = [&](uint8_t s, uint8_t t) { return static_cast<uint8_t>((s * c.A + t * (255 - c.A) + 127) / 255); };
  d = RGBA{mix(c.R, d.R), mix(c.G, d.G), mix(c.B, d.B), static_cast<uint8_t>(std::max(d.A, c.A))};
}

void Canvas::Dot(double x, double y, double r, RGBA c) {
  int x0 = static_cast<int>(std::floor(x - r)), x1 = static_cast<int>(std::ceil(x + r));
  int y0 = static_cast<int>(std::floor(y - r)), y1 = static_cast<int>(std::ceil(y + r));
  x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, w_ - 1), y1 = std::min(y1, h_ - 1);
  for (int py = y0; py <= y1; py++) {
    for (int px = x0; px <= x1; px++) {
      double dx = px + 0.5 - x, dy = py + 0.5 - y;
      if (dx * dx + dy * dy <= r * r) blend(px, py, c);
    }
  }
}

void Canvas::Line(double x0, double y0, double x1, double y1, RGBA c) {
  double dx = x1 - x0, dy = y1 - y0;
  double n = std::ceil(std::max(std::abs(dx), std::abs(dy)));
  if (!(n < 1e5)) n = 1e5;  // bounded for far-off or non-finite ends
  int last = -1, lastY = -1;
  for (int i = 0; i <= static_cast<int>(n); i++) {
    double t = n == 0 ? 0 : i / n;
    int px = static_cast<int>(std::floor(x0 + dx * t)), py = static_cast<int>(std::floor(y0 + dy * t));
    if (px == last && py == lastY) continue;
    last = px, lastY = py;
    blend(px, py, c);
  }
}

void Canvas::Rect(double x, double y, double w, double h, RGBA c) {
  int x0 = std::max(static_cast<int>(std::floor(x)), 0), y0 = std::max(static_cast<int>(std::floor(y)), 0);
  int x1 = std::min(static_cast<int>(std::ceil(x + w)), w_), y1 = std::min(static_cast<int>(std::ceil(y + h)), h_);
  for (int py = y0; py < y1; py++) {
    for (int px = x0; px < x1; px++) blend(px, py, c);
  }
}

Error WritePNG(const Canvas& c, std::string_view path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(c.Width());
  img.height = static_cast<png_uint_32>(c.Height());
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(static_cast<size_t>(c.Width()) * c.Height() * 4);
  for (int y = 0; y < c.Height(); y++) {
    for (int x = 0; x < c.Width(); x++) {
      RGBA p = c.At(x, y);
      uint8_t* d = &rgba[(static_cast<size_t>(y) * c.Width() + x) * 4];
      d[0] = p.R, d[1] = p.G, d[2] = p.B, d[3] = p.A;
    }
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return Errorf("png %s: %s", std::string(path), std::string(img.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return Errorf("png %s: %s", std::string(path), std::string(img.message));
  }
  out.resize(size);
  return WriteFileAtomic(path, out, 0644);
}

}  // namespace vantrel::base
