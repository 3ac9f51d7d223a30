/*
 * Turns theme colours and status levels into styles and draws the small parts of a glyph from
 * them. newPalette builds ten styles, five fresh and five stale, and DrawGlyph picks one, lays the
 * halo down first and hands the body to drawShape. The helpers append to the given list and keep
 * no state, so the order of calls is the order of painting.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/draw/list.h"
#include "internal/lens/topology/pieces.h"
#include "internal/lens/topology/topology.h"
#include "internal/theme/theme.h"

namespace vantrel::topology {

draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }

namespace {

draw::Color withAlpha(draw::Color c, float a) {
  c.A = a;
  return c;
}

// Three quarters of the way to the colour's luminance.
draw::Color desaturate(draw::Color c) {
  // The three weights add up to 1, so a grey keeps its value. With a luminance of 0.5, a red of
  // 0.9 becomes 0.5 + 0.4 · 0.25 = 0.6.
  float l = 0.2126f * c.R + 0.7152f * c.G + 0.0722f * c.B;
  return {l + (c.R - l) * 0.25f, l + (c.G - l) * 0.25f, l + (c.B - l) * 0.25f, c.A};
}

}  // namespace

// Places a mark by fractions of the W × H box whose top-left corner is (x, y), so it scales with
// the body. A mark outside 1 to 6 draws nothing.
void innerMark(draw::List& list, uint8_t mark, float x, float y, float W, float H, draw::Color col) {
  float m = std::min(W, H);
  // The floor of 1 keeps strokes visible in boxes whose shorter side is under about 7.
  float lw = std::max(1.0f, 0.14f * m);
  switch (mark) {
    case 1:
      list.Line({x + 0.22f * W, y + H / 2}, {x + 0.78f * W, y + H / 2}, col, lw);
      break;
    case 2:
      list.Line({x + W / 2, y + 0.22f * H}, {x + W / 2, y + 0.78f * H}, col, lw);
      break;
    case 3:
      list.Line({x + W / 3, y + 0.22f * H}, {x + W / 3, y + 0.78f * H}, col, lw);
      list.Line({x + 2 * W / 3, y + 0.22f * H}, {x + 2 * W / 3, y + 0.78f * H}, col, lw);
      break;
    case 4:
      list.Line({x + 0.22f * W, y + 0.3f * H}, {x + 0.78f * W, y + 0.3f * H}, col, lw);
      break;
    case 5: {
      float d = 0.36f * m;
      list.FillRect({x + W / 2 - d / 2, y + H / 2 - d / 2, d, d}, col, d / 2);
      break;
    }
    case 6: {
      float d = 0.5f * m;
      list.StrokeRect({x + W / 2 - d / 2, y + H / 2 - d / 2, d, d}, col, d / 2, lw);
      break;
    }
    default:
      break;
  }
}


void decorate(draw::List& list, const style& st, float x, float y, float W, float H, float c, float alpha) {
  for (int i = 0; i < st.rings; i++) {
    // Each ring grows the box by the same o on every side and adds o to the corner radius, which
    // keeps the curves concentric. The alpha falls by 0.4 a ring (1, 0.6, 0.2), so a fourth ring
    // would go negative.
    float o = ringsPad * static_cast<float>(i + 1);
    list.StrokeRect({x - o, y - o, W + 2 * o, H + 2 * o}, withAlpha(st.col, st.col.A * alpha * (1 - 0.4f * i)), c + o,
                    1.25f);
  }
  if (st.slash) {
    // Insets both ends by 1 − 1/√2 of the corner radius, so that on a square corner arc the slash
    // ends on the outline and does not stick out.
    float k = 0.29289323f * c;
    list.Line({x + k, y + H - k}, {x + W - k, y + k}, withAlpha(st.col, st.col.A * alpha), 1.5f);
  }
}

palette newPalette(const theme::Theme& th) {
  palette p;
  const theme::Colour& bg = th.Colours.Background;
  const theme::Colour& ok = th.Status.OK;
  style& unknown = p.styles[0];
  unknown.col = colour(th.Status.Unknown);
  unknown.hollow = true;
  p.styles[1].col = {bg.R + (ok.R - bg.R) * 0.5f, bg.G + (ok.G - bg.G) * 0.5f, bg.B + (ok.B - bg.B) * 0.5f, 1};
  p.styles[2] = {colour(th.Status.Warn), false, 1, false, 0.16f, true, false};
  p.styles[3] = {colour(th.Status.Fail), false, 2, false, 0.26f, false, true};
  p.styles[4] = {colour(th.Status.Fail), true, 0, true, 0.26f, false, true};
  // Runs after the five fresh styles are set, since slots 5 to 9 are copies of them; a new level
  // style must be filled in above this loop.
  for (size_t i = 0; i < 5; i++) {
    style s = p.styles[i];
    s.col = desaturate(s.col);
    s.breathe = false;
    p.styles[5 + i] = s;
  }
  return p;
}


// Two discs of the same colour, the inner at 0.6 of the radius, overlap so that the middle looks
// denser than the rim.
void glow(draw::List& list, draw::Point c, float R, draw::Color col, float k) {
  draw::Color g = withAlpha(col, col.A * k);
  list.FillRect({c.X - R, c.Y - R, 2 * R, 2 * R}, g, R);
  float r = 0.6f * R;
  list.FillRect({c.X - r, c.Y - r, 2 * r, 2 * r}, g, r);
}

float breath(int64_t clock, int64_t period, bool reduce, float depth) {
  // Half the depth is the mean of the swing, so a still halo has its average strength; the test on
  // the period also guards the modulo below against zero.
  if (reduce || period <= 0) return 1 - 0.5f * depth;
  double phase = static_cast<double>(clock % period) / static_cast<double>(period);
  return static_cast<float>(1 - (1 - std::cos(2 * std::numbers::pi * phase)) * depth * 0.5);
}

void DrawGlyph(draw::List& list, const theme::Theme& th, uint8_t glyph, model::StatusLevel level, bool stale,
               bool glowing, float x, float y, float r, float alpha) {
  palette p = newPalette(th);
  const style& st = p.of(stale, static_cast<uint8_t>(level));
  // The halo goes first so the body covers its middle. The radius matches the one in
  // Lens::drawHalos; change both together.
  if (glowing && st.glow > 0) glow(list, {x, y}, 1.8f * r + 6, st.col, st.glow * alpha);
  drawShape(list, shapeOf(glyph), st, {x, y}, r, colour(th.Colours.Background), alpha);
}

}  // namespace vantrel::topology
