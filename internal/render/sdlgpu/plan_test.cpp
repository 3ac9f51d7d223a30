#include "internal/render/sdlgpu/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/render/sdlgpu/frame.h"
#include "internal/text/fake_source.h"

namespace vantrel::sdlgpu {
namespace {

const char* texName(texture t) {
  switch (t) {
    case texture::swapchain: return "swap";
    case texture::sharp: return "sharp";
    case texture::glowA: return "glowA";
    case texture::glowB: return "glowB";
    case texture::scene: return "scene";
  }
  return "?";
}

// One word per step: begin(target,load) batches(layer from-to) blur/over/add(texture u0 u1) end.
std::string describe(const std::vector<step>& plan) {
  std::string out;
  for (const step& s : plan) {
    if (!out.empty()) out += ' ';
    switch (s.what) {
      case step::begin:
        out += std::string("begin(") + texName(s.tex) +
               (s.load == loadOp::clear ? ",clear)" : s.load == loadOp::keep ? ",keep)" : ",any)");
        break;
      case step::end: out += "end"; break;
      case step::batches:
        out += "L" + std::to_string(s.layer) + "[" + std::to_string(s.from) + "-" + std::to_string(s.to) + ")";
        break;
      case step::fullscreen: {
        const char* p = s.pipe == screenPipe::blur ? "blur" : s.pipe == screenPipe::over ? "over" : "add";
        char buf[64];
        snprintf(buf, sizeof buf, "%s(%s %g %g)", p, texName(s.tex), s.u0, s.u1);
        out += buf;
        break;
      }
    }
  }
  return out;
}

// A frame built from a list: base fill, far fill (under a marker), base text, emissive fill, overlay fill.
frame built(bool far, bool emissive) {
  text::FakeSource src;
  text::Run r;
  r.Size = 10;
  r.Glyphs.push_back({0, 5, 0, 0});
  src.SetRun(1, r);
  draw::List l;
  l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
  if (far) {
    l.SetLayer(draw::LayerFar);
    l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
    l.SetLayer(draw::LayerBase);
  }
  l.Text(1, {0, 0}, {1, 1, 1, 1});
  if (emissive) {
    l.SetLayer(draw::LayerEmissive);
    l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
  }
  l.SetLayer(draw::LayerOverlay);
  l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
  frame f;
  EXPECT_TRUE(f.build(l, src, 400, 200, 2).ok());
  return f;
}

TEST(Plan, PassesFollowTheLayersAndEffects) {
  struct Case {
    const char* name;
    bool far, emissive;
    float depth, bloom;
    bool low;
    const char* want;
  } cases[] = {
      {"no far marker at depth 0.5", false, false, 0.5f, 0.8f, false,
       "begin(swap,clear) L0[0-2) L2[0-1) end"},
      {"far content at depth 0 is drawn sharp between the base parts", true, false, 0, 0.8f, false,
       "begin(swap,clear) L0[0-1) L3[0-1) L0[1-2) L2[0-1) end"},
      {"depth 1 at scale 2 blurs 1.5 px", true, false, 1, 0.8f, false,
       "begin(sharp,clear) L3[0-1) end begin(glowA,any) blur(sharp 0.00375 0) end "
       "begin(glowB,any) blur(glowA 0 0.0075) end "
       "begin(swap,clear) L0[0-1) over(glowB 1 0) L0[1-2) L2[0-1) end"},
      {"low effects draw the far layer sharp", true, false, 1, 0.8f, true,
       "begin(swap,clear) L0[0-1) L3[0-1) L0[1-2) L2[0-1) end"},
      {"bloom: a second pass over the glow", false, true, 0, 0.8f, false,
       "begin(swap,clear) L0[0-2) end begin(sharp,clear) L1[0-1) end "
       "begin(glowA,any) blur(sharp 0.015 0) end begin(glowB,any) blur(glowA 0 0.03) end "
       "begin(swap,keep) add(glowB 0.8 0) over(sharp 1 0) L2[0-1) end"},
      {"bloom 0: one pass", false, true, 0, 0, false, "begin(swap,clear) L0[0-2) L1[0-1) L2[0-1) end"},
      {"low effects: one pass", false, true, 0, 0.8f, true, "begin(swap,clear) L0[0-2) L1[0-1) L2[0-1) end"},
  };
  for (const auto& c : cases) {
    frame f = built(c.far, c.emissive);
    planInput in;
    in.width = 400;
    in.height = 200;
    in.scale = 2;
    in.depth = c.depth;
    in.bloomGain = c.bloom;
    in.low = c.low;
    std::vector<step> plan;
    planFrame(f, in, plan);
    EXPECT_EQ(describe(plan), c.want) << c.name;
    EXPECT_EQ(needsGlow(plan), std::string(c.want).find("sharp") != std::string::npos) << c.name;
    EXPECT_EQ(sceneEffects(f, in), needsGlow(plan)) << c.name;
    EXPECT_EQ(sceneKept(f, in), false) << c.name;  // a see-through background
    in.background.A = 1;
    EXPECT_EQ(sceneKept(f, in), needsGlow(plan)) << c.name;
  }
}

TEST(Plan, AKeptSceneIsDrawnIntoItsTextureThenOnlyCopied) {
  struct Case {
    const char* name;
    bool far, emissive;
    sceneUse use;
    const char* want;
  } cases[] = {
      {"fill, one pass", false, false, sceneUse::fill,
       "begin(scene,clear) L0[0-2) end begin(swap,any) over(scene 1 0) L2[0-1) end"},
      {"fill with bloom and a blurred far layer", true, true, sceneUse::fill,
       "begin(sharp,clear) L3[0-1) end begin(glowA,any) blur(sharp 0.00375 0) end "
       "begin(glowB,any) blur(glowA 0 0.0075) end "
       "begin(scene,clear) L0[0-1) over(glowB 1 0) L0[1-2) end begin(sharp,clear) L1[0-1) end "
       "begin(glowA,any) blur(sharp 0.015 0) end begin(glowB,any) blur(glowA 0 0.03) end "
       "begin(scene,keep) add(glowB 0.8 0) over(sharp 1 0) end "
       "begin(swap,any) over(scene 1 0) L2[0-1) end"},
      {"reuse: the kept scene and the overlay", true, true, sceneUse::reuse,
       "begin(swap,any) over(scene 1 0) L2[0-1) end"},
  };
  for (const auto& c : cases) {
    frame f = built(c.far, c.emissive);
    planInput in;
    in.width = 400;
    in.height = 200;
    in.scale = 2;
    in.depth = 1;
    in.scene = c.use;
    std::vector<step> plan;
    planFrame(f, in, plan);
    EXPECT_EQ(describe(plan), c.want) << c.name;
    EXPECT_EQ(needsGlow(plan), std::string(c.want).find("sharp") != std::string::npos) << c.name;
    EXPECT_TRUE(needsScene(plan)) << c.name;
    EXPECT_LE(plan.size(), kPlanSteps) << c.name;  // the renderer's plan never grows
  }
  std::vector<step> direct;
  planFrame(built(true, true), planInput{}, direct);
  EXPECT_FALSE(needsScene(direct));
}

// The key follows the layers under the overlay and the inputs that change
// their pixels, not the overlay nor where the instances sit in the arrays.
TEST(Plan, TheSceneKeyFollowsWhatDecidesTheScenesPixels) {
  text::FakeSource src;
  auto key = [&](void (*draw)(draw::List&), planInput in = planInput{}, const void* atlas = nullptr,
                 uint64_t uploads = 0) {
    draw::List l;
    draw(l);
    frame f;
    EXPECT_TRUE(f.build(l, src, 400, 200, 1).ok());
    in.width = 400;
    in.height = 200;
    std::vector<uint8_t> k;
    sceneKey(f, in, atlas, uploads, k);
    return k;
  };
  auto base = [](draw::List& l) {
    l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
    l.SetLayer(draw::LayerOverlay);
    l.FillRect({5, 5, 10, 10}, {1, 0, 0, 1}, 0);
  };
  const auto k = key(base);
  EXPECT_EQ(key(base), k);
  struct Case {
    const char* name;
    void (*draw)(draw::List&);
    bool same;
  } cases[] = {
      {"the overlay moved", [](draw::List& l) {
         l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerOverlay);
         l.FillRect({50, 5, 10, 10}, {1, 0, 0, 1}, 0);
       }, true},
      {"the overlay comes first in the arrays", [](draw::List& l) {
         l.SetLayer(draw::LayerOverlay);
         l.FillRect({5, 5, 10, 10}, {1, 0, 0, 1}, 0);
         l.SetLayer(draw::LayerBase);
         l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
       }, true},
      {"a base box moved", [](draw::List& l) {
         l.FillRect({1, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerOverlay);
         l.FillRect({5, 5, 10, 10}, {1, 0, 0, 1}, 0);
       }, false},
      {"the box glows instead", [](draw::List& l) {
         l.SetLayer(draw::LayerEmissive);
         l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerOverlay);
         l.FillRect({5, 5, 10, 10}, {1, 0, 0, 1}, 0);
       }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.draw) == k, c.same) << c.name;
  planInput deeper;
  deeper.depth = 0.5f;
  EXPECT_NE(key(base, deeper), k);
  planInput dark;
  dark.background = {0, 0, 0, 1};
  EXPECT_NE(key(base, dark), k);
  int atlas = 0;
  EXPECT_NE(key(base, planInput{}, &atlas), k);
  EXPECT_NE(key(base, planInput{}, &atlas, 1), key(base, planInput{}, &atlas, 0));
}

TEST(Plan, EmptyFrameStillClears) {
  frame f;
  text::FakeSource src;
  draw::List l;
  ASSERT_TRUE(f.build(l, src, 1, 1, 1).ok());
  planInput in;
  in.width = in.height = 1;
  in.depth = 1;
  in.background = {0.1f, 0.2f, 0.3f, 1};
  std::vector<step> plan;
  planFrame(f, in, plan);
  ASSERT_EQ(describe(plan), "begin(swap,clear) end");
  EXPECT_EQ(plan[0].clear.B, 0.3f);
}

TEST(Plan, Sizes) {
  EXPECT_EQ(glowSide(1), 1u);
  EXPECT_EQ(glowSide(3), 1u);
  EXPECT_EQ(glowSide(1601), 800u);
  EXPECT_EQ(farRadius(1, 2), 1.5f);
  EXPECT_EQ(bloomRadius(2), 6.f);
  struct Case {
    uint64_t need;
    uint32_t current, want;
  } cases[] = {
      {0, 0, 65536},            // an empty frame still makes the storage
      {1100 * 64, 65536, 131072},
      {1100 * 64, 0, 70400},
      {64, 65536, 65536},       // fits: unchanged
      {300000, 131072, 300000},
  };
  for (auto c : cases) EXPECT_EQ(storageSize(c.need, c.current), c.want) << c.need << " " << c.current;
}

}  // namespace
}  // namespace vantrel::sdlgpu
