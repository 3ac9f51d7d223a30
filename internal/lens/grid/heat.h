#pragma once
// The colour conversions behind the heat scale, for the lens and its tests.
// Pure; any thread.
#include "internal/draw/geom.h"

namespace vantrel::theme {
struct Theme;
}

namespace vantrel::grid {

// Linear light to sRGB, clamped to 0..1.
float encode(double x);
// sRGB to linear light, unclamped.
double decode(double x);
// An OKLab colour as opaque sRGB, clipped per channel.
draw::Color fromOKLab(double L, double a, double b);
// The OKLab lightness of an sRGB colour; alpha ignored.
double lightness(const draw::Color& c);
// The theme's darker of Text and Background on light tiles, else the lighter.
draw::Color ink(const theme::Theme& th, const draw::Color& c);

// The same choice with the theme's two colours ordered once.
struct inks {
  draw::Color light, dark;
};
inks inksOf(const theme::Theme& th);
draw::Color ink(const inks& k, const draw::Color& c);

}  // namespace vantrel::grid
