/*
 * Turns a frame's layers of batches into a flat list of steps: passes, draws, scissors and copies.
 * Nothing is drawn here; the functions only fill vectors. planFrame plans a complete frame, and in
 * its whole mode fills three textures: the frame at its own pulse, at 1 and at 0. Later changes
 * can then be cheaper: pulseRects or diffRects find the touched rectangles, makePatch gathers the
 * instances that reach them, and planPatch, planOverlayPatch or planBreath redraw just those
 * areas. The key functions write the inputs of a kept texture as bytes, so that two frames can be
 * compared.
 */
#include "internal/render/sdlgpu/plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>

#include "internal/render/sdlgpu/frame.h"

namespace vantrel::sdlgpu {

namespace {

// Passes do not nest: each plan closes one with end before it begins the next.
void begin(std::vector<step>& out, texture t, loadOp load, draw::Color clear = {}) {
  step s;
  s.what = step::begin;
  s.tex = t;
  s.load = load;
  s.clear = clear;
  out.push_back(s);
}

// A step left at its defaults is the one that closes a pass.
void end(std::vector<step>& out) { out.push_back(step{}); }

// An empty range adds no step. shift picks which copy of the shapes in the storage the batches
// read.
void batches(std::vector<step>& out, uint8_t layer, size_t from, size_t to, uint32_t shift = 0) {
  if (from >= to) return;
  step s;
  s.what = step::batches;
  s.layer = layer;
  s.from = uint32_t(from);
  s.to = uint32_t(to);
  s.shift = shift;
  out.push_back(s);
}

// u0 and u1 depend on the pipe: for blur they are the distance between taps across and down, as
// fractions of the target's size; for over and add, u0 is the gain.
void fullscreen(std::vector<step>& out, screenPipe p, texture t, float u0, float u1 = 0) {
  step s;
  s.what = step::fullscreen;
  s.pipe = p;
  s.tex = t;
  s.u0 = u0;
  s.u1 = u1;
  out.push_back(s);
}

void scissor(std::vector<step>& out, const cutRect& r) {
  step s;
  s.what = step::scissor;
  s.cut = r;
  out.push_back(s);
}

// When this is false the emissive layer is still drawn, but as plain batches without a halo.
bool glows(const frame& f, const planInput& in) {
  return !f.layers[draw::LayerEmissive].empty() && in.bloomGain > 0 && !in.low;
}

// The layer drawn sharp into `sharp`, then blurred at half size through
// glowA into into (glowB or far) with taps r apart (in full-size pixels).
void blurLayer(std::vector<step>& out, const frame& f, uint8_t layer, float r, const planInput& in,
               texture into, uint32_t shift) {
  // sharp and glowA are scratch textures shared by the far and emissive blurs, so one blur must be
  // finished before the next starts. Afterwards sharp still holds the unblurred layer, which the
  // glow path draws over the halo.
  begin(out, texture::sharp, loadOp::clear, {0, 0, 0, 0});
  batches(out, layer, 0, f.layers[layer].size(), shift);
  end(out);
  begin(out, texture::glowA, loadOp::dontCare);
  // Across first, then down. With r 6 on a target 1200 wide, the taps lie 6 / 1200 = 0.005 of the
  // width apart.
  fullscreen(out, screenPipe::blur, texture::sharp, r / float(in.width), 0);
  end(out);
  begin(out, into, loadOp::dontCare);
  fullscreen(out, screenPipe::blur, texture::glowA, 0, r / float(in.height));
  end(out);
}

// Every layer in drawing order, without effects.
void allLayers(std::vector<step>& out, const frame& f, uint32_t shift) {
  const auto& base = f.layers[draw::LayerBase];
  // farAt is the number of base batches that go under the far layer, clamped to the list. With
  // farAt 2 and five base batches, 0 and 1 are drawn, then far, then 2 to 4. scenePasses,
  // instancesOf and makePatch split the same way and must stay in step, or a patch would stack
  // differently from the full frame.
  const size_t split = std::min(size_t(f.farAt), base.size());
  batches(out, draw::LayerBase, 0, split, shift);
  batches(out, draw::LayerFar, 0, f.layers[draw::LayerFar].size(), shift);
  batches(out, draw::LayerBase, split, base.size(), shift);
  batches(out, draw::LayerEmissive, 0, f.layers[draw::LayerEmissive].size(), shift);
  batches(out, draw::LayerOverlay, 0, f.layers[draw::LayerOverlay].size(), shift);
}

// The textures a frame drawn whole goes into, in the order of its shapes'
// copies in the storage.
constexpr texture kWholeTargets[] = {texture::scene, texture::pulseHi, texture::pulseLo};

// The scene texture, copied whole into the window: a blit, which costs a
// software device a fraction of a full-screen draw.
void copyScene(std::vector<step>& out) {
  step s;
  s.what = step::copy;
  s.tex = texture::scene;
  out.push_back(s);
}

// Edges are half-open, so rectangles that only touch do not overlap: one spanning 0 to 10 and one
// starting at 10 stay apart.
bool overlaps(const cutRect& a, const cutRect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The bounding box of both, which can take in pixels that belong to neither.
cutRect merged(const cutRect& a, const cutRect& b) {
  const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int32_t x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

namespace {

// Adds the box (x0, y0, x1, y1) grown by pad, inside clip and the w x h
// target, to rects, merged with every rectangle it meets.
void addCut(float x0, float y0, float x1, float y1, float pad, const float* clip, uint32_t w, uint32_t h,
            std::vector<cutRect>& out) {
  x0 = std::max({x0 - pad, clip[0], 0.0f});
  y0 = std::max({y0 - pad, clip[1], 0.0f});
  x1 = std::min({x1 + pad, clip[2], float(w)});
  y1 = std::min({y1 + pad, clip[3], float(h)});
  // Written as negations so that a box with a NaN edge is dropped along with an empty one.
  if (!(x0 < x1) || !(y0 < y1)) return;
  // Rounds outwards so that partly covered pixels count: 3.4 to 7.2 becomes x 3, width 8 - 3 = 5.
  cutRect r{int32_t(std::floor(x0)), int32_t(std::floor(y0)), 0, 0};
  r.w = int32_t(std::ceil(x1)) - r.x;
  r.h = int32_t(std::ceil(y1)) - r.y;
  // Each rectangle r meets is swallowed and removed by moving the last one into its place. The
  // search then starts over, because the grown r may now meet rectangles it had already passed.
  // Each restart shortens the list, so the loop ends; the list's order is not kept.
  for (size_t k = 0; k < out.size();) {
    if (overlaps(out[k], r)) {
      r = merged(out[k], r);
      out[k] = out.back();
      out.pop_back();
      k = 0;
    } else {
      k++;
    }
  }
  // With the list full, the last rectangle is stretched over the new box instead, which keeps the
  // count at kBreathRects.
  if (out.size() == kBreathRects) {
    out.back() = merged(out.back(), r);
  } else {
    out.push_back(r);
  }
}

// The soft edge of a shape reaches a pixel out; a line's half width and an
// outline's width more.
constexpr float kMargin = 2;

void addShape(const shapeInst& s, uint32_t w, uint32_t h, std::vector<cutRect>& out) {
  // A holds two opposite corners or a line's two ends, in any order. A line from (40, 10) to (10,
  // 30) with Params[1] of 3 gives 10..40 by 10..30, grown by 2 + 3 to 5..45 by 5..35, before
  // clipping.
  addCut(std::min(s.A[0], s.A[2]), std::min(s.A[1], s.A[3]), std::max(s.A[0], s.A[2]), std::max(s.A[1], s.A[3]),
         kMargin + std::fabs(s.Params[1]), s.Clip, w, h, out);
}

void addInstance(const drawnInst& o, uint32_t w, uint32_t h, std::vector<cutRect>& out) {
  // For a glyph, rec holds the bytes of a glyphInst copied by instancesOf, so this relies on both
  // structs keeping box and clip in the same place.
  if (o.kind == batchGlyphs) {
    addCut(o.rec.A[0], o.rec.A[1], o.rec.A[2], o.rec.A[3], kMargin, o.rec.Clip, w, h, out);
  } else {
    addShape(o.rec, w, h, out);
  }
}

}  // namespace

// Replaces out with the areas the pulsing shapes can change. reach is the extra distance in pixels
// that a blur carries them; at 0 each shape stays within its own clip.
void pulseRects(const frame& f, uint32_t w, uint32_t h, std::vector<cutRect>& out, float reach) {
  out.clear();
  for (uint32_t i : f.pulsed) {
    if (i >= f.shapes.size()) continue;
    const shapeInst& s = f.shapes[i];
    if (reach <= 0) {
      addShape(s, w, h, out);
      continue;
    }
    // A blur spreads the shape past its clip.
    const float all[4] = {-1e30f, -1e30f, 1e30f, 1e30f};
    addCut(std::min(s.A[0], s.A[2]), std::min(s.A[1], s.A[3]), std::max(s.A[0], s.A[2]), std::max(s.A[1], s.A[3]),
           kMargin + std::fabs(s.Params[1]) + reach, all, w, h, out);
  }
}

// Adds up, for each rectangle, the alphas of the pulsing shapes centred in it, and returns the
// largest sum. Alphas 0.2 and 0.3 in one rectangle and 0.4 in another give 0.5; no rectangles give
// 0.
float pulseWeight(const frame& f, const std::vector<cutRect>& rects) {
  float most = 0;
  for (const cutRect& r : rects) {
    float sum = 0;
    for (size_t k = 0; k < f.pulsed.size() && k < f.pulsedAlpha.size(); k++) {
      if (f.pulsed[k] >= f.shapes.size()) continue;
      const shapeInst& s = f.shapes[f.pulsed[k]];
      const float x = (s.A[0] + s.A[2]) / 2, y = (s.A[1] + s.A[3]) / 2;
      if (x >= float(r.x) && x < float(r.x + r.w) && y >= float(r.y) && y < float(r.y + r.h)) sum += f.pulsedAlpha[k];
    }
    most = std::max(most, sum);
  }
  return most;
}

// Flattens the frame into drawing order, so that diffRects can compare two frames position by
// position.
void instancesOf(const frame& f, std::vector<drawnInst>& out) {
  out.clear();
  const auto& base = f.layers[draw::LayerBase];
  const size_t split = std::min(size_t(f.farAt), base.size());
  struct range {
    uint8_t layer;
    size_t from, to;
  };
  const range order[] = {{draw::LayerBase, 0, split},
                         {draw::LayerFar, 0, f.layers[draw::LayerFar].size()},
                         {draw::LayerBase, split, base.size()},
                         {draw::LayerEmissive, 0, f.layers[draw::LayerEmissive].size()},
                         {draw::LayerOverlay, 0, f.layers[draw::LayerOverlay].size()}};
  for (const range& g : order) {
    for (size_t k = g.from; k < g.to; k++) {
      const batch& b = f.layers[g.layer][k];
      for (uint32_t i = b.first; i < b.first + b.count; i++) {
        drawnInst o;
        o.layer = g.layer;
        o.kind = b.kind;
        o.page = b.page;
        if (b.kind == batchGlyphs) {
          // Indices in a batch only rise, so the first one past the array ends the batch.
          if (i >= f.glyphs.size()) break;
          // Reads as many bytes as a shapeInst has, so a glyphInst must not be smaller than that.
          std::memcpy(&o.rec, &f.glyphs[i], sizeof o.rec);
        } else {
          if (i >= f.shapes.size()) break;
          o.rec = f.shapes[i];
        }
        out.push_back(o);
      }
    }
  }
}

void diffRects(const std::vector<drawnInst>& a, const std::vector<drawnInst>& b, uint32_t w, uint32_t h,
               std::vector<cutRect>& out, bool* under) {
  // Instances are matched by position alone. One inserted early moves those behind it, and they
  // count as changed unless their new neighbour in the list is identical. Rectangles are added to
  // what out already holds.
  const size_t n = std::max(a.size(), b.size());
  for (size_t k = 0; k < n; k++) {
    const bool inA = k < a.size(), inB = k < b.size();
    if (inA && inB && a[k].layer == b[k].layer && a[k].kind == b[k].kind && a[k].page == b[k].page &&
        std::memcmp(&a[k].rec, &b[k].rec, sizeof a[k].rec) == 0) {
      continue;
    }
    // under is only ever set, not cleared, so the caller must start it at false. It reports a
    // change below the overlay, which redrawing the overlay alone could not show.
    if (under && ((inA && a[k].layer != draw::LayerOverlay) || (inB && b[k].layer != draw::LayerOverlay)))
      *under = true;
    // Both places are needed: the old one to be painted over and the new one to be drawn.
    if (inA) addInstance(a[k], w, h, out);
    if (inB) addInstance(b[k], w, h, out);
  }
}

bool meets(const std::vector<cutRect>& a, const std::vector<cutRect>& b) {
  for (const cutRect& r : a)
    for (const cutRect& q : b)
      if (overlaps(r, q)) return true;
  return false;
}

namespace {

// Whether instance box (x0, y0, x1, y1) grown by pad, inside clip, meets r.
bool reaches(float x0, float y0, float x1, float y1, float pad, const float* clip, const cutRect& r) {
  x0 = std::max(x0 - pad, clip[0]);
  y0 = std::max(y0 - pad, clip[1]);
  x1 = std::min(x1 + pad, clip[2]);
  y1 = std::min(y1 + pad, clip[3]);
  return x0 < float(r.x + r.w) && float(r.x) < x1 && y0 < float(r.y + r.h) && float(r.y) < y1;
}

// Whether the line from (ax, ay) to (bx, by), lengthened by pad at both
// ends, passes through r grown by pad, inside clip: the pixels a line's
// quad covers lie within pad of it. Clips the segment to the grown box.
bool lineReaches(float ax, float ay, float bx, float by, float pad, const float* clip, const cutRect& r) {
  // Growing the box by pad on each side stands in for the line's thickness, so that a bare segment
  // can be tested against it.
  const float x0 = std::max(float(r.x) - pad, clip[0] - pad), y0 = std::max(float(r.y) - pad, clip[1] - pad);
  const float x1 = std::min(float(r.x + r.w) + pad, clip[2] + pad);
  const float y1 = std::min(float(r.y + r.h) + pad, clip[3] + pad);
  if (!(x0 < x1) || !(y0 < y1)) return false;
  float dx = bx - ax, dy = by - ay;
  const float len = std::sqrt(dx * dx + dy * dy);
  // A line of no length has no direction to be lengthened in; it stays a point, which the p == 0
  // branch below handles.
  if (len > 0) {
    const float ux = dx / len * pad, uy = dy / len * pad;
    ax -= ux;
    ay -= uy;
    dx += 2 * ux;
    dy += 2 * uy;
  }
  // lo..hi is the part of the segment still inside after each axis. A segment from (0, 0) to (100,
  // 100) against a box of 20..30 by 50..60 has t in 0.2..0.3 across and 0.5..0.6 down; lo 0.5
  // passes hi 0.3, so it misses, although the bounding boxes overlap.
  float lo = 0, hi = 1;
  // The part of the segment where p·t + q stays within [min, max].
  auto within = [&](float p, float q, float mn, float mx) {
    // Parallel to this axis the coordinate is constant, and dividing by p would fail.
    if (p == 0) return q >= mn && q <= mx;
    float a = (mn - q) / p, b = (mx - q) / p;
    if (a > b) std::swap(a, b);
    lo = std::max(lo, a);
    hi = std::min(hi, b);
    return lo <= hi;
  };
  return within(dx, ax, x0, x1) && within(dy, ay, y0, y1);
}

// Appends instance index (in its kind's patch array) to the patch's batches.
void addTo(breathPatch& p, uint8_t kind, int32_t page, uint32_t index, uint32_t from) {
  // from is the first batch of the current rectangle. Batches are not joined across it, because
  // each rectangle is drawn under its own scissor.
  if (p.batches.size() > from) {
    batch& last = p.batches.back();
    if (last.kind == kind && last.page == page && last.first + last.count == index) {
      last.count++;
      return;
    }
  }
  p.batches.push_back({kind, page, index, 1});
}

}  // namespace

void breathPatch::setPulse(float p) {
  // Clamps to 0..1, and NaN becomes 0. The alpha is worked out from the stored value each time, so
  // repeated calls do not build up: 0.8 at pulse 0.5 gives 0.4, and at 1 gives 0.8 again.
  const float k = p > 0 ? (p < 1 ? p : 1) : 0;
  for (size_t i = 0; i < pulsed.size(); i++) shapes[pulsed[i]].Colour[3] = alpha[i] * k;
}

void reservePatch(const frame& f, breathPatch& out) {
  // Starts at one to leave some slack. A source batch yields at most one patch batch per
  // rectangle, because its surviving instances land side by side in the patch's arrays.
  size_t batches = 1;
  for (const auto& layer : f.layers) batches += layer.size();
  const size_t rects = std::max<size_t>(kBreathRects, out.rects.size());
  auto room = [](auto& v, size_t n) {
    if (v.capacity() < n) v.reserve(n);
  };
  // One more than the frame's shapes, for the background at index 0. This is a starting capacity,
  // not a limit: a shape that reaches two rectangles is copied twice.
  room(out.shapes, f.shapes.size() + 1);
  room(out.glyphs, f.glyphs.size());
  room(out.batches, batches * rects);
  room(out.rects, rects);
  room(out.ends, rects);
  room(out.pulsed, f.pulsed.size() * rects);
  room(out.alpha, f.pulsed.size() * rects);
}

void makePatch(const frame& f, uint32_t w, uint32_t h, draw::Color background, breathPatch& out,
               bool overlayOnly) {
  // out.rects is an input and must be filled before the call; the other lists are rebuilt from it.
  out.shapes.clear();
  out.glyphs.clear();
  out.batches.clear();
  out.ends.clear();
  out.pulsed.clear();
  out.alpha.clear();
  reservePatch(f, out);
  const float fw = float(w), fh = float(h);
  // The background is always shape 0 and covers the whole target. planPatch depends on that index
  // to paint over the old pixels in a rectangle.
  out.shapes.push_back(
      {{0, 0, fw, fh}, {0, 0, shapeFill, 0}, {background.R, background.G, background.B, background.A}, {0, 0, fw, fh}});
  const auto& base = f.layers[draw::LayerBase];
  const size_t split = std::min(size_t(f.farAt), base.size());
  struct range {
    const std::vector<batch>* list;
    size_t from, to;
  };
  const range order[] = {{&base, 0, split},
                         {&f.layers[draw::LayerFar], 0, f.layers[draw::LayerFar].size()},
                         {&base, split, base.size()},
                         {&f.layers[draw::LayerEmissive], 0, f.layers[draw::LayerEmissive].size()},
                         {&f.layers[draw::LayerOverlay], 0, f.layers[draw::LayerOverlay].size()}};
  // The overlay has to stay last in order, since overlayOnly takes just the final range.
  const std::span<const range> layers = overlayOnly ? std::span<const range>(order).last(1) : order;
  for (const cutRect& r : out.rects) {
    const uint32_t from = uint32_t(out.batches.size());
    for (const range& g : layers) {
      for (size_t b = g.from; b < g.to; b++) {
        const batch& bt = (*g.list)[b];
        for (uint32_t i = bt.first; i < bt.first + bt.count; i++) {
          if (bt.kind == batchGlyphs) {
            if (i >= f.glyphs.size()) break;
            const glyphInst& gl = f.glyphs[i];
            if (!reaches(gl.Rect[0], gl.Rect[1], gl.Rect[2], gl.Rect[3], 1, gl.Clip, r)) continue;
            // The index is the array's size before the push, so addTo must come first.
            addTo(out, batchGlyphs, bt.page, uint32_t(out.glyphs.size()), from);
            out.glyphs.push_back(gl);
            continue;
          }
          if (i >= f.shapes.size()) break;
          const shapeInst& s = f.shapes[i];
          const float x0 = std::min(s.A[0], s.A[2]), y0 = std::min(s.A[1], s.A[3]);
          const float x1 = std::max(s.A[0], s.A[2]), y1 = std::max(s.A[1], s.A[3]);
          const float pad = 2 + std::fabs(s.Params[1]);
          if (!reaches(x0, y0, x1, y1, pad, s.Clip, r)) continue;
          // A diagonal line's bounding box is mostly empty, so the finer test keeps lines that
          // pass beside the rectangle out of the patch.
          if (s.Params[2] == shapeLine && !lineReaches(s.A[0], s.A[1], s.A[2], s.A[3], pad, s.Clip, r)) continue;
          // The search needs f.pulsed in ascending order, with pulsedAlpha parallel to it. The
          // shape's new index in the patch is stored with that alpha, for setPulse to use later.
          auto at = std::lower_bound(f.pulsed.begin(), f.pulsed.end(), i);
          if (at != f.pulsed.end() && *at == i) {
            out.pulsed.push_back(uint32_t(out.shapes.size()));
            out.alpha.push_back(f.pulsedAlpha[size_t(at - f.pulsed.begin())]);
          }
          addTo(out, batchShapes, 0, uint32_t(out.shapes.size()), from);
          out.shapes.push_back(s);
        }
      }
    }
    // Rectangle k owns the batches from ends[k - 1], or 0 for the first, up to ends[k]. Ends of 3
    // and 3 mean three batches for the first rectangle and none for the second.
    out.ends.push_back(uint32_t(out.batches.size()));
  }
}

void planPatch(const breathPatch& p, std::vector<step>& out) {
  out.clear();
  // The count includes the background shape. With ten shapes the three targets read from 0, 10 and
  // 20, and the background step's from is that copy's shape 0.
  const uint32_t n = uint32_t(p.shapes.size());
  for (size_t t = 0; t < std::size(kWholeTargets); t++) {
    const uint32_t shift = uint32_t(t) * n;
    // The pixels outside the rectangles are still right, so the old contents are kept.
    begin(out, kWholeTargets[t], loadOp::keep);
    uint32_t from = 0;
    for (size_t k = 0; k < p.rects.size(); k++) {
      scissor(out, p.rects[k]);
      step s;
      s.what = step::background;
      s.from = shift;
      out.push_back(s);
      batches(out, kPatchLayer, from, p.ends[k], shift);
      from = p.ends[k];
    }
    end(out);
  }
  copyScene(out);
}

namespace {

// The frame at pulse 0 and over it the frame at pulse 1 at that gain, into
// the scene texture within rects.
void blendPulses(const std::vector<cutRect>& rects, float pulse, std::vector<step>& out) {
  begin(out, texture::scene, loadOp::keep);
  for (const cutRect& r : rects) {
    scissor(out, r);
    // pulseLo at full gain replaces the old scene, then pulseHi goes over it. For opaque textures
    // that mixes the two: 0.2 at pulse 0 and 0.6 at pulse 1, with pulse 0.25, give 0.2 * 0.75 +
    // 0.6 * 0.25 = 0.3.
    fullscreen(out, screenPipe::over, texture::pulseLo, 1);
    fullscreen(out, screenPipe::over, texture::pulseHi, std::clamp(pulse, 0.0f, 1.0f));
  }
  end(out);
}

}  // namespace

// Draws no shapes, so pulseLo and pulseHi must already hold the current frame from a whole plan or
// a patch.
void planBreath(const std::vector<cutRect>& rects, float pulse, std::vector<step>& out) {
  out.clear();
  blendPulses(rects, pulse, out);
  copyScene(out);
}

void planOverlayPatch(const breathPatch& p, const std::vector<cutRect>& breaths, float pulse, std::vector<step>& out) {
  out.clear();
  const uint32_t n = uint32_t(p.shapes.size());
  // The patch holds overlay instances only; under supplies what lies beneath them. The same
  // texture goes into all three targets, which suits rectangles that no pulsing lower shape
  // reaches. Without rectangles no pass is opened.
  for (size_t t = 0; t < std::size(kWholeTargets) && !p.rects.empty(); t++) {
    const uint32_t shift = uint32_t(t) * n;
    begin(out, kWholeTargets[t], loadOp::keep);
    uint32_t from = 0;
    for (size_t k = 0; k < p.rects.size(); k++) {
      scissor(out, p.rects[k]);
      fullscreen(out, screenPipe::over, texture::under, 1);
      batches(out, kPatchLayer, from, p.ends[k], shift);
      from = p.ends[k];
    }
    end(out);
  }
  if (!breaths.empty()) blendPulses(breaths, pulse, out);
  copyScene(out);
}

// The background must be opaque because blendPulses covers the old pixels with pulseLo instead of
// clearing them.
bool breathes(const frame& f, const planInput& in) { return !f.pulsed.empty() && in.background.A >= 1; }

namespace {

// The scene's passes into target, the last one left open for the overlay.
void scenePasses(std::vector<step>& out, const frame& f, const planInput& in, texture target, uint32_t shift,
                 bool farKept, bool underGlow = false) {
  const auto& base = f.layers[draw::LayerBase];
  const size_t split = std::min(size_t(f.farAt), base.size());
  const bool blurFar = farBlurred(f, in);
  const bool glow = glows(f, in);

  // The blur has passes of its own, so it must run before the target's pass opens. With farKept
  // the far texture is taken as it stands.
  if (blurFar && !farKept)
    blurLayer(out, f, draw::LayerFar, farRadius(in.depth, in.scale), in, texture::far, shift);
  begin(out, target, loadOp::clear, in.background);
  batches(out, draw::LayerBase, 0, split, shift);
  if (blurFar) {
    fullscreen(out, screenPipe::over, texture::far, 1);
  } else {
    batches(out, draw::LayerFar, 0, f.layers[draw::LayerFar].size(), shift);
  }
  batches(out, draw::LayerBase, split, base.size(), shift);
  // Stops with the pass still open, before any emissive shape, so that the glow can be added
  // separately.
  if (underGlow) return;
  if (glow) {
    // The glow needs other targets, so the pass is closed, and reopened with keep so that the
    // layers already drawn survive. The halo is added first, and the sharp shapes then go over it.
    end(out);
    blurLayer(out, f, draw::LayerEmissive, bloomRadius(in.scale), in, texture::glowB, shift);
    begin(out, target, loadOp::keep);
    fullscreen(out, screenPipe::add, texture::glowB, in.bloomGain);
    fullscreen(out, screenPipe::over, texture::sharp, 1);
  } else {
    batches(out, draw::LayerEmissive, 0, f.layers[draw::LayerEmissive].size(), shift);
  }
}

}  // namespace

float breathReach(const frame& f, const planInput& in) {
  // Nine taps four steps either side, at half size (a texel more each way).
  float r = 0;
  if (farBlurred(f, in)) r = std::max(r, farRadius(in.depth, in.scale));
  if (glows(f, in)) r = std::max(r, bloomRadius(in.scale));
  // A blur radius of 6 gives 4 * 6 + 4 = 28 pixels. The larger radius is enough because a shape
  // lies in one layer and is blurred once. Without a blur the answer is 0, and pulseRects then
  // respects the clips.
  return r > 0 ? 4 * r + 4 : 0;
}

void planFrame(const frame& f, const planInput& in, std::vector<step>& out) {
  out.clear();
  if (in.scene == sceneUse::whole && sceneEffects(f, in)) {
    // Through the effects, at the frame's pulse, at 1 and at 0: the far
    // layer of each is blurred anew.
    // The first is kept without its overlay too, so that an overlay that
    // changes is drawn again over it.
    const uint32_t n = uint32_t(f.shapes.size());
    // With 40 shapes the rounds read the storage at 0, 40 and 80. They share the blur textures, so
    // farKept is false each time: the far layer left by one round is at another pulse.
    for (size_t t = 0; t < std::size(kWholeTargets); t++) {
      if (t == 0) {
        scenePasses(out, f, in, texture::under, 0, false);
        end(out);
        // The full-screen draw of under replaces the contents, so there is nothing to load or
        // clear.
        begin(out, kWholeTargets[t], loadOp::dontCare);
        fullscreen(out, screenPipe::over, texture::under, 1);
      } else {
        scenePasses(out, f, in, kWholeTargets[t], uint32_t(t) * n, false);
      }
      batches(out, draw::LayerOverlay, 0, f.layers[draw::LayerOverlay].size(), uint32_t(t) * n);
      end(out);
    }
    copyScene(out);
    return;
  }
  if (in.scene == sceneUse::whole) {
    for (size_t t = 0; t < std::size(kWholeTargets); t++) {
      // Without effects a target needs a single pass, and under is not written.
      begin(out, kWholeTargets[t], loadOp::clear, in.background);
      allLayers(out, f, uint32_t(t * f.shapes.size()));
      end(out);
    }
    copyScene(out);
    return;
  }
  if (in.scene == sceneUse::fillUnder || in.scene == sceneUse::glowOver) {
    // fillUnder first redraws the scene without its emissive layer, while glowOver trusts the one
    // already kept. From there both blur the glow anew and put it together in the window, so the
    // scene texture stays free of it.
    if (in.scene == sceneUse::fillUnder) {
      scenePasses(out, f, in, texture::scene, 0, in.farKept, true);
      end(out);
    }
    blurLayer(out, f, draw::LayerEmissive, bloomRadius(in.scale), in, texture::glowB, 0);
    begin(out, texture::swapchain, loadOp::dontCare);
    fullscreen(out, screenPipe::over, texture::scene, 1);
    fullscreen(out, screenPipe::add, texture::glowB, in.bloomGain);
    fullscreen(out, screenPipe::over, texture::sharp, 1);
    batches(out, draw::LayerOverlay, 0, f.layers[draw::LayerOverlay].size());
    end(out);
    return;
  }
  // direct draws straight into the window and leaves the pass open for the overlay; fill draws
  // into the scene texture, which is then shown; reuse skips the drawing and shows the kept
  // texture.
  if (in.scene != sceneUse::reuse)
    scenePasses(out, f, in, in.scene == sceneUse::fill ? texture::scene : texture::swapchain, 0, in.farKept);
  if (in.scene != sceneUse::direct) {
    // The kept scene is opaque and covers the target: nothing to clear.
    if (in.scene == sceneUse::fill) end(out);
    begin(out, texture::swapchain, loadOp::dontCare);
    fullscreen(out, screenPipe::over, texture::scene, 1);
  }
  // The overlay lands in whichever window pass is open by now, so it is not part of the kept
  // scene.
  batches(out, draw::LayerOverlay, 0, f.layers[draw::LayerOverlay].size());
  end(out);
}

bool farBlurred(const frame& f, const planInput& in) {
  return !f.layers[draw::LayerFar].empty() && in.depth > 0 && !in.low;
}

bool sceneEffects(const frame& f, const planInput& in) { return farBlurred(f, in) || glows(f, in); }

bool needsGlow(const std::vector<step>& plan) {
  for (const step& s : plan) {
    // Looks at targets and sources alike, so a plan that only reads a kept far texture counts too.
    if ((s.what == step::begin || s.what == step::fullscreen) &&
        (s.tex == texture::sharp || s.tex == texture::glowA || s.tex == texture::glowB || s.tex == texture::far))
      return true;
  }
  return false;
}

bool needsScene(const std::vector<step>& plan) {
  for (const step& s : plan) {
    // A copy counts here as well, because copyScene reads the scene outside a pass.
    if ((s.what == step::begin || s.what == step::fullscreen || s.what == step::copy) && s.tex == texture::scene)
      return true;
  }
  return false;
}

namespace {

template <typename T>
void put(std::vector<uint8_t>& out, const T& v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

void putBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  // An empty array may have a null pointer, which memcpy does not accept even for zero bytes.
  if (n == 0) return;
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}

// The layer's batches with their instances (not their places in the
// instance arrays).
void putLayer(std::vector<uint8_t>& out, const frame& f, draw::Layer l) {
  // The count comes first to mark where a layer ends, so a batch that moves from one layer to the
  // next changes the key.
  put(out, uint64_t(f.layers[l].size()));
  for (const batch& b : f.layers[l]) {
    put(out, b.kind);
    put(out, b.page);
    put(out, b.count);
    if (b.kind == batchGlyphs) {
      // The sum is made in size_t so that it cannot wrap at 32 bits. A batch that runs past the
      // array adds only its kind, page and count.
      if (size_t(b.first) + b.count <= f.glyphs.size())
        putBytes(out, f.glyphs.data() + b.first, size_t(b.count) * sizeof(glyphInst));
    } else if (size_t(b.first) + b.count <= f.shapes.size()) {
      putBytes(out, f.shapes.data() + b.first, size_t(b.count) * sizeof(shapeInst));
    }
  }
}

}  // namespace

namespace {

// What every key starts with: the target, the blur's inputs and the atlas.
void putTarget(std::vector<uint8_t>& out, const planInput& in, const void* atlas, uint64_t atlasUploads) {
  // Clears out, so it has to be called before anything else is put. The upload count is there
  // because an atlas can change its contents and keep its address.
  out.clear();
  put(out, in.width);
  put(out, in.height);
  put(out, in.scale);
  put(out, in.depth);
  put(out, uint8_t(in.low));
  put(out, reinterpret_cast<uintptr_t>(atlas));
  put(out, atlasUploads);
}

}  // namespace

void sceneKey(const frame& f, const planInput& in, const void* atlas, uint64_t atlasUploads,
              std::vector<uint8_t>& out) {
  // The overlay is left out, because it is drawn over the kept scene and not into it.
  putTarget(out, in, atlas, atlasUploads);
  put(out, in.bloomGain);
  put(out, in.background);
  put(out, f.farAt);
  for (draw::Layer l : {draw::LayerBase, draw::LayerFar, draw::LayerEmissive}) putLayer(out, f, l);
}

void underGlowKey(const frame& f, const planInput& in, const void* atlas, uint64_t atlasUploads,
                  std::vector<uint8_t>& out) {
  // Leaves out the emissive layer and bloomGain: a frame in which only the glow changes keeps this
  // key, matching a scene filled by fillUnder.
  putTarget(out, in, atlas, atlasUploads);
  put(out, in.background);
  put(out, f.farAt);
  for (draw::Layer l : {draw::LayerBase, draw::LayerFar}) putLayer(out, f, l);
}

void farKey(const frame& f, const planInput& in, const void* atlas, uint64_t atlasUploads,
            std::vector<uint8_t>& out) {
  // Background, farAt and the other layers do not enter the blurred far texture, so they are not
  // written.
  putTarget(out, in, atlas, atlasUploads);
  putLayer(out, f, draw::LayerFar);
}

uint32_t storageSize(uint64_t need, uint32_t current) {
  if (current > 0 && need <= current) return current;
  // Grows at least twofold to make repeated growth rare: 70000 needed with 65536 at hand gives
  // 131072, and a first call for 100 gives 65536. The sum is 64-bit so that doubling cannot wrap,
  // and the result stops at UINT32_MAX.
  uint64_t size = std::max<uint64_t>({need, 65536, uint64_t(current) * 2});
  return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

}  // namespace vantrel::sdlgpu
