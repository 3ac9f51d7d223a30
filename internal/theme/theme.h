#pragma once
// Design tokens every drawer uses, the three built-in themes, the colour
// syntax of the configuration file and the WCAG contrast ratio.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vantrel::theme {

// Straight (not premultiplied) RGBA, each channel from 0 to 1.
struct Colour {
  float R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Colour&) const = default;
};

// parseHex reads "#rrggbb" or "#rrggbbaa"; six digits are opaque.
[[nodiscard]] base::Result<Colour> ParseColour(std::string_view text);

enum class Weight : uint8_t { Regular = 0, Medium = 1, SemiBold = 2 };
std::string FormatArg(Weight w);  // "Regular", "Medium", "SemiBold"

struct Colours {
  Colour Background, Surface, SurfaceRaised, Border, GridMinor, GridMajor, Edge, Text, TextMuted, Accent,
      Focus;
  bool operator==(const Colours&) const = default;
};

struct Status {
  Colour OK, Warn, Fail, Info, Unknown;
  bool operator==(const Status&) const = default;
};

struct Spacing {
  float XS = 0, S = 0, M = 0, L = 0, XL = 0;
  bool operator==(const Spacing&) const = default;
};

struct Radius {
  float S = 0, M = 0, L = 0;
  bool operator==(const Radius&) const = default;
};

struct Motion {
  base::Duration Fast, Normal, Slow, LOD, Pulse;
  float PulseDepth = 0, CameraSpring = 0, PinchZoom = 0, WheelZoom = 0;
  bool operator==(const Motion&) const = default;
};

struct Typography {
  std::string UIFamily, ValueFamily;
  float Caption = 0, Body = 0, Value = 0, Title = 0, Heading = 0;
  bool operator==(const Typography&) const = default;
};

struct Theme {
  std::string Name;
  theme::Colours Colours;
  theme::Status Status;
  theme::Spacing Spacing;
  theme::Radius Radius;
  theme::Motion Motion;
  Typography Type;
  float Bloom = 0;
  float Depth = 0;

  // Every token in range gives no error; otherwise "theme: " and one
  // problem per line.
  [[nodiscard]] base::Error Validate() const;
  bool operator==(const Theme&) const = default;
};

// The theme selection as the configuration writes it, with the 1-based line
// of the node holding the name.
struct Selector {
  std::string Name;
  int Line = 0;

  bool Auto() const { return Name.empty() || Name == "auto"; }
  // The starting theme: Default() when Auto, else Named(Name).
  [[nodiscard]] base::Result<Theme> Base() const;
};

Theme Default();  // the dark theme
[[nodiscard]] base::Result<Theme> Named(std::string_view name);
std::vector<std::string> Names();     // "dark", "high-contrast", "light"
std::vector<std::string> Families();  // "Inter", "JetBrains Mono"

// Contrast ratio (1 to 21) of fg composited over bg.
double Contrast(Colour fg, Colour bg);

}  // namespace vantrel::theme
