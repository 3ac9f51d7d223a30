#pragma once
// The glyph rasteriser: paths of moves, lines, quadratic and cubic Béziers in
// pixel coordinates become anti-aliased coverage (the exact area of each pixel
// the path covers, non-zero winding), written as 8-bit alpha. Curves are cut
// into lines within a tenth of a pixel. One rasteriser is scratch of the one
// text system and is used on its thread only.
#include <cstdint>
#include <vector>

namespace vantrel::text {

class Rasterizer {
 public:
  // Starts a new path over a w × h pixel area, emptying the coverage.
  void Reset(int w, int h);

  // A move closes the contour before it and starts a new one.
  void MoveTo(float x, float y);
  void LineTo(float x, float y);
  void QuadTo(float bx, float by, float cx, float cy);
  void CubeTo(float bx, float by, float cx, float cy, float dx, float dy);
  // Closes the current contour with a line back to its start.
  void ClosePath();

  // Closes the last contour and writes the coverage over w × h bytes at dst,
  // rows stride bytes apart (an opaque source: each byte becomes the coverage).
  void Draw(uint8_t* dst, int stride);

  int Width() const { return w_; }
  int Height() const { return h_; }

 private:
  void line(float x0, float y0, float x1, float y1);

  int w_ = 0, h_ = 0;
  std::vector<float> acc_;  // signed area deltas, w×h plus spill
  float penX_ = 0, penY_ = 0, startX_ = 0, startY_ = 0;
};

}  // namespace vantrel::text
