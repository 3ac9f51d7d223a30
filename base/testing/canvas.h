#pragma once
// A small RGBA picture for tests and developer tools that look at what they
// draw: dots, lines and rectangles blended over a background, written out as
// PNG for a person to open.
//
// Threads: a Canvas belongs to one thread.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const RGBA&) const = default;
};

class Canvas {
 public:
  Canvas(int width, int height, RGBA background);

  int Width() const { return w_; }
  int Height() const { return h_; }
  RGBA At(int x, int y) const;

  // A filled disc of radius r around (x, y).
  void Dot(double x, double y, double r, RGBA c);
  // A line one pixel wide.
  void Line(double x0, double y0, double x1, double y1, RGBA c);
  // A filled rectangle.
  void Rect(double x, double y, double w, double h, RGBA c);

 private:
  void blend(int x, int y, RGBA c);

  int w_, h_;
  std::vector<RGBA> px_;
};

// Writes the canvas as an 8-bit RGBA PNG through a temporary file.
[[nodiscard]] Error WritePNG(const Canvas& c, std::string_view path);

}  // namespace vantrel::base
