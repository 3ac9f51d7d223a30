#pragma once
// The frame load that the frame benchmark measures and the allocation test
// checks: 10,000 shapes and 20,000 one-glyph text commands spread over the
// four layers, with 200 clips and 100 transforms, drawn through a fake text
// source that knows 500 runs or through the text system. Header only; main thread.
#include <cstdint>

#include "internal/draw/list.h"
#include "internal/text/fake_source.h"
#include "internal/text/text.h"

namespace vantrel::sdlgpu::load {

inline constexpr int kRuns = 500;
inline constexpr int kShapes = 10'000;
inline constexpr int kTexts = 20'000;
inline constexpr uint32_t kWidth = 1600, kHeight = 1000;

// Runs 1..kRuns, one glyph each, over 100 glyph ids of two faces, at 13 or
// 20 logical units.
inline void Runs(text::FakeSource& src) {
  for (int i = 1; i <= kRuns; i++) {
    text::Run r;
    r.Glyphs.push_back({text::FaceID(i % 2 ? 0 : 3), uint16_t(36 + i % 100), 0.5f, 0});
    r.Advance = 7;
    r.Size = i % 3 ? 13 : 20;
    src.SetRun(draw::RunID(i), std::move(r));
  }
}

// The same runs shaped by a fresh text system, which hands out ids 1 to 500
// to its first 500 runs: one character each, over both families, three
// weights and the sizes 13 and 20. False when the ids came out otherwise.
inline bool SystemRuns(text::System& sys) {
  for (int i = 1; i <= kRuns; i++) {
    const int style = (i - 1) / 42;  // 12 styles of 42 characters
    text::Style st{style % 2 ? "JetBrains Mono" : "Inter", theme::Weight((style / 2) % 3), style < 6 ? 13.0f : 20.0f};
    const char c = char('A' + (i - 1) % 42);
    if (sys.Shape(std::string_view(&c, 1), st) != draw::RunID(i)) return false;
  }
  return true;
}

// Appends the frame's commands to a list that was just Reset. Positions and
// choices step by counters, so the time goes to the appends.
inline void Fill(draw::List& l) {
  static constexpr draw::Layer order[] = {draw::LayerBase, draw::LayerFar, draw::LayerBase,
                                          draw::LayerEmissive, draw::LayerOverlay};
  static constexpr draw::Color colours[] = {
      {0.9f, 0.5f, 0.1f, 1}, {0.2f, 0.6f, 0.9f, 1}, {0.3f, 0.8f, 0.4f, 0.8f}, {1, 1, 1, 1}};
  l.SetDepth(0.5f);
  const int total = kShapes + kTexts;
  const int perLayer = total / 10;  // ten layer switches
  int layerAt = 0, layerIdx = 0, clipAt = 0, xformAt = 0, transforms = 0, pick = 0, shape = 0;
  int run = 1, colour = 0;
  float x = 0, y = 0;
  for (int i = 0; i < total; i++) {
    if (layerAt == 0) {
      l.SetLayer(order[layerIdx]);
      layerIdx = layerIdx == 4 ? 0 : layerIdx + 1;
    }
    if (clipAt == 0) l.PushClip({x, y * 0.5f, 600, 400});
    if (xformAt == 0) {
      float s = transforms++ % 2 ? 1.5f : 1.0f;
      l.PushTransform({s, 0, 0, s, y * 0.1f, x * 0.05f});
    }
    const draw::Color& c = colours[colour];
    if (pick == 0) {
      switch (shape) {
        case 0: l.FillRect({x, y, 40, 16}, c, 4); break;
        case 1: l.StrokeRect({x, y, 40, 16}, c, 4, 1); break;
        default: l.Line({x, y}, {x + 30, y + 10}, c, 1.5f); break;
      }
      shape = shape == 3 ? 0 : shape + 1;
    } else {
      l.Text(draw::RunID(run), {x, y + 12}, c);
      run = run == kRuns ? 1 : run + 1;
    }
    pick = pick == 2 ? 0 : pick + 1;
    colour = (colour + 1) & 3;
    x += 37;
    if (x >= 1500) x -= 1500;
    y += 53;
    if (y >= 950) y -= 950;
    if (++xformAt == 300) {
      xformAt = 0;
      l.PopTransform();
    }
    if (++clipAt == 150) {
      clipAt = 0;
      l.PopClip();
    }
    if (++layerAt == perLayer) layerAt = 0;
  }
}

}  // namespace vantrel::sdlgpu::load
