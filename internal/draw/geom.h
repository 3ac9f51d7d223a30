#pragma once
// The plain value types every drawer and the renderer share: points, boxes,
// straight RGBA colours and 2x3 transforms in a window's logical units, the
// command kinds and layers of the display list, and the id of a shaped text
// run. All are trivially copyable values; any thread may use them.
#include <cstdint>

namespace vantrel::draw {

struct Point {
  float X = 0, Y = 0;
};

struct Rect {
  float X = 0, Y = 0, W = 0, H = 0;

  // Half-open on the right and bottom edges.
  bool Contains(Point p) const { return X <= p.X && p.X < X + W && Y <= p.Y && p.Y < Y + H; }
};

// Straight (not premultiplied) RGBA, each nominally 0 to 1.
struct Color {
  float R = 0, G = 0, B = 0, A = 0;
};

// x' = A*x + C*y + E, y' = B*x + D*y + F.
struct Affine {
  float A = 0, B = 0, C = 0, D = 0, E = 0, F = 0;

  static constexpr Affine Identity() { return {1, 0, 0, 1, 0, 0}; }

  Point Apply(Point p) const { return {A * p.X + C * p.Y + E, B * p.X + D * p.Y + F}; }

  // The transform that applies o first, then this one.
  Affine Mul(const Affine& o) const {
    return {A * o.A + C * o.B, B * o.A + D * o.B, A * o.C + C * o.D,
            B * o.C + D * o.D, A * o.E + C * o.F + E, B * o.E + D * o.F + F};
  }
};

// What a command does. Other values are never appended; readers skip them.
enum Kind : uint8_t {
  KindFill = 1,
  KindStroke = 2,
  KindLine = 3,
  KindText = 4,
  KindPushClip = 5,
  KindPopClip = 6,
  KindPushTransform = 7,
  KindPopTransform = 8,
  KindLayer = 9,
};

// Which layer a command belongs to. Only these four values are valid.
enum Layer : uint8_t {
  LayerBase = 0,
  LayerEmissive = 1,
  LayerOverlay = 2,
  LayerFar = 3,
};
inline constexpr int LayerCount = 4;

// The id of a shaped text run. The text system makes the ids and owns their
// bits; the display list stores them without looking inside. 0 names no run.
using RunID = uint32_t;

}  // namespace vantrel::draw
