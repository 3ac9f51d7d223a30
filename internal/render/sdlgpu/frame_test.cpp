/*
 * Checks the frame builder from the outside: each test records a draw list, builds it against a
 * fake text source, and compares the instances, batches and counters that come out with values
 * worked out by hand or by a second calculation. Built ties a frame to its own source, so tests
 * that build twice also see what one build leaves for the next. Instances are mostly compared as
 * the raw floats the shaders would read. The longest test mirrors the list's clip and transform
 * stacks itself to predict a large pseudo-random list, and the last one counts allocations once
 * everything is warm.
 */
#include "internal/render/sdlgpu/frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/testing/alloc_counter.h"
#include "internal/render/sdlgpu/frame_load.h"
#include "internal/text/fake_source.h"

namespace vantrel::sdlgpu {
namespace {

using draw::Affine;
using draw::Color;
using draw::List;

constexpr Color kRed{1, 0, 0, 1};

// Each 32-bit word of a record, read back as a little-endian float.
template <typename Inst>
std::vector<float> words(const std::vector<Inst>& v, size_t i) {
  std::vector<float> out;
  // The stride of 64 is the record size that frame.h asserts for both instance types. Nothing
  // checks i, so it must be below v.size().
  const auto* bytes = reinterpret_cast<const unsigned char*>(v.data()) + i * 64;
  for (int w = 0; w < 16; w++) {
    const unsigned char* b = bytes + 4 * w;
    // Putting the word together from bytes reads it as little-endian whatever the byte order of
    // the host, so the test pins the layout itself and not just the struct's fields.
    uint32_t u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    out.push_back(std::bit_cast<float>(u));
  }
  return out;
}

// The frame and the source outlive a build call, so a second build shows what is cleared and what
// is kept. The default target of 800 x 600 at scale 1 is where the clip 0, 0, 800, 600 in many
// expectations comes from.
struct Built {
  frame f;
  text::FakeSource src;
  base::Error build(const List& l, float scale = 1, uint32_t w = 800, uint32_t h = 600) {
    return f.build(l, src, w, h, scale);
  }
  std::vector<uint8_t> kinds(draw::Layer layer) const {
    std::vector<uint8_t> out;
    for (const batch& b : f.layers[layer]) out.push_back(b.kind);
    return out;
  }
};

// The glyph belongs to face 0 and has id 40 unless told otherwise, which is why tests that care
// about its atlas entry set the one for (0, 40). x and y are its offset inside the run, in logical
// units, added to the text position before scaling.
text::Run oneGlyphRun(float x, float y, float size, uint16_t gid = 40) {
  text::Run r;
  r.Glyphs.push_back({0, gid, x, y});
  r.Size = size;
  return r;
}

TEST(Frame, EmptyListBuildsNothingAndStartsTheTextFrame) {
  Built b;
  List l;
  ASSERT_TRUE(b.build(l, 2).ok());
  EXPECT_TRUE(b.f.shapes.empty());
  EXPECT_TRUE(b.f.glyphs.empty());
  for (const auto& layer : b.f.layers) EXPECT_TRUE(layer.empty());
  EXPECT_EQ(b.f.farAt, 0);
  EXPECT_EQ(b.f.dropped, 0);
  // Even with nothing to draw, the source must be told the display scale and have one frame begun.
  EXPECT_EQ(b.src.Scale(), 2.f);
  EXPECT_EQ(b.src.Frames(), 1);
}

TEST(Frame, InvalidListReturnsItsErrorAndLeavesNothingFromTheFrameBefore) {
  Built b;
  List l;
  l.FillRect({0, 0, 10, 10}, kRed, 0);
  ASSERT_TRUE(b.build(l).ok());
  ASSERT_EQ(b.f.shapes.size(), 1u);
  // This clip is never popped, so the list ends with one clip open. The fill recorded earlier is
  // still in the list, so empty shapes afterwards mean that nothing at all was built and that the
  // last frame's shape was cleared.
  l.PushClip({0, 0, 1, 1});
  EXPECT_EQ(b.build(l).Text(), "draw: unbalanced stacks at end of list (clip 1, transform 0)");
  EXPECT_TRUE(b.f.shapes.empty());
  EXPECT_TRUE(b.f.layers[draw::LayerBase].empty());
}

TEST(Frame, RecordsHoldTheShaderLayoutWordForWord) {
  Built b;
  b.src.SetPageSize(512);
  // Page 2, placed at (64, 128), 10 x 12 pixels, drawn at the offset (-1, -11) from the pen. Every
  // value differs, so a swapped field shows up in the record.
  b.src.SetEntry(0, 40, {2, 64, 128, 10, 12, -1, -11});
  b.src.SetRun(9, oneGlyphRun(3, 0, 14));
  List l;
  l.PushClip({5, 5, 200, 100});
  l.FillRect({10, 20, 30, 40}, {0.25f, 0.5f, 0.75f, 1}, 3);
  l.StrokeRect({1, 2, 3, 4}, {1, 0, 0, 0.5f}, 1, 2);
  l.Line({0, 0}, {10, 5}, {0, 1, 0, 1}, 1.5f);
  l.Text(9, {20, 30}, {0, 0, 1, 1});
  l.PopClip();
  ASSERT_TRUE(b.build(l, 2).ok());
  ASSERT_EQ(b.f.shapes.size(), 3u);
  ASSERT_EQ(b.f.glyphs.size(), 1u);
  // The clip of 5..205 by 5..105 in logical units, doubled by the display scale. All four records
  // must end with it.
  const std::vector<float> clip = {10, 10, 410, 210};
  auto with = [&](std::vector<float> head) {
    head.insert(head.end(), clip.begin(), clip.end());
    return head;
  };
  // Corners 10, 20 and 10 + 30, 20 + 40 doubled give 20, 40, 80, 120, and the radius 3 becomes 6.
  // A fill has width 0 and code 0.
  EXPECT_EQ(words(b.f.shapes, 0), with({20, 40, 80, 120, 6, 0, 0, 0, 0.25f, 0.5f, 0.75f, 1}));
  EXPECT_EQ(words(b.f.shapes, 1), with({2, 4, 8, 12, 2, 4, 1, 0, 1, 0, 0, 0.5f}));
  // A line has no radius, so its first parameter is 0; its width 1.5 doubles to 3, and code 2
  // marks it as a line.
  EXPECT_EQ(words(b.f.shapes, 2), with({0, 0, 20, 10, 0, 3, 2, 0, 0, 1, 0, 1}));
  // Pen (20 + 3, 30) * 2 = (46, 60); quad from the offset (-1, -11), 10 x 12.
  EXPECT_EQ(words(b.f.glyphs, 0), with({45, 49, 55, 61, 64.f / 512, 128.f / 512, 74.f / 512,
                                        140.f / 512, 0, 0, 1, 1}));
  // The page travels in the batch, not in the glyph record, so it has to be checked apart from the
  // sixteen words.
  EXPECT_EQ(b.f.layers[draw::LayerBase].back().page, 2);
}

TEST(Frame, BoxesMapThroughTheScaleAndSnapToA256th) {
  Built b;
  List l;
  l.FillRect({10, 20, 100, 50}, kRed, 0);
  ASSERT_TRUE(b.build(l, 2).ok());
  EXPECT_EQ(words(b.f.shapes, 0), (std::vector<float>{20, 40, 220, 140, 0, 0, 0, 0, 1, 0, 0, 1,
                                                       0, 0, 800, 600}));
  l.Reset();
  l.FillRect({0.1f, 0, 1, 1}, kRed, 0);
  l.FillRect({-3, -4, -2, -1}, kRed, 0);  // negative size: corners swap
  ASSERT_TRUE(b.build(l, 1).ok());
  // 0.1 * 256 is 25.6, which rounds to 26, so the edge lands on 26/256.
  EXPECT_EQ(b.f.shapes[0].A[0], 26.f / 256);
  EXPECT_EQ(b.f.shapes[0].A[2], std::round(1.1 * 256) / 256);
  // The corners are (-3, -4) and (-3 - 2, -4 - 1) = (-5, -5); sorted per axis they give the
  // minimum -5, -5 and the maximum -3, -4.
  EXPECT_EQ(words(b.f.shapes, 1)[0], -5.f);
  EXPECT_EQ(words(b.f.shapes, 1)[1], -5.f);
  EXPECT_EQ(words(b.f.shapes, 1)[2], -3.f);
  EXPECT_EQ(words(b.f.shapes, 1)[3], -4.f);
}

// Snapping rounds halves away from zero and keeps the sign of zero, bit for
// bit as std::round does, next to halves and where no fraction is left.
TEST(Frame, SnapRoundsHalvesAwayFromZeroAsStdRound) {
  // The largest float below a half must round to 0. Adding 0.5 in float and truncating would fail
  // here, because that sum rounds up to 1.
  const float halfBelow = std::nextafter(0.5f, 0.0f) / 256;
  // 2.5/256 separates the rounding modes: away from zero gives 3/256, while half to even would
  // give 2/256.
  const float values[] = {0.5f / 256,   1.5f / 256,   2.5f / 256, -0.5f / 256,       -2.5f / 256,
                          halfBelow,    -halfBelow,   -0.3f / 256, 0.7f / 256,
                          -1.7f / 256,  12345.67f,    -9876.543f,  1.5e10f,           -3e15f,
                          16777215.5f / 256, std::nextafter(1.0f, 2.0f) / 512,
                          // around 2^51 and 2^52 after the scaling, where the
                          // whole part stops having a fraction to drop
                          0x1p43f, std::nextafter(0x1p43f, 0.0f), -0x1p43f, 0x1p44f,
                          std::nextafter(0x1p44f, 0.0f), -std::nextafter(0x1p44f, 0.0f), 0x1p100f};
  Built b;
  List l;
  // Only the left edge is under test. The width is positive, so v stays the minimum of the two
  // corners.
  for (float v : values) l.FillRect({v, 0, 1, 1}, kRed, 0);
  ASSERT_TRUE(b.build(l, 1).ok());
  ASSERT_EQ(b.f.shapes.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); i++) {
    const auto want = static_cast<float>(std::round(static_cast<double>(values[i]) * 256.0) / 256.0);
    // Comparing bits catches a lost sign: -0.3/256 rounds to -0, which == would accept as 0.
    EXPECT_EQ(std::bit_cast<uint32_t>(b.f.shapes[i].A[0]), std::bit_cast<uint32_t>(want)) << values[i];
  }
}

// Converting a NaN, an infinity or a value like 1e30 to an integer is undefined in C++, so
// snapping has to carry such values through as floats.
TEST(Frame, NonFiniteBoxesPassThroughWithoutIntegerConversion) {
  Built b;
  List l;
  const float inf = std::numeric_limits<float>::infinity();
  l.FillRect({std::nanf(""), 0, 1, 1}, kRed, 0);
  l.PushClip({0, 0, inf, 1e30f});
  l.FillRect({1e30f, -inf, 1, 1}, kRed, 0);
  l.PopClip();
  ASSERT_TRUE(b.build(l, 2).ok());
  ASSERT_EQ(b.f.shapes.size(), 2u);
  EXPECT_TRUE(std::isnan(b.f.shapes[0].A[0]));
  // The other corner is -inf + 1, still -inf, so the minimum stays -inf.
  EXPECT_EQ(b.f.shapes[1].A[1], -inf);
  EXPECT_EQ(b.f.shapes[1].Clip[2], 800.f);  // the window still bounds the clip
}

TEST(Frame, TransformsComposeUnderTheDisplayScale) {
  Built b;
  b.src.SetRun(1, oneGlyphRun(0, 0, 10));
  List l;
  l.PushTransform({3, 0, 0, 3, 1, 0});
  l.StrokeRect({0, 0, 2, 2}, kRed, 2, 1);
  // The text sits between two shapes in the list, but glyphs go into their own vector, so the line
  // below is still shape 1.
  l.Text(1, {0, 0}, kRed);
  // A push multiplies onto the transform in force instead of replacing it. The far end of the
  // line, x = 2, goes to 1 under this scale, to 1 * 3 + 1 = 4 under the outer one, and to 8 in
  // pixels.
  l.PushTransform({0.5f, 0, 0, 0.5f, 0, 0});
  l.Line({0, 0}, {2, 0}, kRed, 4);
  l.PopTransform();
  l.PopTransform();
  l.FillRect({1, 1, 1, 1}, kRed, 0);
  ASSERT_TRUE(b.build(l, 2).ok());
  // Stroke: (0..2) * 3 + 1, then * 2; radius and width by 6.
  EXPECT_EQ(words(b.f.shapes, 0), (std::vector<float>{2, 0, 14, 12, 12, 6, 1, 0, 1, 0, 0, 1,
                                                       0, 0, 800, 600}));
  // Line under 3 * 0.5 = 1.5 at scale 2: ends (2, 0) and (8, 0), width 4 * 3.
  EXPECT_EQ(b.f.shapes[1].A[0], 2.f);
  EXPECT_EQ(b.f.shapes[1].A[2], 8.f);
  EXPECT_EQ(b.f.shapes[1].Params[1], 12.f);
  // After both pops only the display scale applies.
  EXPECT_EQ(b.f.shapes[2].A[0], 2.f);
  EXPECT_EQ(b.f.shapes[2].A[2], 4.f);
}

TEST(Frame, GlyphSizeFollowsTheTransformAndPensRoundHalfAway) {
  Built b;
  b.src.SetRun(1, oneGlyphRun(0, 0, 12));
  List l;
  l.PushTransform({1.5f, 0, 0, 1.5f, 0, 0});
  l.Text(1, {0, 0}, kRed);
  l.PopTransform();
  ASSERT_TRUE(b.build(l, 2).ok());
  // Asked at 12 * 3 / 2 so that the source (at scale 2) rasterises 3x the size.
  EXPECT_EQ(b.src.LastPx(), 18.f);

  struct Case {
    float x, pen;
  } cases[] = {{10.5f, 11}, {-10.5f, -11}, {10.49f, 10}, {0.5f, 1}, {-0.5f, -1}};
  for (auto c : cases) {
    Built g;
    // With a zero offset in the entry, the quad's left edge is the rounded pen itself.
    g.src.SetEntry(0, 40, {0, 1, 1, 4, 4, 0, 0});
    g.src.SetRun(1, oneGlyphRun(c.x, 0, 10));
    List t;
    t.Text(1, {0, 0}, kRed);
    ASSERT_TRUE(g.build(t, 1).ok());
    ASSERT_EQ(g.f.glyphs.size(), 1u);
    EXPECT_EQ(g.f.glyphs[0].Rect[0], c.pen) << c.x;
  }
}

TEST(Frame, GoneRunsAndBlankGlyphsDrawNothing) {
  Built b;
  text::Run r = oneGlyphRun(0, 0, 10, 32);
  // Unlike glyph 32, glyph 41 is given no blank entry, so it is the one instance expected of this
  // run.
  r.Glyphs.push_back({0, 41, 5, 0});
  b.src.SetRun(1, r);
  b.src.SetEntry(0, 32, {});  // a space
  List l;
  l.Text(77, {0, 0}, kRed);  // no such run
  l.Text(1, {0, 0}, kRed);
  ASSERT_TRUE(b.build(l).ok());
  EXPECT_EQ(b.f.glyphs.size(), 1u);
  // The list still names run 1, but the source no longer knows it. The second build of the same
  // list must give no glyph, and no empty batch either.
  b.src.RemoveRun(1);
  ASSERT_TRUE(b.build(l).ok());
  EXPECT_TRUE(b.f.glyphs.empty());
  EXPECT_TRUE(b.f.layers[draw::LayerBase].empty());
}

TEST(Frame, AtlasFullMidRunDropsOnlyNewGlyphs) {
  Built b;
  text::Run warm = oneGlyphRun(0, 0, 10, 1);
  b.src.SetRun(1, warm);
  text::Run r;
  r.Size = 10;
  // Each pen stands at ten times the glyph id, so the left edge of a quad tells which glyph it is.
  for (uint16_t gid : {1, 2, 3, 1, 4}) r.Glyphs.push_back({0, gid, float(gid * 10), 0});
  b.src.SetRun(2, r);
  b.src.SetCapacity(2);
  List l;
  l.Text(1, {0, 0}, kRed);  // stores glyph 1
  l.Text(2, {0, 0}, kRed);  // 2 fits, 3 and 4 do not
  ASSERT_TRUE(b.build(l).ok());
  EXPECT_EQ(b.f.dropped, 2);
  ASSERT_EQ(b.f.glyphs.size(), 4u);  // 1, then 1, 2, 1 of the second run
  // This is the second glyph 1 of the run. It comes after glyph 3 was refused, which shows that a
  // full atlas turns away new glyphs only and does not end the run.
  EXPECT_EQ(b.f.glyphs[3].Rect[0], 10.f);
  ASSERT_TRUE(b.build(l).ok());
  EXPECT_EQ(b.f.dropped, 2);  // counted afresh each frame
}

// Each case records a list and states the kinds of the base layer's batches in order, farAt, and
// how many batches the far and emissive layers hold. A batch can grow only while its instances
// stay consecutive in their vector and, in the base layer, no far marker has come between.
TEST(Frame, Batching) {
  struct Case {
    const char* name;
    void (*fill)(List&);
    std::vector<uint8_t> base;
    // Without a switch to the far layer this equals the number of base batches, so all of them are
    // drawn first.
    int farAt;
    size_t far, emissive;
  } cases[] = {
      {"shape, text, shape",
       [](List& l) {
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.Text(1, {0, 0}, kRed);
         l.FillRect({0, 0, 1, 1}, kRed, 0);
       },
       {batchShapes, batchGlyphs, batchShapes}, 3, 0, 0},
      {"consecutive shapes and glyphs share batches",
       [](List& l) {
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.StrokeRect({0, 0, 1, 1}, kRed, 0, 1);
         l.Line({0, 0}, {1, 1}, kRed, 1);
         l.Text(1, {0, 0}, kRed);
         l.Text(1, {5, 0}, kRed);
       },
       {batchShapes, batchGlyphs}, 2, 0, 0},
      {"an emissive fill between base fills",
       [](List& l) {
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.SetLayer(draw::LayerEmissive);
         // This fill takes index 1 in the shared shapes vector. The base fills then hold 0 and 2,
         // which no single run can cover, so the base layer needs two batches.
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.SetLayer(draw::LayerBase);
         l.FillRect({0, 0, 1, 1}, kRed, 0);
       },
       {batchShapes, batchShapes}, 2, 0, 1},
      {"far split",
       [](List& l) {
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.Text(1, {0, 0}, kRed);
         // The first far marker fixes farAt at the two base batches made so far. A batch that went
         // on growing past it would draw later glyphs before the far layer.
         l.SetLayer(draw::LayerFar);
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.SetLayer(draw::LayerBase);
         l.Text(1, {0, 0}, kRed);  // next to the earlier glyph, yet a new batch
         l.Text(1, {0, 0}, kRed);
         l.SetLayer(draw::LayerFar);  // a second far marker moves nothing
       },
       {batchShapes, batchGlyphs, batchGlyphs}, 2, 1, 0},
      {"far marker first",
       [](List& l) {
         // No base batch exists yet, so farAt is 0 and the far layer comes before all of the base.
         l.SetLayer(draw::LayerFar);
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.SetLayer(draw::LayerBase);
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.FillRect({0, 0, 1, 1}, kRed, 0);
       },
       {batchShapes}, 0, 1, 0},
      {"layers above 3 draw nothing and markers of them change nothing",
       [](List& l) {
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.SetLayer(static_cast<draw::Layer>(7));
         l.FillRect({0, 0, 1, 1}, kRed, 0);
         l.PushClip({0, 0, 1, 1});
         l.PopClip();
         l.SetLayer(draw::LayerBase);
         l.FillRect({0, 0, 1, 1}, kRed, 0);  // the skipped fill added no instance
       },
       {batchShapes}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    Built b;
    b.src.SetRun(1, oneGlyphRun(0, 0, 10));
    List l;
    c.fill(l);
    ASSERT_TRUE(b.build(l).ok()) << c.name;
    EXPECT_EQ(b.kinds(draw::LayerBase), c.base) << c.name;
    EXPECT_EQ(b.f.farAt, c.farAt) << c.name;
    EXPECT_EQ(b.f.layers[draw::LayerFar].size(), c.far) << c.name;
    EXPECT_EQ(b.f.layers[draw::LayerEmissive].size(), c.emissive) << c.name;
    // Batches of a layer cover their instances in order, without gaps of their own.
    for (const auto& layer : b.f.layers) {
      for (const batch& bt : layer) EXPECT_GT(bt.count, 0u) << c.name;
    }
  }
}

// Runs of shapes on one layer are built in one pass: a mixed list of fills,
// outlines and lines across layers (one that draws nothing among them),
// pulsed shapes, texts, clips and transforms (a huge one taking the scalar
// snap) gives each shape the instance worked out alone, and each layer's
// batches cover exactly its shapes, in order.
TEST(Frame, ShapeRunsBuildEveryInstanceAsAlone) {
  Built b;
  b.src.SetRun(1, oneGlyphRun(0, 0, 10));
  List l;
  // A shape's expected record and the layer it was recorded on.
  struct want {
    shapeInst in;
    draw::Layer layer;
  };
  std::vector<want> wants;
  // ts and clips mirror the list's own stacks. Their bottom entries, the display scale and the
  // whole window, are never popped, so back() always has something to return.
  std::vector<Affine> ts{{2, 0, 0, 2, 0, 0}};
  std::vector<clipBox> clips{{0, 0, 800, 600}};
  // Must equal the scale in the bottom entry of ts, or the expected pixels and the built ones
  // would part.
  const float scale = 2;
  auto snap = [](float v) { return static_cast<float>(std::round(static_cast<double>(v) * 256.0) / 256.0); };
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the middle ones are used.
    // The fixed seed gives the same list on every run.
    return (seed >> 8) & 0xffffu;
  };
  // Layer 5 lies past LayerCount, so shapes recorded on it must yield no instance.
  const draw::Layer layers[] = {draw::LayerBase, draw::LayerFar, draw::LayerEmissive, draw::LayerOverlay,
                                static_cast<draw::Layer>(5)};
  draw::Layer layer = draw::LayerBase;
  for (int i = 0; i < 3000; i++) {
    // When a size guard fails, the pick falls through to a later branch: a pick of 8 with four
    // clips on the stack pops one instead of pushing a fifth.
    const uint32_t pick = next() % 100;
    const float x = float(next() % 700) + 0.37f, y = float(next() % 500) + 0.61f;
    const Color col{float(next() % 256) / 255, 0.5f, 0.25f, float(next() % 256) / 255};
    if (pick < 4) {
      layer = layers[next() % 5];
      l.SetLayer(layer);
    } else if (pick < 6) {
      l.SetPulsed(!l.Pulsed());
    } else if (pick < 8) {
      l.Text(1, {x, y}, col);
    } else if (pick < 9 && clips.size() < 4) {
      const draw::Rect r{x, y, 300, 200};
      l.PushClip(r);
      const Affine& t = ts.back();
      // Just two opposite corners are mapped, also under the skewing transform, so the expected
      // box spans the mapped diagonal and not all four mapped corners.
      const draw::Point a = t.Apply({r.X, r.Y}), c = t.Apply({r.X + r.W, r.Y + r.H});
      // The new box is computed in full before push_back may move the storage that top refers to.
      const clipBox& top = clips.back();
      clips.push_back({std::max(snap(std::min(a.X, c.X)), top[0]), std::max(snap(std::min(a.Y, c.Y)), top[1]),
                       std::min(snap(std::max(a.X, c.X)), top[2]), std::min(snap(std::max(a.Y, c.Y)), top[3])});
    } else if (pick < 10 && clips.size() > 1) {
      l.PopClip();
      clips.pop_back();
    } else if (pick < 11 && ts.size() < 4) {
      const Affine t = next() % 4 == 0 ? Affine{1, 0, 0, 1, 3e15f, -3e15f} : Affine{0.75f, 0.25f, -0.5f, 1.25f, x, y};
      l.PushTransform(t);
      // The parent stands on the left, so the pushed transform acts on a point first and the
      // display scale last.
      ts.push_back(ts.back().Mul(t));
    } else if (pick < 12 && ts.size() > 1) {
      l.PopTransform();
      ts.pop_back();
    } else {
      const Affine& t = ts.back();
      // The linear scale is the square root of the determinant's size: the display scale alone has
      // 2 * 2 = 4 and gives 2. Records are compared bit for bit, so the double products and the
      // narrowing to float before the root matter.
      const float s = std::sqrt(std::fabs(float(double(t.A) * t.D - double(t.B) * t.C)));
      shapeInst in{};
      const uint32_t kind = pick % 3;
      const float radius = float(next() % 9), width = float(next() % 4) + 0.5f;
      if (kind == 2) {
        // Line ends are neither snapped nor sorted; start and end keep their order, unlike the
        // corners of a box.
        const draw::Point a = t.Apply({x, y}), c = t.Apply({x + 40, y - 9});
        l.Line({x, y}, {x + 40, y - 9}, col, width);
        in = {{a.X, a.Y, c.X, c.Y}, {0, width * s, shapeLine, 0}, {}, {}};
      } else {
        const draw::Rect r{x, y, 30.5f, 12.25f};
        if (kind == 0) {
          l.FillRect(r, col, radius);
        } else {
          l.StrokeRect(r, col, radius, width);
        }
        const draw::Point a = t.Apply({r.X, r.Y}), c = t.Apply({r.X + r.W, r.Y + r.H});
        in = {{snap(std::min(a.X, c.X)), snap(std::min(a.Y, c.Y)), snap(std::max(a.X, c.X)), snap(std::max(a.Y, c.Y))},
              {radius * s, (kind == 0 ? 0 : width) * s, kind == 0 ? shapeFill : shapeOutline, 0},
              {},
              {}};
      }
      // Must match the SetPulse after the loop. The pulse is set once for the finished list and
      // scales the alpha of each shape recorded while Pulsed was on.
      const float pulse = 0.5f;
      in.Colour[0] = col.R;
      in.Colour[1] = col.G;
      in.Colour[2] = col.B;
      in.Colour[3] = l.Pulsed() ? col.A * pulse : col.A;
      std::copy(clips.back().begin(), clips.back().end(), in.Clip);
      // Shapes on a layer that draws nothing are left out, so an index into wants is also the
      // index into the built shapes.
      if (layer < draw::LayerCount) wants.push_back({in, layer});
    }
  }
  // Closes whatever the random picks left open, since a list with unbalanced stacks is refused.
  while (clips.size() > 1) {
    l.PopClip();
    clips.pop_back();
  }
  while (ts.size() > 1) {
    l.PopTransform();
    ts.pop_back();
  }
  l.SetPulse(0.5f);
  ASSERT_TRUE(b.build(l, scale).ok());
  ASSERT_EQ(b.f.shapes.size(), wants.size());
  for (size_t i = 0; i < wants.size(); i++) {
    // The record is sixteen floats without padding, so comparing memory compares exactly the
    // values, including the sign of a zero.
    ASSERT_EQ(std::memcmp(&b.f.shapes[i], &wants[i].in, sizeof(shapeInst)), 0)
        << "shape " << i << ": " << ::testing::PrintToString(words(b.f.shapes, i));
  }
  for (int ly = 0; ly < draw::LayerCount; ly++) {
    std::vector<uint32_t> mine, covered;
    for (size_t i = 0; i < wants.size(); i++) {
      if (wants[i].layer == ly) mine.push_back(uint32_t(i));
    }
    for (const batch& bt : b.f.layers[size_t(ly)]) {
      // Glyph batches index the glyph vector, so their ranges mean nothing here.
      if (bt.kind != batchShapes) continue;
      for (uint32_t k = 0; k < bt.count; k++) covered.push_back(bt.first + k);
    }
    // Equal lists rule out gaps, overlaps, strays from other layers and a changed order all at
    // once.
    EXPECT_EQ(covered, mine) << "layer " << ly;
  }
}

TEST(Frame, GlyphBatchesSplitByPage) {
  Built b;
  text::Run r;
  r.Size = 10;
  for (uint16_t gid : {1, 2, 3}) r.Glyphs.push_back({0, gid, 0, 0});
  b.src.SetRun(1, r);
  b.src.SetEntry(0, 1, {0, 1, 1, 4, 4, 0, 0});
  b.src.SetEntry(0, 2, {0, 9, 1, 4, 4, 0, 0});
  b.src.SetEntry(0, 3, {1, 1, 1, 4, 4, 0, 0});
  List l;
  l.Text(1, {0, 0}, kRed);
  ASSERT_TRUE(b.build(l).ok());
  const auto& base = b.f.layers[draw::LayerBase];
  ASSERT_EQ(base.size(), 2u);
  EXPECT_EQ(base[0].page, 0);
  EXPECT_EQ(base[0].count, 2u);
  EXPECT_EQ(base[1].page, 1);
  // Glyphs 1 and 2 share page 0 and take indices 0 and 1; glyph 3 on page 1 needs another texture,
  // so its batch starts at 2.
  EXPECT_EQ(base[1].first, 2u);
}

TEST(Frame, ClipsIntersectAndAnOutsideClipIsEmptyUntilItsPop) {
  Built b;
  List l;
  l.PushClip({100, 50, 300, 200});
  l.PushTransform({1, 0, 0, 1, 50, 0});
  l.PushClip({0, 0, 100, 1000});  // x 50..150 under the push
  l.FillRect({0, 0, 1, 1}, kRed, 0);
  l.PopClip();
  l.PopTransform();
  l.PushClip({900, 700, 50, 50});  // wholly outside an 800 x 600 window
  l.FillRect({0, 0, 1, 1}, kRed, 0);
  l.PopClip();
  l.FillRect({0, 0, 1, 1}, kRed, 0);
  l.PopClip();
  l.FillRect({0, 0, 1, 1}, kRed, 0);
  ASSERT_TRUE(b.build(l).ok());
  ASSERT_EQ(b.f.shapes.size(), 4u);
  auto clip = [&](size_t i) {
    const float* c = b.f.shapes[i].Clip;
    return std::vector<float>{c[0], c[1], c[2], c[3]};
  };
  // The outer clip spans 100..400 by 50..250 and the inner one 50..150 by 0..1000; their overlap
  // is 100..150 by 50..250.
  EXPECT_EQ(clip(0), (std::vector<float>{100, 50, 150, 250}));
  std::vector<float> outside = clip(1);
  // Only emptiness is asked for. Which of the crossed bounds the builder keeps is left open.
  EXPECT_TRUE(outside[2] <= outside[0] || outside[3] <= outside[1]);
  EXPECT_EQ(clip(2), (std::vector<float>{100, 50, 400, 250}));
  EXPECT_EQ(clip(3), (std::vector<float>{0, 0, 800, 600}));
}

// A run far wider than its clip: only the glyphs the clip shows become
// instances, and the atlas is asked only for those near it.
TEST(Frame, GlyphsOutsideTheClipAreCulled) {
  Built b;
  text::Run r;
  r.Size = 10;
  for (int i = 0; i < 20000; i++) r.Glyphs.push_back({0, uint16_t(1 + i % 60000), float(6 * i), 0});
  b.src.SetRun(1, r);
  List l;
  l.PushClip({100, 0, 100, 600});
  l.Text(1, {0, 300}, kRed);
  l.Text(1, {0, 900}, kRed);  // below the window
  l.PopClip();
  ASSERT_TRUE(b.build(l).ok());
  // Pens within two ems and 2 px (22 px) of the clip: 78 <= 6i <= 222.
  ASSERT_EQ(b.f.glyphs.size(), 25u);
  EXPECT_EQ(b.f.glyphs.front().Rect[0], 78.f);
  EXPECT_EQ(b.f.glyphs.back().Rect[0], 222.f);
  // The glyph ids in the run all differ, so a glyph fetched before being culled would add to this
  // count.
  EXPECT_EQ(b.src.Stored(), 25);
}

TEST(Frame, WarmResetRefillAndBuildAllocateNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counting here";
  text::FakeSource src;
  load::Runs(src);
  List l;
  frame f;
  // Two rounds let the list, the frame and the source grow to the size this load needs; the third
  // round is the one counted.
  for (int i = 0; i < 2; i++) {
    l.Reset();
    load::Fill(l);
    ASSERT_TRUE(f.build(l, src, load::kWidth, load::kHeight, 1.5f).ok());
  }
  // Shapes are not culled by their clips, so all of them come out, whereas texts may be dropped.
  EXPECT_EQ(f.shapes.size(), size_t(load::kShapes));
  // The texts far outside their clips are left out.
  EXPECT_GT(f.glyphs.size(), 0u);
  EXPECT_LT(f.glyphs.size(), size_t(load::kTexts));
  for (const auto& layer : f.layers) EXPECT_FALSE(layer.empty());
  EXPECT_EQ(f.dropped, 0);

  base::AllocCounter allocs;
  l.Reset();
  load::Fill(l);
  base::Error err = f.build(l, src, load::kWidth, load::kHeight, 1.5f);
  // The count is read before err is looked at, so just the reset, the refill and the build fall
  // under it.
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_TRUE(err.ok());
}

}  // namespace
}  // namespace vantrel::sdlgpu
