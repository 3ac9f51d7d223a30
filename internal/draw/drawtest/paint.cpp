/*
 * Scales the fills, outlines and lines of a list to device pixels, draws them on a canvas in list
 * order and compares a canvas with its golden image. Colours are taken through Drawn, so the
 * list's pulse shows in the picture.
 */
#include "internal/draw/drawtest/paint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/testing/png.h"

namespace vantrel::drawtest {

namespace {

base::RGBA rgba(draw::Color c) {
  // Clamps first, since casting a result above 255 would wrap. Alpha 0.8 under a pulse of 0.5
  // arrives here as 0.4 and gives 102.
  auto b = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return {b(c.R), b(c.G), b(c.B), b(c.A)};
}

}  // namespace

void Paint(const draw::List& list, base::Canvas& c, float s) {
  for (const draw::Command& cmd : list.Commands()) {
    const draw::Rect& r = cmd.Rect;
    const draw::Color col = list.Drawn(cmd);
    switch (cmd.Kind) {
      case draw::KindFill:
        c.RoundRect(r.X * s, r.Y * s, r.W * s, r.H * s, cmd.Radius * s, rgba(col));
        break;
      case draw::KindStroke:
        c.StrokeRoundRect(r.X * s, r.Y * s, r.W * s, r.H * s, cmd.Radius * s, cmd.Width * s, rgba(col));
        break;
      case draw::KindLine:
        c.Line(cmd.P0.X * s, cmd.P0.Y * s, cmd.P1.X * s, cmd.P1.Y * s, cmd.Width * s, rgba(col));
        break;
      default:
        break;
    }
  }
}

base::Error Picture(const base::Canvas& c, const std::string& folder, const std::string& goldens,
                    const std::string& name) {
  std::string out = folder + "/" + name;
  // Written before the comparison, so a mismatch still leaves a picture to look at.
  if (base::Error err = c.WritePNG(out)) return err;
  std::printf("picture: %s\n", out.c_str());
  return base::MatchGolden(c.Pixels(), goldens + "/" + name, 1);
}

}  // namespace vantrel::drawtest
