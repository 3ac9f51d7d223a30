// Heat colours: five stops in OKLab blended linearly, and the text colour
// that reads on a tile.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "internal/lens/grid/grid.h"
#include "internal/lens/grid/heat.h"
#include "internal/theme/theme.h"

namespace vantrel::grid {

namespace {

struct lab {
  double L, a, b;
};

// The table holds lightness, chroma and hue in degrees. Turning chroma and hue into a and b lets
// Heat blend straight between neighbours: the third stop becomes a = 0.03 · cos 235° ≈ -0.017, b ≈
// -0.025.
const std::array<lab, 5> stops = [] {
  const double lch[5][3] = {{0.28, 0.06, 262}, {0.38, 0.055, 258}, {0.52, 0.03, 235}, {0.72, 0.105, 92}, {0.9, 0.155, 98}};
  std::array<lab, 5> s{};
  for (int i = 0; i < 5; i++) {
    double h = lch[i][2] * std::numbers::pi / 180;
    s[i] = {lch[i][0], lch[i][1] * std::cos(h), lch[i][1] * std::sin(h)};
  }
  return s;
}();

}  // namespace

float encode(double x) {
  // Clamping first also keeps negative input away from pow, which would return NaN.
  x = std::clamp(x, 0.0, 1.0);
  return static_cast<float>(x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055);
}

double decode(double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); }

draw::Color fromOKLab(double L, double a, double b) {
  double l = L + 0.3963377774 * a + 0.2158037573 * b;
  double m = L - 0.1055613458 * a - 0.0638541728 * b;
  double s = L - 0.0894841775 * a - 1.2914855480 * b;
  // Undoes the cube root that lightness takes on the way in; a cube keeps the sign, so negative
  // values pass through.
  l = l * l * l, m = m * m * m, s = s * s * s;
  return {encode(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          encode(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          encode(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s), 1};
}

double lightness(const draw::Color& c) {
  double r = decode(c.R), g = decode(c.G), b = decode(c.B);
  double l = 0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b;
  double m = 0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b;
  double s = 0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b;
  return 0.2104542553 * std::cbrt(l) + 0.7936177850 * std::cbrt(m) - 0.0040720468 * std::cbrt(s);
}

draw::Color Heat(double x) {
  // Must come before the clamp, which lets NaN through; casting NaN to int is undefined.
  if (std::isnan(x)) x = 0;
  x = std::clamp(x, 0.0, 1.0);
  double s = 4 * x;
  // x = 1 gives s = 4; held at 3, the last pair is used with t = 1 and stops[i + 1] stays in
  // range. For x = 0.6, s = 2.4 blends stops 2 and 3 at t = 0.4, a lightness of 0.60.
  int i = std::min(static_cast<int>(s), 3);
  double t = s - i;
  const lab &p = stops[i], &q = stops[i + 1];
  return fromOKLab(p.L + (q.L - p.L) * t, p.a + (q.a - p.a) * t, p.b + (q.b - p.b) * t);
}

inks inksOf(const theme::Theme& th) {
  const theme::Colour &tx = th.Colours.Text, &bg = th.Colours.Background;
  theme::Colour black{0, 0, 0, 1};
  // Contrast with black grows with luminance, so this finds the lighter colour in dark and light
  // themes alike.
  bool textLighter = theme::Contrast(tx, black) > theme::Contrast(bg, black);
  const theme::Colour& light = textLighter ? tx : bg;
  const theme::Colour& dark = textLighter ? bg : tx;
  return {{light.R, light.G, light.B, light.A}, {dark.R, dark.G, dark.B, dark.A}};
}

// On the heat scale 0.66 lies between the stops at 0.52 and 0.72, so the ink changes at about x =
// 0.675.
draw::Color ink(const inks& k, const draw::Color& c) { return lightness(c) > 0.66 ? k.dark : k.light; }

draw::Color ink(const theme::Theme& th, const draw::Color& c) { return ink(inksOf(th), c); }

}  // namespace vantrel::grid
