/*
 * Turns pointer, wheel, pinch and key input into camera calls, and draws a grid that follows the
 * camera. Each Draw first rebuilds the levels from the current zoom and viewport, then blends a
 * colour per level and appends its lines as thin rectangles. Between events only the dragging
 * button is remembered; the view itself stays in the camera.
 */
#include "internal/lens/field/field.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/theme/theme.h"

namespace vantrel::field {

namespace {

constexpr double kStep = std::numbers::ln2 / 2;  // one zoom step: a factor of √2
constexpr int kMaxLevels = 32;
constexpr double kMaxLines = 1 << 16;  // per level and axis; a guard, never reached on a real screen

float smoothstep(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return static_cast<float>(t * t * (3 - 2 * t));
}

float blend(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace

// dragging_ holds the button that started the drag, 0 for none. A second press replaces it, so
// then only the later button's release ends the drag.
bool Field::Handle(const input::Event& ev) {
  switch (ev.Kind) {
    case input::Kind::PointerMove:
      if (dragging_ == 0) return false;
      cam_->Drag({ev.Delta.X, ev.Delta.Y});
      return true;
    case input::Kind::PointerDown:
      if (ev.Button != 1 && ev.Button != 2) return false;
      dragging_ = ev.Button;
      return true;
    case input::Kind::PointerUp:
      if (dragging_ == 0 || ev.Button != dragging_) return false;
      dragging_ = 0;
      return true;
    case input::Kind::Wheel:
      cam_->ZoomAt({ev.Pos.X, ev.Pos.Y}, ev.Delta.Y * static_cast<double>(motion_->WheelZoom));
      return true;
    case input::Kind::Pinch:
      // Written negated so that NaN is refused along with 0 and negative scales, which have no
      // finite logarithm.
      if (!(ev.Scale > 0)) return false;
      cam_->ZoomAt({ev.Pos.X, ev.Pos.Y}, static_cast<double>(motion_->PinchZoom) * std::log(double(ev.Scale)));
      return true;
    default:
      return false;
  }
}

void Field::Pan(draw::Point d, bool big) {
  float k = big ? -384.0f : -96.0f;
  cam_->Nudge({d.X * k, d.Y * k});
}

void Field::ZoomStep(int n) {
  draw::Point v = cam_->Viewport();
  cam_->ZoomAt({v.X / 2, v.Y / 2}, n * kStep);
}

void Field::Home() { cam_->FlyTo(home_, 0); }

void Field::computeLevels() {
  levels_.clear();
  double z = cam_->Zoom();
  draw::Point v = cam_->Viewport();
  double e = std::max(v.X, v.Y);
  // The negated comparisons also stop on NaN, leaving no levels and so no grid.
  if (!std::isfinite(z) || !(z > 0) || !(v.X > 0) || !(v.Y > 0) || !std::isfinite(e)) return;
  // The finest decade whose lines lie at least 4 pixels apart: at zoom 1, log10(4) is 0.6, which
  // rounds up to 1, a spacing of 10.
  double first = std::ceil(std::log10(4 / z));
  if (!std::isfinite(first)) return;
  if (std::pow(10.0, first - 1) * z >= 4) first -= 1;  // log10 rounded up past an exact decade
  for (int n = 0; n < kMaxLevels; n++) {
    double spacing = std::pow(10.0, first + n), p = spacing * z;
    if (!std::isfinite(p) || spacing == 0) break;
    // Stop once the level before is fully major (160 pixels) and this one is wider than the
    // viewport. At zoom 1 on 800 × 600 that keeps 10, 100 and 1000.
    if (n > 0 && p / 10 >= 160 && p > e) break;
    levels_.push_back({spacing, smoothstep((p - 4) / 24), smoothstep((p - 28) / 132)});
  }
}

// With skipTens, each tenth line is left to the next coarser level, so no line is drawn twice.
void Field::drawLevel(draw::List& list, const level& l, bool skipTens, draw::Color c, float scale) {
  Box view = cam_->View();
  draw::Point v = cam_->Viewport();
  float h = std::ceil(v.Y * scale) / scale, w = std::ceil(v.X * scale) / scale, px = 1 / scale;
  auto lines = [&](double lo, double hi, bool vertical) {
    double k0 = std::ceil(lo / l.spacing), k1 = std::floor(hi / l.spacing);
    if (!std::isfinite(k0) || !std::isfinite(k1) || k1 < k0) return;
    double count = std::min(k1 - k0 + 1, kMaxLines);
    // Counting in j ends the loop even where k0 is so large that k0 + j rounds back to k0.
    for (double j = 0; j < count; j++) {
      double k = k0 + j;
      if (skipTens && std::fmod(k, 10) == 0) continue;
      double at = k * l.spacing;
      if (vertical) {
        // Rounded down to a device pixel to stay sharp: 10.3 at scale 2 is 20.6, drawn at 20,
        // which is 10.
        float x = cam_->WorldToScreen({at, 0}).X;
        list.FillRect({std::floor(x * scale) / scale, 0, px, h}, c, 0);
      } else {
        float y = cam_->WorldToScreen({0, at}).Y;
        list.FillRect({0, std::floor(y * scale) / scale, w, px}, c, 0);
      }
    }
  };
  lines(view.MinX, view.MaxX, true);
  lines(view.MinY, view.MaxY, false);
}

void Field::Draw(draw::List& list, const theme::Theme& th, float scale) {
  if (!(scale > 0)) scale = 1;
  computeLevels();
  const theme::Colour &minor = th.Colours.GridMinor, &major = th.Colours.GridMajor;
  for (size_t i = 0; i < levels_.size(); i++) {
    const level& l = levels_[i];
    float alpha = blend(minor.A, major.A, l.major) * l.weight;
    // Less than one step of an 8-bit channel would not show.
    if (alpha < 1.0f / 255) continue;
    draw::Color c{blend(minor.R, major.R, l.major), blend(minor.G, major.G, l.major),
                  blend(minor.B, major.B, l.major), alpha};
    drawLevel(list, l, i + 1 < levels_.size(), c, scale);
  }
}

}  // namespace vantrel::field
