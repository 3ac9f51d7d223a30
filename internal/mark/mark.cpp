/*
 * Draws small marks for status and severity from filled and stroked rounded rectangles, and picks
 * the shape and theme colour for a given level. The shape carries meaning that colour alone can't:
 * Crit and Down share the Fail colour but differ as a solid and a hollow square. Both public
 * drawing functions end in the same helper, where a scale of 0 means no snapping to pixels.
 */
#include "internal/mark/mark.h"

#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"

namespace vantrel::mark {

namespace {

// h is half the side, so the box is centred on c.
draw::Rect box(draw::Point c, float h) { return {c.X - h, c.Y - h, 2 * h, 2 * h}; }

// Edges to the nearest device pixel, halves away from zero.
draw::Rect snap(draw::Rect r, float s) {
  // Also keeps the divisions below from dividing by zero.
  if (s == 0) return r;
  float l = std::round(r.X * s) / s, t = std::round(r.Y * s) / s;
  float rt = std::round((r.X + r.W) * s) / s, b = std::round((r.Y + r.H) * s) / s;
  return {l, t, rt - l, b - t};
}

void draw(Mark m, draw::List& list, theme::Colour colour, draw::Point c, float r, float alpha, float scale) {
  // The line is a third of the radius but at least 1: r = 6 gives 2, r = 2 gives 1.
  float w = std::max(r / 3, 1.0f);
  draw::Color col{colour.R, colour.G, colour.B, colour.A * alpha};
  auto fill = [&](float h, float radius) { list.FillRect(snap(box(c, h), scale), col, radius); };
  auto stroke = [&](float h, float radius) { list.StrokeRect(snap(box(c, h), scale), col, radius, w); };
  switch (m) {
    case Mark::Disc:
      // A corner radius equal to half the side turns the square into a circle.
      fill(r, r);
      break;
    case Mark::RingDot:
      stroke(r, r);
      fill(0.45f * r, 0.45f * r);
      break;
    case Mark::Square:
      fill(0.85f * r, 0.2f * r);
      break;
    case Mark::HollowSquare:
      stroke(0.85f * r, 0.2f * r);
      break;
    case Mark::Ring:
      stroke(r, r);
      break;
  }
}

}  // namespace

std::pair<Mark, theme::Colour> OfStatus(const theme::Theme& th, model::StatusLevel s) {
  switch (s) {
    case model::StatusLevel::OK:
      return {Mark::Disc, th.Status.OK};
    case model::StatusLevel::Warn:
      return {Mark::RingDot, th.Status.Warn};
    case model::StatusLevel::Crit:
      return {Mark::Square, th.Status.Fail};
    case model::StatusLevel::Down:
      return {Mark::HollowSquare, th.Status.Fail};
    default:
      return {Mark::Ring, th.Status.Unknown};
  }
}

std::pair<Mark, theme::Colour> OfSeverity(const theme::Theme& th, model::Severity s) {
  switch (s) {
    case model::Severity::Error:
    case model::Severity::Critical:
      return {Mark::Square, th.Status.Fail};
    case model::Severity::Warn:
      return {Mark::RingDot, th.Status.Warn};
    case model::Severity::Info:
      return {Mark::Disc, th.Status.Info};
    default:
      return {Mark::Ring, th.Status.Unknown};
  }
}

void Draw(Mark m, draw::List& list, theme::Colour colour, draw::Point c, float r, float alpha) {
  draw(m, list, colour, c, r, alpha, 0);
}

void DrawOnGrid(Mark m, draw::List& list, theme::Colour colour, draw::Point c, float r, float scale) {
  draw(m, list, colour, c, r, 1, scale);
}

}  // namespace vantrel::mark
