#pragma once
// The small parts the topology lens draws with: the status styles and their
// palette, the glyph shapes, the band fader that cross-fades the three zoom
// bands, and the emphasis state of focus, hover, selection and filter. They
// are plain values the lens embeds; the drawing helpers append to a display
// list and keep no state.
//
// Threads: the main thread, like the lens that owns them.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/draw/geom.h"
#include "sdk/model/record.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::theme {
struct Theme;
struct Colour;
}  // namespace vantrel::theme
namespace vantrel::data {
struct Filter;
}

namespace vantrel::topology {

inline float smoothstep(float t) { return t * t * (3 - 2 * t); }

// 1 at x = 0 down to 0.22 at x = 1.
inline float dimOf(float x) { return 1 - 0.78f * smoothstep(x); }

// How one status is drawn.
struct style {
  draw::Color col;
  bool hollow = false;
  int rings = 0;
  bool slash = false;
  float glow = 0;
  bool breathe = false;
  bool tint = false;
};

// Ten styles: fresh by status level, then stale at 5 + level.
struct palette {
  std::array<style, 10> styles;
  // A level of 5 or more counts as unknown.
  const style& of(bool stale, uint8_t level) const {
    if (level >= 5) level = 0;
    return styles[(stale ? 5 : 0) + level];
  }
};
palette newPalette(const theme::Theme& th);

// Status rings take this much room per ring around a body.
inline constexpr float ringsPad = 3.25f;

// The silhouette of a glyph kind; the factors times 2 × radius give the body.
struct shape {
  float w = 0, h = 0, curve = 0;
  uint8_t mark = 0;
};
inline constexpr uint8_t maxGlyph = 16;
// The shape of glyph g; glyphs above 16 take glyph 0's.
const shape& shapeOf(uint8_t g);

// Appends a glyph body of radius r at c with its inner mark (from a radius
// of 5) and its rings and slash.
void drawShape(draw::List& list, const shape& sh, const style& st, draw::Point c, float r, draw::Color markCol,
               float alpha);
// Two discs, of radius R and 0.6 R, each at colour alpha × k.
void glow(draw::List& list, draw::Point c, float R, draw::Color col, float k);
// The halo factor of a breathing style at clock (nanoseconds) in a period.
float breath(int64_t clock, int64_t period, bool reduce, float depth);

// The zoom band: 0 far, 1 nodes, 2 nodes with labels.
using Band = uint8_t;

// The weight of each band.
struct lod {
  std::array<float, 3> w{};
  float blobs() const { return w[0]; }
  float nodes() const { return w[1] + w[2]; }
  float labels() const { return w[2]; }
};

// Chooses the band of a log zoom with a little hysteresis and eases the
// band weights between changes.
struct fader {
  Band band = 0;
  lod from, now;
  float t = 0;
  bool started = false;
  bool reduce = false;
  double lower = 0;  // offset of the far threshold below −1.7

  double far() const { return -1.7 - lower; }
  Band bandAt(double x) const;
  void snap(double x);
  // dt and duration in nanoseconds; x the log zoom.
  void step(int64_t dt, int64_t duration, double x);
  bool settled() const { return !started || t >= 1; }
};

// Focus, hover, selection and filter with their eased levels.
struct emphasis {
  model::EntityRef focus;
  model::EntityRef hover;
  std::vector<model::EntityRef> selected;
  std::vector<uint8_t> lit;
  bool stale = false;
  float level = 0;
  bool on = false;
  std::shared_ptr<const data::Filter> filter;
  std::vector<uint8_t> pass;
  float flevel = 0;

  bool settled() const { return level == (on ? 1.0f : 0.0f) && flevel == (filter ? 1.0f : 0.0f); }
  // dt and duration in nanoseconds.
  void step(int64_t dt, int64_t duration, bool reduce);
  bool isLit(size_t i) const { return i < lit.size() && lit[i]; }
  bool passes(size_t i) const { return i < pass.size() && pass[i]; }
};

}  // namespace vantrel::topology
