#pragma once
// The small parts the topology lens draws with: the status styles and their
// palette, the glyph shapes, the band fader that cross-fades the three zoom
// bands, the emphasis state of focus, hover, selection and filter, the link
// filter and fade, the far view's cells, discs and their
// separation, and the event ripples. They are plain values the lens embeds;
// the drawing helpers append to a display list and keep no state.
//
// Threads: the main thread, like the lens that owns them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/draw/list.h"
#include "internal/scene/camera.h"
#include "sdk/model/record.h"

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

inline bool sameStyle(const style& a, const style& b) {
  return a.col.R == b.col.R && a.col.G == b.col.G && a.col.B == b.col.B && a.col.A == b.col.A &&
         a.hollow == b.hollow && a.rings == b.rings && a.slash == b.slash && a.glow == b.glow &&
         a.breathe == b.breathe && a.tint == b.tint;
}

// Ten styles: fresh by status level, then stale at 5 + level.
struct palette {
  std::array<style, 10> styles;
  // A level of 5 or more counts as unknown.
  const style& of(bool stale, uint8_t level) const {
    if (level >= 5) level = 0;
    return styles[(stale ? 5 : 0) + level];
  }
  bool same(const palette& o) const {
    for (size_t i = 0; i < styles.size(); i++) {
      if (!sameStyle(styles[i], o.styles[i])) return false;
    }
    return true;
  }
};
palette newPalette(const theme::Theme& th);
// A theme colour as a display-list colour.
draw::Color colour(const theme::Colour& c);

// Status rings take this much room per ring around a body.
inline constexpr float ringsPad = 3.25f;

// The silhouette of a glyph kind; the factors times 2 × radius give the body.
struct shape {
  float w = 0, h = 0, curve = 0;
  uint8_t mark = 0;
};
inline constexpr uint8_t maxGlyph = 16;
// The silhouettes by glyph code.
inline constexpr shape kGlyphShapes[maxGlyph + 1] = {
    {0.8f, 0.8f, 1, 0},      // any other kind
    {0.9f, 0.9f, 0.25f, 0},  // host
    {1, 1, 1, 0},            // service
    {0.85f, 0.85f, 0, 0},    // container
    {1, 0.6f, 1, 0},         // pod
    {0.9f, 0.9f, 0.25f, 1},  // node: bar
    {1, 1, 1, 6},            // cluster: ring
    {0.7f, 1, 0.5f, 4},      // database: lid
    {1, 0.7f, 0, 1},         // table: bar
    {1, 0.55f, 0.3f, 3},     // queue: two stems
    {1, 1, 1, 5},            // disk: dot
    {0.8f, 0.8f, 0, 5},      // interface: dot
    {0.8f, 0.8f, 1, 2},      // process: stem
    {0.6f, 1, 1, 0},         // person
    {1, 0.6f, 1, 2},         // team: stem
    {0.85f, 0.85f, 0, 2},    // repo: stem
    {0.9f, 0.9f, 0.25f, 5},  // alert: dot
};
// The shape of glyph g; glyphs above 16 take glyph 0's.
inline const shape& shapeOf(uint8_t g) { return kGlyphShapes[g > maxGlyph ? 0 : g]; }

// The status rings and slash of a style around the box (x, y, W, H) with
// corner radius c.
void decorate(draw::List& list, const style& st, float x, float y, float W, float H, float c, float alpha);
// The inner mark of a glyph in the box (x, y, W, H).
void innerMark(draw::List& list, uint8_t mark, float x, float y, float W, float H, draw::Color col);
// Appends a glyph body of radius r at c with its inner mark (from a radius
// of 5) and its rings and slash. Inline: the lens draws one per node.
inline void drawShape(draw::List& list, const shape& sh, const style& st, draw::Point c, float r,
                      draw::Color markCol, float alpha) {
  float W = 2 * sh.w * r, H = 2 * sh.h * r;
  float corner = std::min(W, H) * sh.curve * 0.5f;
  float x = c.X - W / 2, y = c.Y - H / 2;
  draw::Color body = st.col;
  body.A = st.col.A * alpha;
  if (st.hollow) {
    list.StrokeRect({x, y, W, H}, body, corner, 1.5f);
    markCol = st.col;
  } else {
    list.FillRect({x, y, W, H}, body, corner);
  }
  if (r >= 5) {
    markCol.A *= alpha;
    innerMark(list, sh.mark, x, y, W, H, markCol);
  }
  if (st.rings > 0 || st.slash) decorate(list, st, x, y, W, H, corner, alpha);
}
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

// New text shapings allowed in one frame, for labels and region names.
inline constexpr int kShapings = 48;

// Which edges show: 0 within groups, 1 of the focus, 2 all.
using LinkMode = uint8_t;

// Whether a link between nodes a and b shows in mode m with hovered node h
// and focused node f (−1 for none).
inline bool linkShown(LinkMode m, int32_t a, int32_t b, bool quiet, int32_t h, int32_t f) {
  if (m >= 2) return true;
  if ((h >= 0 && (a == h || b == h)) || (f >= 0 && (a == f || b == f))) return true;
  return m == 0 && !quiet;
}
// Links fade from full strength at the far zoom down to a quarter.
float linkFade(double zoom);

// The far view's cell side for a zoom: the smallest power of two of world
// units that spans at least 128 pixels.
double cellFor(double zoom);
// ⌊v ÷ cell⌋ held to the 32-bit range; a value that is not finite is 0.
int32_t cellOf(double v, double cell);
// The screen radius of a cell blob of n nodes.
inline float blobRadius(int32_t n) { return 2.5f * std::sqrt(static_cast<float>(n)) + 5; }

// A disc of the far view on screen: a region (region ≥ 0) or a cell bin.
struct farDisc {
  draw::Point c;
  float r = 0;
  float least = 0;  // separation never shrinks it below this
  int32_t region = -1;
  int32_t bin = -1;
};
// Shrinks overlapping discs apart in one pass over the pairs in order.
void separate(std::vector<farDisc>& discs);

// One layout group's nodes, summed for the far view.
struct region {
  scene::Vec sum;
  double sq = 0;
  int32_t n = 0, entities = 0, live = 0;
  model::StatusLevel worst = model::StatusLevel::Unknown;
  scene::Vec centre;
  double radius = 0;
};

// One occupied cell of the far view.
struct bin {
  scene::Vec sum;
  int32_t n = 0, live = 0;
  model::StatusLevel worst = model::StatusLevel::Unknown;
};

// An open-addressed map from cell coordinates to bin indexes that keeps its
// storage across rebuilds.
class cellIndex {
 public:
  // Empties the map, ready for up to n cells.
  void reset(size_t n);
  // The index stored for the cell, or next stored for it and returned.
  int32_t findOrAdd(int32_t x, int32_t y, int32_t next);
  bool empty() const { return slots_.empty(); }

 private:
  std::vector<uint64_t> keys_;
  std::vector<int32_t> slots_;  // −1 for free
  size_t mask_ = 0;
};

// An event ring growing out of a node.
struct ripple {
  model::EntityRef ref;
  model::Severity sev = model::Severity::Debug;
  int64_t age = 0;  // nanoseconds
  // The node of ref as found while the lens's nodes and groups stood at
  // count `found` (0: not looked up yet); found is false when none.
  uint64_t foundAt = 0;
  size_t node = 0;
  bool found = false;
};

// The live ripples, oldest first, at most 32.
struct ripples {
  static constexpr int kMax = 32;
  std::array<ripple, kMax> live;
  int n = 0;
  uint64_t seen = 0;  // the event sequence read up to, exclusive
  bool primed = false;
  int64_t since = 0;  // Unix nanoseconds when the first snapshot came

  // Several starts for one ref before a step make one ripple of the worst
  // severity; a full array drops its oldest.
  void start(const model::EntityRef& ref, model::Severity sev);
  // Ages every ripple and drops those that reached duration (nanoseconds).
  void step(int64_t dt, int64_t duration);
};

}  // namespace vantrel::topology
