#include "internal/render/sdlgpu/frame.h"

#include <algorithm>
#include <cmath>

#include "internal/text/source.h"

namespace vantrel::sdlgpu {

namespace {

// std::round inline: halves away from zero, the sign kept (−0.3 gives −0).
// Only a value below 2^52 in size, hence one int64_t holds, is converted;
// NaN, infinities and larger values are whole already and pass through.
double roundAway(double x) {
  if (!(std::fabs(x) < 0x1p52)) return x;
  const double t = static_cast<double>(static_cast<int64_t>(x));  // towards zero
  const double f = x - t;                                         // exact
  // Without branches: the fraction's side is as good as random.
  return std::copysign(t + static_cast<double>(f >= 0.5) - static_cast<double>(f <= -0.5), x);
}

float snap256(float v) { return static_cast<float>(roundAway(static_cast<double>(v) * 256.0) / 256.0); }

float linearScale(const draw::Affine& t) {
  double det = double(t.A) * t.D - double(t.B) * t.C;
  return static_cast<float>(std::sqrt(std::fabs(det)));
}

}  // namespace

base::Error frame::build(const draw::List& list, text::Source& text, uint32_t width,
                         uint32_t height, float scale) {
  base::Error invalid = list.Validate();
  shapes.clear();
  glyphs.clear();
  for (auto& l : layers) l.clear();
  if (invalid) return invalid;  // nothing of a bad list, nor of the frame before, is drawn

  transforms.clear();
  transforms.push_back({scale, 0, 0, scale, 0, 0});
  scale_ = linearScale(transforms.back());
  clips.clear();
  clips.push_back({0, 0, float(width), float(height)});
  dropped = 0;
  farAt = 0;
  farSet_ = false;
  open_ = -1;

  text.SetScale(scale);
  text.BeginFrame();
  const int pageSize = text.PageSize();

  for (const draw::Command& c : list.Commands()) {
    bool drawable = c.Layer < draw::LayerCount;  // a layer above 3 draws nothing
    switch (c.Kind) {
      case draw::KindFill:
        if (drawable) addBox(c, shapeFill);
        break;
      case draw::KindStroke:
        if (drawable) addBox(c, shapeOutline);
        break;
      case draw::KindLine:
        if (drawable) addLine(c);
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
        scale_ = linearScale(transforms.back());
        break;
      }
      case draw::KindPopTransform:
        if (transforms.size() > 1) {
          transforms.pop_back();
          scale_ = linearScale(transforms.back());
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
  }
  if (!farSet_) {
    farAt = int(layers[draw::LayerBase].size());
    farSet_ = true;
  }
  return {};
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

void frame::addBox(const draw::Command& c, float code) {
  const draw::Affine& t = transforms.back();
  const float s = scale_;
  draw::Point a = t.Apply({c.Rect.X, c.Rect.Y});
  draw::Point b = t.Apply({c.Rect.X + c.Rect.W, c.Rect.Y + c.Rect.H});
  const clipBox& clip = clips.back();
  shapeInst in{{snap256(std::min(a.X, b.X)), snap256(std::min(a.Y, b.Y)),
                snap256(std::max(a.X, b.X)), snap256(std::max(a.Y, b.Y))},
               {c.Radius * s, c.Width * s, code, 0},
               {c.Color.R, c.Color.G, c.Color.B, c.Color.A},
               {clip[0], clip[1], clip[2], clip[3]}};
  addShape(c.Layer, in);
}

void frame::addLine(const draw::Command& c) {
  const draw::Affine& t = transforms.back();
  draw::Point a = t.Apply(c.P0), b = t.Apply(c.P1);
  const clipBox& clip = clips.back();
  shapeInst in{{a.X, a.Y, b.X, b.Y},
               {0, c.Width * scale_, shapeLine, 0},
               {c.Color.R, c.Color.G, c.Color.B, c.Color.A},
               {clip[0], clip[1], clip[2], clip[3]}};
  addShape(c.Layer, in);
}

void frame::addText(const draw::Command& c, text::Source& text, int pageSize) {
  const text::Run* run = text.Run(c.Run);
  if (!run) return;  // the run is gone
  const draw::Affine& t = transforms.back();
  const float px = run->Size * scale_ / text.Scale();
  const float p = float(pageSize);
  const clipBox& clip = clips.back();
  for (const text::Glyph& g : run->Glyphs) {
    base::Result<text::Entry> got = text.Glyph(g, px);
    if (!got) {
      if (base::Is(got.error(), text::ErrAtlasFull)) dropped++;
      continue;
    }
    const text::Entry& e = *got;
    if (e.W == 0) continue;  // a blank glyph
    draw::Point pen = t.Apply({c.P0.X + g.X, c.P0.Y + g.Y});
    double px0 = std::round(double(pen.X)) + e.OffX;
    double py0 = std::round(double(pen.Y)) + e.OffY;
    glyphInst in{{float(px0), float(py0), float(px0 + e.W), float(py0 + e.H)},
                 {float(e.X) / p, float(e.Y) / p, float(e.X + e.W) / p, float(e.Y + e.H) / p},
                 {c.Color.R, c.Color.G, c.Color.B, c.Color.A},
                 {clip[0], clip[1], clip[2], clip[3]}};
    addGlyph(c.Layer, e.Page, in);
  }
}

void frame::addShape(draw::Layer l, const shapeInst& s) {
  auto index = uint32_t(shapes.size());
  shapes.push_back(s);
  if (l == open_) {
    layers[l].back().count++;
    return;
  }
  extendOrStart(l, batchShapes, 0, index);
  open_ = l;
}

void frame::addGlyph(draw::Layer l, int32_t page, const glyphInst& g) {
  auto index = uint32_t(glyphs.size());
  glyphs.push_back(g);
  open_ = -1;
  extendOrStart(l, batchGlyphs, page, index);
}

void frame::extendOrStart(draw::Layer l, uint8_t kind, int32_t page, uint32_t index) {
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
