/*
 * Builds the built-in themes, parses colour text, and checks a finished theme. dark() is the base
 * that light() and highContrast() copy and then alter, and the table in builtIns() maps names to
 * these makers for Named, Names and Selector::Base. Validate works on a theme from any source and
 * reports its problems together. Contrast stands apart and gives the ratio between two colours.
 */
#include "internal/theme/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::theme {

base::Result<Colour> ParseColour(std::string_view text) {
  // The length is tested first, so the look at text[0] is never made on an empty text.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') {
    return base::Fail(base::Errorf("invalid colour %q: want #rrggbb or #rrggbbaa", text));
  }
  auto v = base::ParseUint(text.substr(1), 16, 32);
  if (!v) return base::Fail(base::Errorf("invalid colour %q: %w", text, v.error()));
  uint32_t n = static_cast<uint32_t>(*v);
  // Six digits gain an opaque alpha byte, so both forms share one layout: #0b0e14 becomes
  // 0x0b0e14ff.
  if (text.size() == 7) n = (n << 8) | 0xff;
  // Dividing by 255 maps a byte onto 0 to 1 with both ends exact; the alpha 0x14 in #8fa3c214 is
  // 20 / 255, about 0.078.
  auto channel = [&](int shift) { return static_cast<float>((n >> shift) & 0xff) / 255.0f; };
  return Colour{channel(24), channel(16), channel(8), channel(0)};
}

std::string FormatArg(Weight w) {
  switch (w) {
    case Weight::Regular: return "Regular";
    case Weight::Medium: return "Medium";
    case Weight::SemiBold: return "SemiBold";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast: 3 gives
  // "Weight(3)". The names above also form the font file names that FontData looks up, so changing
  // one breaks that lookup.
  return base::Sprintf("Weight(%d)", static_cast<int>(w));
}

namespace {

// Built-in literals are part of the program; one that does not parse is a bug.
Colour mustHex(std::string_view text) {
  // Runs when a theme is made, not at program start, so a bad literal in light() aborts only once
  // that theme is asked for.
  auto c = ParseColour(text);
  if (!c) {
    std::fprintf(stderr, "theme: %s\n", c.error().Text().c_str());
    std::abort();
  }
  return *c;
}

// The other built-in themes start from this one, so a change to its spacing, radius, motion or
// type carries over to them.
Theme dark() {
  Theme t;
  t.Name = "dark";
  // Filled by position: two swapped entries would still compile and only show up as wrong colours.
  t.Colours = {mustHex("#0b0e14"),   mustHex("#11151d"),   mustHex("#181d28"), mustHex("#262d3b"),
               mustHex("#8fa3c214"), mustHex("#8fa3c229"), mustHex("#8fa3c233"), mustHex("#d9dee7"),
               mustHex("#7d889b"),   mustHex("#5cc8ff"),   mustHex("#9edcff")};
  t.Status = {mustHex("#35c486"), mustHex("#f5bf3a"), mustHex("#ff5a4f"), mustHex("#7aa6ff"), mustHex("#6b7485")};
  t.Spacing = {4, 8, 12, 16, 24};
  t.Radius = {3, 6, 10};
  t.Motion.Fast = 120 * base::Millisecond;
  t.Motion.Normal = 220 * base::Millisecond;
  t.Motion.Slow = 400 * base::Millisecond;
  t.Motion.LOD = 120 * base::Millisecond;
  t.Motion.Pulse = 2400 * base::Millisecond;
  t.Motion.PulseDepth = 0.5f;
  t.Motion.CameraSpring = 14;
  t.Motion.PinchZoom = 1;
  t.Motion.WheelZoom = 0.2f;
  t.Type = {"Inter", "JetBrains Mono", 11, 13, 13, 16, 20};
  t.Bloom = 0.8f;
  t.Depth = 1;
  return t;
}

Theme light() {
  // Keeps dark's spacing, radius, motion, type and depth; only the name, the colours and the bloom
  // differ.
  Theme t = dark();
  t.Name = "light";
  t.Colours = {mustHex("#eef1f5"),   mustHex("#f7f8fa"),   mustHex("#ffffff"), mustHex("#cfd6e0"),
               mustHex("#3b4a661a"), mustHex("#3b4a6633"), mustHex("#3b4a664d"), mustHex("#1a1f29"),
               mustHex("#5b6577"),   mustHex("#0a6cb4"),   mustHex("#1f7fcc")};
  t.Status = {mustHex("#14936c"), mustHex("#b87400"), mustHex("#a31c1c"), mustHex("#3f6ee0"), mustHex("#77808f")};
  t.Bloom = 0;
  return t;
}

Theme highContrast() {
  // Takes its geometry, motion and type from dark, and turns both bloom and depth off. Zero is
  // inside the range Validate accepts for each.
  Theme t = dark();
  t.Name = "high-contrast";
  t.Colours = {mustHex("#000000"), mustHex("#0a0a0a"), mustHex("#161616"), mustHex("#9aa3b0"),
               mustHex("#1c2029"), mustHex("#2e3440"), mustHex("#8a93a3"), mustHex("#ffffff"),
               mustHex("#c8ced8"), mustHex("#7fd4ff"), mustHex("#ffe14d")};
  t.Status = {mustHex("#3ee0a6"), mustHex("#ffc53d"), mustHex("#ff6b5e"), mustHex("#7ab0ff"), mustHex("#a0a8b6")};
  t.Bloom = 0;
  t.Depth = 0;
  return t;
}

// Byte order of the names; each entry makes a fresh value.
const std::map<std::string, Theme (*)(), std::less<>>& builtIns() {
  // Built on the first call and shared afterwards. The transparent std::less<> lets Named search
  // with a string_view without making a std::string.
  static const std::map<std::string, Theme (*)(), std::less<>> table = {
      {"dark", dark}, {"high-contrast", highContrast}, {"light", light}};
  return table;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // The separator goes before every name but the first, giving "dark, high-contrast, light".
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool inRange(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

}  // namespace

Theme Default() { return dark(); }

base::Result<Theme> Named(std::string_view name) {
  const auto& table = builtIns();
  auto it = table.find(name);
  if (it == table.end()) {
    return base::Fail(base::Errorf("no built-in theme %q (built-in: %s)", name, joinNames(Names())));
  }
  // The maker runs on each call, so a caller may change its theme without touching the built-in
  // one.
  return it->second();
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  // Only the keys are used; no theme is built to list the names.
  for (const auto& [name, make] : builtIns()) out.push_back(name);
  return out;
}

// Has to agree with kStems in fonts.cpp: a family added only here would pass Validate and then
// fail in FontData.
std::vector<std::string> Families() { return {"Inter", "JetBrains Mono"}; }

base::Result<Theme> Selector::Base() const {
  if (Auto()) return Default();
  auto t = Named(Name);
  if (!t) return base::Fail(base::Errorf("line %d: %w, or auto", Line, t.error()));
  return t;
}

// Gathers problems in a list instead of stopping at the first, so one run shows all that needs
// correcting. The checks run in a fixed order, which keeps the message stable.
base::Error Theme::Validate() const {
  std::vector<base::Error> problems;
  // Keys in byte order.
  const std::pair<const char*, const Colour*> colours[] = {
      {"accent", &Colours.Accent},
      {"background", &Colours.Background},
      {"border", &Colours.Border},
      {"edge", &Colours.Edge},
      {"focus", &Colours.Focus},
      {"grid_major", &Colours.GridMajor},
      {"grid_minor", &Colours.GridMinor},
      {"status.fail", &Status.Fail},
      {"status.info", &Status.Info},
      {"status.ok", &Status.OK},
      {"status.unknown", &Status.Unknown},
      {"status.warn", &Status.Warn},
      {"surface", &Colours.Surface},
      {"surface_raised", &Colours.SurfaceRaised},
      {"text", &Colours.Text},
      {"text_muted", &Colours.TextMuted},
  };
  for (const auto& [key, c] : colours) {
    // Colours from ParseColour pass, as a byte over 255 lies within the range; this catches
    // channels set in other ways.
    if (!inRange(c->R, 0, 1) || !inRange(c->G, 0, 1) || !inRange(c->B, 0, 1) || !inRange(c->A, 0, 1)) {
      problems.push_back(base::Errorf("colour %s has a channel outside [0,1]", key));
    }
  }
  const std::pair<const char*, float> sizes[] = {
      {"motion.camera_spring", Motion.CameraSpring},
      {"radius.l", Radius.L},
      {"radius.m", Radius.M},
      {"radius.s", Radius.S},
      {"spacing.l", Spacing.L},
      {"spacing.m", Spacing.M},
      {"spacing.s", Spacing.S},
      {"spacing.xl", Spacing.XL},
      {"spacing.xs", Spacing.XS},
      {"type.body", Type.Body},
      {"type.caption", Type.Caption},
      {"type.heading", Type.Heading},
      {"type.title", Type.Title},
      {"type.value", Type.Value},
  };
  for (const auto& [key, v] : sizes) {
    // Written as a negated comparison so that NaN, for which v > 0 is false, is reported too.
    if (!(v > 0)) problems.push_back(base::Errorf("%s must be positive, got %v", key, v));
  }
  if (!(Motion.Fast.Nanoseconds() > 0 && Motion.Normal.Nanoseconds() > 0 && Motion.Slow.Nanoseconds() > 0)) {
    problems.push_back(base::New("motion durations must be positive"));
  }
  if (!inRange(Bloom, 0, 2)) problems.push_back(base::Errorf("bloom must be within [0,2], got %v", Bloom));
  if (!inRange(Depth, 0, 1)) problems.push_back(base::Errorf("depth must be within [0,1], got %v", Depth));
  // Unlike the other durations, this one may be zero.
  if (Motion.LOD.Nanoseconds() < 0) problems.push_back(base::New("motion.lod must not be negative"));
  if (!(Motion.Pulse.Nanoseconds() > 0)) problems.push_back(base::New("motion.pulse must be positive"));
  if (!inRange(Motion.PulseDepth, 0, 1)) problems.push_back(base::New("motion.pulse_depth must be within [0,1]"));
  if (!(Motion.PinchZoom > 0 && Motion.WheelZoom > 0)) {
    problems.push_back(base::New("motion.pinch_zoom and motion.wheel_zoom must be positive"));
  }
  const auto families = Families();
  // An exact match against the selectable families, so the fallback face "DejaVu Sans" is rejected
  // here.
  auto embedded = [&](const std::string& f) { return std::find(families.begin(), families.end(), f) != families.end(); };
  if (!embedded(Type.UIFamily)) {
    problems.push_back(base::Errorf("type.ui_family %q is not an embedded family", Type.UIFamily));
  }
  if (!embedded(Type.ValueFamily)) {
    problems.push_back(base::Errorf("type.value_family %q is not an embedded family", Type.ValueFamily));
  }
  if (problems.empty()) return {};
  return base::Errorf("theme: %w", base::Join(problems));
}

namespace {

// Relative luminance of an sRGB colour: each channel is made linear, then weighted. The weights
// add up to 1, so white gives 1 and black 0.
double luminance(double r, double g, double b) {
  auto lin = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

}  // namespace

double Contrast(Colour fg, Colour bg) {
  double a = fg.A;
  // Blends a translucent foreground over the background before measuring, in the encoded values
  // and not in linear light. The background's own alpha is ignored, so it counts as opaque.
  auto over = [&](float f, float b) { return static_cast<double>(f) * a + static_cast<double>(b) * (1 - a); };
  double lf = luminance(over(fg.R, bg.R), over(fg.G, bg.G), over(fg.B, bg.B));
  double lb = luminance(bg.R, bg.G, bg.B);
  double hi = std::max(lf, lb), lo = std::min(lf, lb);
  // Lighter over darker, so the result is at least 1; the 0.05 keeps a black background from
  // dividing by zero. White on black gives 1.05 / 0.05 = 21. White at alpha 0.5 on black blends to
  // 0.5, a luminance of about 0.214, and gives about 5.3.
  return (hi + 0.05) / (lo + 0.05);
}

}  // namespace vantrel::theme
