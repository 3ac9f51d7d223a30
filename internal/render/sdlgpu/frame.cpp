#include "internal/render/sdlgpu/frame.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "internal/text/source.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::sdlgpu {

namespace {

// round(v × 256) / 256 with std::round's halves away from zero and its
// sign (−0.3 gives −0), inline and without a branch on the fraction, whose
// side is as good as random. v × 256 carries 24 bits, so |x| + 0.5 is exact
// below 2^52 and its floor is its whole part; from there on (and for
// infinities and NaN) x is whole already. Checked against std::round for
// every float.
float snap256(float v) {
  const double x = static_cast<double>(v) * 256.0;
  const double y = std::fabs(x) + 0.5;
  if (!(y < 0x1p52)) return static_cast<float>(x / 256.0);
  return static_cast<float>(std::copysign(static_cast<double>(static_cast<int64_t>(y)), x) / 256.0);
}

#if defined(__SSE2__)
// The transform in force in registers: A, B, A, B, then C, D, C, D, then
// E, F, E, F.
struct lanes {
  __m128 ab, cd, ef;
  explicit lanes(const float* t) : ab(_mm_load_ps(t)), cd(_mm_load_ps(t + 4)), ef(_mm_load_ps(t + 8)) {}
};
// The transform of two points (x0, y0, x1, y1) as (x0', y0', x1', y1'),
// with the scalar Apply's operations in its order, so bit for bit the same.
inline __m128 apply2(const lanes& t, __m128 p) {
  const __m128 xs = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 ys = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 1, 1));
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(t.ab, xs), _mm_mul_ps(t.cd, ys)), t.ef);
}

// snap256 of two values as doubles; false when one leaves the 32-bit
// range after the scaling (or is not finite), for the scalar path to take.
inline bool snap2(__m128d v, __m128& out, bool high) {
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d x = _mm_mul_pd(v, _mm_set1_pd(256.0));
  const __m128d y = _mm_add_pd(_mm_andnot_pd(sign, x), _mm_set1_pd(0.5));
  if (_mm_movemask_pd(_mm_cmplt_pd(y, _mm_set1_pd(0x1p31))) != 3) return false;
  const __m128d whole = _mm_or_pd(_mm_cvtepi32_pd(_mm_cvttpd_epi32(y)), _mm_and_pd(sign, x));
  const __m128 f = _mm_cvtpd_ps(_mm_mul_pd(whole, _mm_set1_pd(1.0 / 256.0)));
  out = high ? _mm_movelh_ps(out, f) : f;
  return true;
}

// The box of a rect (x, y, w, h) under t, snapped: min x, y, max x, y.
inline __m128 snappedBox(const lanes& t, __m128 r) {
  const __m128 far = _mm_add_ps(r, _mm_movehl_ps(r, r));       // x + w, y + h
  const __m128 p = apply2(t, _mm_movelh_ps(r, far));            // a, b
  const __m128 q = _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 0, 3, 2));  // b, a
  // std::min(a, b) is b < a ? b : a, as minps(b, a); std::max likewise.
  const __m128 box = _mm_movelh_ps(_mm_min_ps(q, p), _mm_max_ps(q, p));
  __m128 out = _mm_setzero_ps();
  if (snap2(_mm_cvtps_pd(box), out, false) && snap2(_mm_cvtps_pd(_mm_movehl_ps(box, box)), out, true)) return out;
  alignas(16) float v[4];
  _mm_store_ps(v, box);
  return _mm_setr_ps(snap256(v[0]), snap256(v[1]), snap256(v[2]), snap256(v[3]));
}
#endif

// A command's kind, layer and pulsed bytes: kind | layer << 8 | pulsed << 16.
inline uint32_t head(const draw::Command& c) {
  uint32_t w;
  std::memcpy(&w, &c, sizeof w);
  return w & 0xffffffu;
}
static_assert(offsetof(draw::Command, Kind) == 0 && offsetof(draw::Command, Layer) == 1 &&
              offsetof(draw::Command, Pulsed) == 2);
static_assert(offsetof(draw::Command, P1) == offsetof(draw::Command, P0) + 8 &&
              offsetof(draw::Command, Width) == offsetof(draw::Command, Radius) + 4);

// Whether h is a fill, outline or line, not pulsed, on the layer whose head
// bits are key (layer << 8).
inline bool sameRun(uint32_t h, uint32_t key) { return ((h - 1u) ^ key) < 3u; }

float linearScale(const draw::Affine& t) {
  double det = double(t.A) * t.D - double(t.B) * t.C;
  return static_cast<float>(std::sqrt(std::fabs(det)));
}

}  // namespace

base::Error frame::build(const draw::List& list, text::Source& text, uint32_t width,
                         uint32_t height, float scale) {
  base::Error invalid = list.Validate();
  used_ = 0;
  glyphs.clear();
  for (auto& l : layers) l.clear();
  if (invalid) {
    shapes.clear();
    return invalid;  // nothing of a bad list, nor of the frame before, is drawn
  }

  transforms.clear();
  transforms.push_back({scale, 0, 0, scale, 0, 0});
  inForce();
  clips.clear();
  clips.push_back({0, 0, float(width), float(height)});
  dropped = 0;
  farAt = 0;
  pulsed.clear();
  pulsedAlpha.clear();
  farSet_ = false;
  open_ = -1;

  // A command makes at most one shape: the instances are written over the
  // frame before's, and only room beyond those is cleared first.
  shapes.resize(list.Len());

  text.SetScale(scale);
  text.BeginFrame();
  const int pageSize = text.PageSize();

  const draw::Command* at = list.Commands().data();
  const draw::Command* const end = at + list.Len();
  while (at < end) {
    const draw::Command& c = *at;
    bool drawable = c.Layer < draw::LayerCount;  // a layer above 3 draws nothing
    switch (c.Kind) {
      case draw::KindFill:
      case draw::KindStroke:
      case draw::KindLine:
        if (!drawable) break;
        if (c.Kind == draw::KindLine) {
          addLine(c);
        } else {
          addBox(c, c.Kind == draw::KindFill ? shapeFill : shapeOutline);
        }
        if (c.Pulsed) [[unlikely]] {
          notePulsed();
        }
#if defined(__SSE2__)
        else if (at + 1 < end && sameRun(head(at[1]), uint32_t(c.Layer) << 8)) {
          // The plain shapes that follow on this layer take the run's loop.
          at = addShapes(at + 1, end);
          continue;
        }
#endif
        break;
      case draw::KindText:
        if (drawable) addText(c, text, pageSize);
        break;
      case draw::KindPushClip: pushClip(c.Rect); break;
      case draw::KindPopClip:
        if (clips.size() > 1) clips.pop_back();
        break;
      case draw::KindPushTransform: {
        // The list is valid, so the index is its own; a foreign one pushes
        // the transform in force again and keeps the stack balanced.
        draw::Affine t = list.Transform(c).value_or(draw::Affine::Identity());
        transforms.push_back(transforms.back().Mul(t));
        inForce();
        break;
      }
      case draw::KindPopTransform:
        if (transforms.size() > 1) {
          transforms.pop_back();
          inForce();
        }
        break;
      case draw::KindLayer:
        if (c.Layer == draw::LayerFar && !farSet_) {
          farAt = int(layers[draw::LayerBase].size());
          farSet_ = true;
          open_ = -1;
        }
        break;
      default: break;
    }
    at++;
  }
  if (!farSet_) {
    farAt = int(layers[draw::LayerBase].size());
    farSet_ = true;
  }
  shapes.resize(used_);
  setPulse(list.Pulse());
  return {};
}

void frame::notePulsed() {
  pulsed.push_back(uint32_t(used_ - 1));
  pulsedAlpha.push_back(shapes[used_ - 1].Colour[3]);
}

void frame::setPulse(float p) {
  pulse = p > 0 ? (p < 1 ? p : 1) : 0;
  for (size_t i = 0; i < pulsed.size(); i++) shapes[pulsed[i]].Colour[3] = pulsedAlpha[i] * pulse;
}

void frame::inForce() {
  const draw::Affine& t = transforms.back();
  scale_ = linearScale(t);
  const float lanes[12] = {t.A, t.B, t.A, t.B, t.C, t.D, t.C, t.D, t.E, t.F, t.E, t.F};
  std::copy(lanes, lanes + 12, lanes_);
}

void frame::pushClip(const draw::Rect& r) {
  const draw::Affine& t = transforms.back();
  draw::Point a = t.Apply({r.X, r.Y}), b = t.Apply({r.X + r.W, r.Y + r.H});
  const clipBox& top = clips.back();
  clips.push_back({std::max(snap256(std::min(a.X, b.X)), top[0]),
                   std::max(snap256(std::min(a.Y, b.Y)), top[1]),
                   std::min(snap256(std::max(a.X, b.X)), top[2]),
                   std::min(snap256(std::max(a.Y, b.Y)), top[3])});
}

// Instances are written in place: one built on the stack and copied in is
// read back in 16-byte pieces from the 4-byte stores that made it, which
// stalls.
[[gnu::always_inline]] inline void frame::addBox(const draw::Command& c, float code) {
  const float s = scale_;
#if defined(__SSE2__)
  const __m128 box = snappedBox(lanes(lanes_), _mm_loadu_ps(&c.Rect.X));
  const __m128 clip = _mm_loadu_ps(clips.back().data());
  shapeInst& in = newShape(c.Layer);
  _mm_storeu_ps(in.A, box);
  _mm_storeu_ps(in.Params, _mm_setr_ps(c.Radius * s, c.Width * s, code, 0));
  _mm_storeu_ps(in.Colour, _mm_loadu_ps(&c.Color.R));
  _mm_storeu_ps(in.Clip, clip);
#else
  const draw::Affine& t = transforms.back();
  const draw::Point a = t.Apply({c.Rect.X, c.Rect.Y});
  const draw::Point b = t.Apply({c.Rect.X + c.Rect.W, c.Rect.Y + c.Rect.H});
  const clipBox clip = clips.back();
  shapeInst& in = newShape(c.Layer);
  in.A[0] = snap256(std::min(a.X, b.X));
  in.A[1] = snap256(std::min(a.Y, b.Y));
  in.A[2] = snap256(std::max(a.X, b.X));
  in.A[3] = snap256(std::max(a.Y, b.Y));
  in.Params[0] = c.Radius * s;
  in.Params[1] = c.Width * s;
  in.Params[2] = code;
  in.Params[3] = 0;
  setColour(in, c.Color, clip);
#endif
}

[[gnu::always_inline]] inline void frame::addLine(const draw::Command& c) {
  const float w = c.Width * scale_;
#if defined(__SSE2__)
  const __m128 ends = apply2(lanes(lanes_), _mm_loadu_ps(&c.P0.X));  // P0 and P1 lie side by side
  const __m128 clip = _mm_loadu_ps(clips.back().data());
  shapeInst& in = newShape(c.Layer);
  _mm_storeu_ps(in.A, ends);
  _mm_storeu_ps(in.Params, _mm_setr_ps(0, w, shapeLine, 0));
  _mm_storeu_ps(in.Colour, _mm_loadu_ps(&c.Color.R));
  _mm_storeu_ps(in.Clip, clip);
#else
  const draw::Affine& t = transforms.back();
  const draw::Point a = t.Apply(c.P0), b = t.Apply(c.P1);
  const clipBox clip = clips.back();
  shapeInst& in = newShape(c.Layer);
  in.A[0] = a.X;
  in.A[1] = a.Y;
  in.A[2] = b.X;
  in.A[3] = b.Y;
  in.Params[0] = 0;
  in.Params[1] = w;
  in.Params[2] = shapeLine;
  in.Params[3] = 0;
  setColour(in, c.Color, clip);
#endif
}

// The run of shapes that continues the open batch of from's layer (the
// commands from `from` on that sameRun takes), bit for bit as addBox and
// addLine write them one by one, with the transform and clip held in
// registers and one batch update for the run: no per-command switch, layer,
// pulse or batch test. The shape code is Kind − 1. (Working out both a box
// and a line and keeping one, to drop the test of the kind as well, made
// frame building slower; so did taking a lone shape here, for the loop's
// set-up.) Returns the command past the run.
[[gnu::noinline]] const draw::Command* frame::addShapes(const draw::Command* from, const draw::Command* end) {
#if defined(__SSE2__)
  const draw::Layer l = from->Layer;
  const uint32_t key = uint32_t(l) << 8;
  const size_t first = used_;
  const lanes t(lanes_);
  const __m128 clip = _mm_loadu_ps(clips.back().data());
  const __m128 s = _mm_set1_ps(scale_);
  const __m128 lane0 = _mm_castsi128_ps(_mm_setr_epi32(-1, 0, 0, 0));
  shapeInst* out = shapes.data() + first;
  const draw::Command* at = from;
  do {
    const draw::Command& c = *at;
    // Radius and width lie side by side; a line's radius reads as 0 whatever the scale.
    const __m128 rw = _mm_mul_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&c.Radius))), s);
    const __m128 code = _mm_cvtsi32_ss(_mm_setzero_ps(), int(c.Kind) - 1);
    shapeInst& in = *out++;
    if (c.Kind == draw::KindLine) {
      _mm_storeu_ps(in.A, apply2(t, _mm_loadu_ps(&c.P0.X)));  // P0 and P1 lie side by side
      _mm_storeu_ps(in.Params, _mm_movelh_ps(_mm_andnot_ps(lane0, rw), code));
    } else {
      _mm_storeu_ps(in.A, snappedBox(t, _mm_loadu_ps(&c.Rect.X)));
      _mm_storeu_ps(in.Params, _mm_movelh_ps(rw, code));
    }
    _mm_storeu_ps(in.Colour, _mm_loadu_ps(&c.Color.R));
    _mm_storeu_ps(in.Clip, clip);
  } while (++at < end && sameRun(head(*at), key));
  const auto count = uint32_t(at - from);
  used_ = first + count;
  layers[l].back().count += count;  // the shape before opened it
  return at;
#else
  (void)end;
  return from;  // not called without SSE2
#endif
}

void frame::setColour(shapeInst& in, const draw::Color& col, const clipBox& clip) {
  in.Colour[0] = col.R;
  in.Colour[1] = col.G;
  in.Colour[2] = col.B;
  in.Colour[3] = col.A;
  in.Clip[0] = clip[0];
  in.Clip[1] = clip[1];
  in.Clip[2] = clip[2];
  in.Clip[3] = clip[3];
}

void frame::addText(const draw::Command& c, text::Source& text, int pageSize) {
  const text::Run* run = text.Run(c.Run);
  if (!run) return;  // the run is gone
  const draw::Affine& t = transforms.back();
  const float px = run->Size * scale_ / text.Scale();
  const float p = float(pageSize);
  const clipBox& clip = clips.back();
  if (clip[0] >= clip[2] || clip[1] >= clip[3]) return;  // nothing shows
  // A glyph's bitmap lies within two ems of its pen: glyphs whose pens are
  // farther than that from the clip are left out before the atlas is asked;
  // the shader clips the rest.
  const float reach = 2 * px * text.Scale() + 2;
  for (const text::Glyph& g : run->Glyphs) {
    draw::Point pen = t.Apply({c.P0.X + g.X, c.P0.Y + g.Y});
    if (pen.X < clip[0] - reach || pen.X > clip[2] + reach || pen.Y < clip[1] - reach || pen.Y > clip[3] + reach)
      continue;
    base::Result<text::Entry> got = text.Glyph(g, px);
    if (!got) {
      if (base::Is(got.error(), text::ErrAtlasFull)) dropped++;
      continue;
    }
    const text::Entry& e = *got;
    if (e.W == 0) continue;  // a blank glyph
    double px0 = std::round(double(pen.X)) + e.OffX;
    double py0 = std::round(double(pen.Y)) + e.OffY;
    glyphInst in{{float(px0), float(py0), float(px0 + e.W), float(py0 + e.H)},
                 {float(e.X) / p, float(e.Y) / p, float(e.X + e.W) / p, float(e.Y + e.H) / p},
                 {c.Color.R, c.Color.G, c.Color.B, c.Color.A},
                 {clip[0], clip[1], clip[2], clip[3]}};
    addGlyph(c.Layer, e.Page, in);
  }
}

[[gnu::always_inline]] inline shapeInst& frame::newShape(draw::Layer l) {
  const auto index = uint32_t(used_);
  shapeInst& s = shapes[used_++];
  if (l == open_) {
    layers[l].back().count++;
    return s;
  }
  extendOrStart(l, batchShapes, 0, index);
  open_ = l;
  return s;
}

void frame::addGlyph(draw::Layer l, int32_t page, const glyphInst& g) {
  auto index = uint32_t(glyphs.size());
  glyphs.push_back(g);
  open_ = -1;
  extendOrStart(l, batchGlyphs, page, index);
}

// Out of line: a shape seldom starts a batch, and the inline copies of its
// work would make every box and line save and restore registers.
[[gnu::noinline]] void frame::extendOrStart(draw::Layer l, uint8_t kind, int32_t page, uint32_t index) {
  std::vector<batch>& list = layers[l];
  if (!list.empty()) {
    batch& last = list.back();
    bool splitOk = l != draw::LayerBase || !farSet_ || size_t(farAt) < list.size();
    if (last.kind == kind && last.page == page && last.first + last.count == index && splitOk) {
      last.count++;
      return;
    }
  }
  list.push_back({kind, page, index, 1});
}

}  // namespace vantrel::sdlgpu
