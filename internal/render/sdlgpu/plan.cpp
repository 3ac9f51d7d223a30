#include "internal/render/sdlgpu/plan.h"

#include <algorithm>
#include <cstring>

#include "internal/render/sdlgpu/frame.h"

namespace vantrel::sdlgpu {

namespace {

void begin(std::vector<step>& out, texture t, loadOp load, draw::Color clear = {}) {
  step s;
  s.what = step::begin;
  s.tex = t;
  s.load = load;
  s.clear = clear;
  out.push_back(s);
}

void end(std::vector<step>& out) { out.push_back(step{}); }

void batches(std::vector<step>& out, uint8_t layer, size_t from, size_t to) {
  if (from >= to) return;
  step s;
  s.what = step::batches;
  s.layer = layer;
  s.from = uint32_t(from);
  s.to = uint32_t(to);
  out.push_back(s);
}

void fullscreen(std::vector<step>& out, screenPipe p, texture t, float u0, float u1 = 0) {
  step s;
  s.what = step::fullscreen;
  s.pipe = p;
  s.tex = t;
  s.u0 = u0;
  s.u1 = u1;
  out.push_back(s);
}

bool farBlurred(const frame& f, const planInput& in) {
  return !f.layers[draw::LayerFar].empty() && in.depth > 0 && !in.low;
}

bool glows(const frame& f, const planInput& in) {
  return !f.layers[draw::LayerEmissive].empty() && in.bloomGain > 0 && !in.low;
}

// The layer drawn sharp into `sharp`, then blurred at half size through
// glowA into glowB with taps r apart (in full-size pixels).
void blurLayer(std::vector<step>& out, const frame& f, uint8_t layer, float r, const planInput& in) {
  begin(out, texture::sharp, loadOp::clear, {0, 0, 0, 0});
  batches(out, layer, 0, f.layers[layer].size());
  end(out);
  begin(out, texture::glowA, loadOp::dontCare);
  fullscreen(out, screenPipe::blur, texture::sharp, r / float(in.width), 0);
  end(out);
  begin(out, texture::glowB, loadOp::dontCare);
  fullscreen(out, screenPipe::blur, texture::glowA, 0, r / float(in.height));
  end(out);
}

}  // namespace

void planFrame(const frame& f, const planInput& in, std::vector<step>& out) {
  out.clear();
  if (in.scene != sceneUse::reuse) {
    const texture target = in.scene == sceneUse::fill ? texture::scene : texture::swapchain;
    const auto& base = f.layers[draw::LayerBase];
    const size_t split = std::min(size_t(f.farAt), base.size());
    const bool blurFar = farBlurred(f, in);
    const bool glow = glows(f, in);

    if (blurFar) blurLayer(out, f, draw::LayerFar, farRadius(in.depth, in.scale), in);
    begin(out, target, loadOp::clear, in.background);
    batches(out, draw::LayerBase, 0, split);
    if (blurFar) {
      fullscreen(out, screenPipe::over, texture::glowB, 1);
    } else {
      batches(out, draw::LayerFar, 0, f.layers[draw::LayerFar].size());
    }
    batches(out, draw::LayerBase, split, base.size());
    if (glow) {
      end(out);
      blurLayer(out, f, draw::LayerEmissive, bloomRadius(in.scale), in);
      begin(out, target, loadOp::keep);
      fullscreen(out, screenPipe::add, texture::glowB, in.bloomGain);
      fullscreen(out, screenPipe::over, texture::sharp, 1);
    } else {
      batches(out, draw::LayerEmissive, 0, f.layers[draw::LayerEmissive].size());
    }
  }
  if (in.scene != sceneUse::direct) {
    // The kept scene is opaque and covers the target: nothing to clear.
    if (in.scene == sceneUse::fill) end(out);
    begin(out, texture::swapchain, loadOp::dontCare);
    fullscreen(out, screenPipe::over, texture::scene, 1);
  }
  batches(out, draw::LayerOverlay, 0, f.layers[draw::LayerOverlay].size());
  end(out);
}

bool sceneEffects(const frame& f, const planInput& in) { return farBlurred(f, in) || glows(f, in); }

bool needsGlow(const std::vector<step>& plan) {
  for (const step& s : plan) {
    if (s.what == step::begin && s.tex != texture::swapchain && s.tex != texture::scene) return true;
  }
  return false;
}

bool needsScene(const std::vector<step>& plan) {
  for (const step& s : plan) {
    if ((s.what == step::begin || s.what == step::fullscreen) && s.tex == texture::scene) return true;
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
  if (n == 0) return;
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}

}  // namespace

void sceneKey(const frame& f, const planInput& in, const void* atlas, uint64_t atlasUploads,
              std::vector<uint8_t>& out) {
  out.clear();
  put(out, in.width);
  put(out, in.height);
  put(out, in.scale);
  put(out, in.depth);
  put(out, in.bloomGain);
  put(out, uint8_t(in.low));
  put(out, in.background);
  put(out, f.farAt);
  put(out, reinterpret_cast<uintptr_t>(atlas));
  put(out, atlasUploads);
  for (draw::Layer l : {draw::LayerBase, draw::LayerFar, draw::LayerEmissive}) {
    put(out, uint64_t(f.layers[l].size()));
    for (const batch& b : f.layers[l]) {
      put(out, b.kind);
      put(out, b.page);
      put(out, b.count);
      if (b.kind == batchGlyphs) {
        if (size_t(b.first) + b.count <= f.glyphs.size())
          putBytes(out, f.glyphs.data() + b.first, size_t(b.count) * sizeof(glyphInst));
      } else if (size_t(b.first) + b.count <= f.shapes.size()) {
        putBytes(out, f.shapes.data() + b.first, size_t(b.count) * sizeof(shapeInst));
      }
    }
  }
}

uint32_t storageSize(uint64_t need, uint32_t current) {
  if (current > 0 && need <= current) return current;
  uint64_t size = std::max<uint64_t>({need, 65536, uint64_t(current) * 2});
  return size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
}

}  // namespace vantrel::sdlgpu
