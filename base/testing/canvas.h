#pragma once
// A small software raster for picture tests: dots, lines, filled rectangles
// and polygons blended over a background, written out as a PNG. Coordinates
// are pixels with the origin top-left; colours are straight RGBA bytes.
// Lines and dots are softened over one pixel at their edges.
//
// Threads: one canvas per thread.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/png.h"

namespace vantrel::base {

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};

class Canvas {
 public:
  Canvas(int w, int h, RGBA background);

  int W() const { return w_; }
  int H() const { return h_; }
  RGBA At(int x, int y) const;

  void Dot(double x, double y, double r, RGBA c);
  void Line(double x0, double y0, double x1, double y1, double width, RGBA c);
  void FillRect(double x, double y, double w, double h, RGBA c);
  // A rectangle with rounded corners, filled or outlined (the outline
  // centred on the edge); edges softened over one pixel.
  void RoundRect(double x, double y, double w, double h, double radius, RGBA c);
  void StrokeRoundRect(double x, double y, double w, double h, double radius, double width, RGBA c);
  // Even-odd fill of the polygon through the points (x0, y0, x1, y1, …).
  void Polygon(std::span<const double> xy, RGBA c);

  [[nodiscard]] Error WritePNG(const std::string& path) const;
  // The pixels as an RGBA image, for golden comparisons (base/testing/png.h).
  base::Image Pixels() const;

 private:
  void blend(int x, int y, RGBA c, double coverage);
  template <class F>
  void shade(double x, double y, double w, double h, double pad, F&& coverage);
  int w_, h_;
  std::vector<uint8_t> px_;
};

}  // namespace vantrel::base
