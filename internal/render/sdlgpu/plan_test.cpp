/*
 * Checks the frame planner without a GPU: draw lists are built into frames, the planner turns each
 * frame into steps, and the steps are flattened into one string that is compared with the expected
 * pass order. The same frames feed the scene, glow and far keys, which are compared as bytes
 * between lists that differ in one respect. The pulse tests run as a chain, where the rectangles
 * of the pulsed shapes decide the patch, and patch and rectangles decide the steps of a patch, a
 * breath or an overlay patch. Expected numbers follow from target size, scale and shape counts, so
 * changing a helper's list changes many expected strings.
 */
#include "internal/render/sdlgpu/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/render/sdlgpu/frame.h"
#include "internal/text/fake_source.h"

namespace vantrel::sdlgpu {
namespace {

// Short names used in the expected strings. The tests also search for some of them as substrings
// ("sharp", "far", "under"), so a renamed or added texture must not contain another one's name by
// accident.
const char* texName(texture t) {
  switch (t) {
    case texture::swapchain: return "swap";
    case texture::sharp: return "sharp";
    case texture::glowA: return "glowA";
    case texture::glowB: return "glowB";
    case texture::scene: return "scene";
    case texture::far: return "far";
    case texture::pulseHi: return "hi";
    case texture::pulseLo: return "lo";
    case texture::under: return "under";
  }
  // Reached for a value outside the enumerators; the switch has no default, so compilers that
  // check switches over enums can point out a texture added without a name.
  return "?";
}

// One word per step: begin(target,load) batches(layer from-to) blur/over/add(texture u0 u1) end.
std::string describe(const std::vector<step>& plan) {
  std::string out;
  for (const step& s : plan) {
    // The separator goes before each word except the first, so the expected strings carry no space
    // at either end.
    if (!out.empty()) out += ' ';
    switch (s.what) {
      case step::begin:
        out += std::string("begin(") + texName(s.tex) +
               (s.load == loadOp::clear ? ",clear)" : s.load == loadOp::keep ? ",keep)" : ",any)");
        break;
      case step::end: out += "end"; break;
      case step::batches:
        out += "L" + std::to_string(s.layer) + "[" + std::to_string(s.from) + "-" + std::to_string(s.to) + ")";
        // Printed only when nonzero, so plans that read the first copy of the shapes stay short:
        // "L0[0-1)" is the first copy, "L0[0-1)+6" the same batch read six shapes further on.
        if (s.shift != 0) out += "+" + std::to_string(s.shift);
        break;
      case step::fullscreen: {
        const char* p = s.pipe == screenPipe::blur ? "blur" : s.pipe == screenPipe::over ? "over" : "add";
        char buf[64];
        // %g keeps six significant digits, which hides float rounding: 1.5 px over a width of 400
        // prints as 0.00375. snprintf cuts at the buffer's size rather than write past it.
        snprintf(buf, sizeof buf, "%s(%s %g %g)", p, texName(s.tex), s.u0, s.u1);
        out += buf;
        break;
      }
      case step::scissor:
        out += "cut(" + std::to_string(s.cut.x) + "," + std::to_string(s.cut.y) + " " + std::to_string(s.cut.w) +
               "x" + std::to_string(s.cut.h) + ")";
        break;
      case step::background: out += "bg(" + std::to_string(s.from) + ")"; break;
      case step::copy: out += std::string("copy(") + texName(s.tex) + ")"; break;
    }
  }
  return out;
}

// A frame built from a list: base fill, far fill (under a marker), base text, emissive fill, overlay fill.
frame built(bool far, bool emissive) {
  text::FakeSource src;
  text::Run r;
  // The run the text call below refers to by id 1; it holds one glyph, so the text makes an
  // instance of another kind than the fills around it.
  r.Size = 10;
  r.Glyphs.push_back({0, 5, 0, 0});
  src.SetRun(1, r);
  draw::List l;
  l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
  if (far) {
    l.SetLayer(draw::LayerFar);
    l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
    // Back to the base layer, so that the text comes after the far marker and the base batches
    // split around it: L0[0-1), the far layer, then L0[1-2). Without far content the same two
    // batches are drawn in one range, L0[0-2).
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
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning a frame can't do.
  EXPECT_TRUE(f.build(l, src, 400, 200, 2).ok());
  return f;
}

// Layers appear in the strings by index: L0 base, L1 emissive, L2 overlay, L3 far. Blur steps are
// the radius over the target's size: at scale 2 the far radius is 1 * 0.75 * 2 = 1.5 px, giving
// 1.5 / 400 = 0.00375 across and 1.5 / 200 = 0.0075 down; the bloom radius is 3 * 2 = 6 px, giving
// 0.015 and 0.03.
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
       "begin(far,any) blur(glowA 0 0.0075) end "
       "begin(swap,clear) L0[0-1) over(far 1 0) L0[1-2) L2[0-1) end"},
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
    // No far layer is kept in these cases, so a blur of either kind begins by drawing into sharp,
    // and that name in the expected plan tells whether glow textures are needed.
    EXPECT_EQ(needsGlow(plan), std::string(c.want).find("sharp") != std::string::npos) << c.name;
    EXPECT_EQ(sceneEffects(f, in), needsGlow(plan)) << c.name;
    EXPECT_EQ(sceneKept(f, in), false) << c.name;  // a see-through background
    // The same frame and effects, with alpha alone raised to 1: now the scene is kept exactly when
    // it has effects.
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
    // Last and with a default, so that the rows that blur the far layer themselves can leave it
    // out.
    bool farKept = false;
  } cases[] = {
      {"fill, one pass", false, false, sceneUse::fill,
       "begin(scene,clear) L0[0-2) end begin(swap,any) over(scene 1 0) L2[0-1) end"},
      {"fill with bloom and a blurred far layer", true, true, sceneUse::fill,
       "begin(sharp,clear) L3[0-1) end begin(glowA,any) blur(sharp 0.00375 0) end "
       "begin(far,any) blur(glowA 0 0.0075) end "
       "begin(scene,clear) L0[0-1) over(far 1 0) L0[1-2) end begin(sharp,clear) L1[0-1) end "
       "begin(glowA,any) blur(sharp 0.015 0) end begin(glowB,any) blur(glowA 0 0.03) end "
       "begin(scene,keep) add(glowB 0.8 0) over(sharp 1 0) end "
       "begin(swap,any) over(scene 1 0) L2[0-1) end"},
      {"reuse: the kept scene and the overlay", true, true, sceneUse::reuse,
       "begin(swap,any) over(scene 1 0) L2[0-1) end"},
      {"fill over the far layer blurred before", true, false, sceneUse::fill,
       "begin(scene,clear) L0[0-1) over(far 1 0) L0[1-2) end begin(swap,any) over(scene 1 0) L2[0-1) end", true},
      {"a glowing scene that keeps changing: its glow over the copy", true, true, sceneUse::fillUnder,
       "begin(sharp,clear) L3[0-1) end begin(glowA,any) blur(sharp 0.00375 0) end "
       "begin(far,any) blur(glowA 0 0.0075) end "
       "begin(scene,clear) L0[0-1) over(far 1 0) L0[1-2) end begin(sharp,clear) L1[0-1) end "
       "begin(glowA,any) blur(sharp 0.015 0) end begin(glowB,any) blur(glowA 0 0.03) end "
       "begin(swap,any) over(scene 1 0) add(glowB 0.8 0) over(sharp 1 0) L2[0-1) end"},
      {"only the glow again", true, true, sceneUse::glowOver,
       "begin(sharp,clear) L1[0-1) end "
       "begin(glowA,any) blur(sharp 0.015 0) end begin(glowB,any) blur(glowA 0 0.03) end "
       "begin(swap,any) over(scene 1 0) add(glowB 0.8 0) over(sharp 1 0) L2[0-1) end"},
      {"a kept far layer with bloom", true, true, sceneUse::fill,
       "begin(scene,clear) L0[0-1) over(far 1 0) L0[1-2) end begin(sharp,clear) L1[0-1) end "
       "begin(glowA,any) blur(sharp 0.015 0) end begin(glowB,any) blur(glowA 0 0.03) end "
       "begin(scene,keep) add(glowB 0.8 0) over(sharp 1 0) end "
       "begin(swap,any) over(scene 1 0) L2[0-1) end",
       true},
  };
  for (const auto& c : cases) {
    frame f = built(c.far, c.emissive);
    planInput in;
    in.width = 400;
    in.height = 200;
    in.scale = 2;
    // Depth is 1 in each case, so whether a far blur is planned depends on the list having far
    // content and on farKept.
    in.depth = 1;
    in.scene = c.use;
    in.farKept = c.farKept;
    std::vector<step> plan;
    planFrame(f, in, plan);
    EXPECT_EQ(describe(plan), c.want) << c.name;
    const std::string want = c.want;
    // With the far layer kept and no bloom, the plan samples far without touching sharp, so either
    // name counts as a glow texture here.
    EXPECT_EQ(needsGlow(plan), want.find("sharp") != std::string::npos || want.find("far") != std::string::npos)
        << c.name;
    EXPECT_TRUE(needsScene(plan)) << c.name;
    EXPECT_LE(plan.size(), kPlanSteps) << c.name;  // the renderer's plan never grows
  }
  // Drawn whole through its effects, the frame at its own pulse is kept
  // without its overlay too, and the scene texture is that with it.
  planInput whole;
  whole.width = 400;
  whole.height = 200;
  whole.scale = 2;
  whole.depth = 1;
  whole.background = {0, 0, 0, 1};
  whole.scene = sceneUse::whole;
  std::vector<step> plan;
  planFrame(built(true, true), whole, plan);
  const std::string drawn = describe(plan);
  // Equal positions mean that the first pass into under is this one, begun with a clear. Both
  // searches would also agree if under were absent, but the next expectation needs a later pass
  // into it.
  EXPECT_EQ(drawn.find("begin(under,clear) L0[0-1) over(far 1 0) L0[1-2) end"), drawn.find("begin(under"));
  EXPECT_NE(drawn.find("begin(under,keep) add(glowB 0.8 0) over(sharp 1 0) end "
                       "begin(scene,any) over(under 1 0) L2[0-1) end begin(sharp,clear)"),
            std::string::npos)
      << drawn;
  // The search starts at the first pass into hi, so it covers the draws at pulse 1 and pulse 0
  // that follow the one at the frame's own pulse.
  EXPECT_EQ(drawn.find("under", drawn.find("begin(hi")), std::string::npos) << "only the first is kept without";
  EXPECT_LE(plan.size(), kPlanSteps);
  // The default input draws the scene direct: the bloom still goes through the glow textures, but
  // lands in the swapchain and not in the scene texture.
  std::vector<step> direct;
  planFrame(built(true, true), planInput{}, direct);
  EXPECT_FALSE(needsScene(direct));
}

// The frame of a list drawn at 400 x 200, the size it sets in in.
frame frameOf(void (*draw)(draw::List&), planInput& in) {
  text::FakeSource src;
  draw::List l;
  draw(l);
  frame f;
  EXPECT_TRUE(f.build(l, src, 400, 200, 1).ok());
  in.width = 400;
  in.height = 200;
  return f;
}

// A list drawn, and whether its key is the base list's.
struct keyCase {
  const char* name;
  void (*draw)(draw::List&);
  bool same;
};

// The key follows the layers under the overlay and the inputs that change
// their pixels, not the overlay nor where the instances sit in the arrays.
TEST(Plan, TheSceneKeyFollowsWhatDecidesTheScenesPixels) {
  // in is taken by value: the size frameOf sets stays within one call, and each key starts from
  // the caller's input.
  auto key = [&](void (*draw)(draw::List&), planInput in = planInput{}, const void* atlas = nullptr,
                 uint64_t uploads = 0) {
    frame f = frameOf(draw, in);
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
  // The list is built a second time into another frame, so equal bytes show that the key depends
  // on content and not on one particular build.
  EXPECT_EQ(key(base), k);
  const keyCase cases[] = {
      {"the overlay moved", [](draw::List& l) {
         l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerOverlay);
         l.FillRect({50, 5, 10, 10}, {1, 0, 0, 1}, 0);
       }, true},
      {"the overlay comes first in the arrays", [](draw::List& l) {
         // The list order changes but each layer's content does not: the base box now follows the
         // overlay's in the list, and the key must not record that place.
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
         // Same rectangle and colour as the base box, so the layer is what has to tell the two
         // keys apart.
         l.SetLayer(draw::LayerEmissive);
         l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerOverlay);
         l.FillRect({5, 5, 10, 10}, {1, 0, 0, 1}, 0);
       }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.draw) == k, c.same) << c.name;
  // This list has no far content, yet another depth gives another key: depth goes in as an input,
  // whether or not this frame's pixels would show it. The cost is at most a scene drawn again.
  planInput deeper;
  deeper.depth = 0.5f;
  EXPECT_NE(key(base, deeper), k);
  planInput dark;
  dark.background = {0, 0, 0, 1};
  EXPECT_NE(key(base, dark), k);
  // Any address serves as the atlas here, since the lists hold no text and the key takes it as an
  // untyped pointer.
  int atlas = 0;
  EXPECT_NE(key(base, planInput{}, &atlas), k);
  // Same atlas, another upload count: a scene kept from before an upload must not pass for the
  // current one.
  EXPECT_NE(key(base, planInput{}, &atlas, 1), key(base, planInput{}, &atlas, 0));
}

// The key of the scene under its glow follows the base and far layers, not
// the emissive one nor the bloom.
TEST(Plan, TheKeyUnderTheGlowLeavesOutTheEmissiveLayer) {
  // Makes both keys from one frame, so that a single change can be seen to leave the first alone
  // and alter the second.
  auto key = [&](float glowX, float baseX, float bloom) {
    planInput in;
    in.bloomGain = bloom;
    in.width = 100;
    in.height = 100;
    frame f;
    draw::List l;
    l.FillRect({baseX, 0, 10, 10}, {1, 1, 1, 1}, 0);
    l.SetLayer(draw::LayerEmissive);
    l.FillRect({glowX, 0, 10, 10}, {0, 1, 1, 1}, 0);
    text::FakeSource src;
    EXPECT_TRUE(f.build(l, src, 100, 100, 1).ok());
    std::vector<uint8_t> under, whole;
    underGlowKey(f, in, nullptr, 0, under);
    sceneKey(f, in, nullptr, 0, whole);
    return std::pair{under, whole};
  };
  const auto k = key(20, 0, 0.8f);
  // Moving the glow from 20 to 30 must keep the scene under it valid, while the key of the whole
  // scene, checked next, has to change.
  EXPECT_EQ(key(30, 0, 0.8f).first, k.first) << "the glow moved";
  EXPECT_NE(key(30, 0, 0.8f).second, k.second);
  EXPECT_EQ(key(20, 0, 0.4f).first, k.first) << "another bloom";
  EXPECT_NE(key(20, 5, 0.8f).first, k.first) << "the base moved";
}

// The far key follows the far layer and what blurs it, not the other layers.
TEST(Plan, TheFarKeyFollowsOnlyTheFarLayerAndItsBlur) {
  auto key = [&](void (*draw)(draw::List&), float depth = 1, const void* atlas = nullptr) {
    planInput in;
    in.depth = depth;
    frame f = frameOf(draw, in);
    // Guards the test's premise: the far key matters for a layer drawn blurred, which takes far
    // content and a depth above 0.
    EXPECT_TRUE(farBlurred(f, in));
    std::vector<uint8_t> k;
    farKey(f, in, atlas, 0, k);
    return k;
  };
  auto base = [](draw::List& l) {
    l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
    l.SetLayer(draw::LayerFar);
    l.FillRect({20, 0, 10, 10}, {0, 0, 1, 1}, 0);
  };
  const auto k = key(base);
  const keyCase cases[] = {
      {"a base box moved, a ring glows", [](draw::List& l) {
         l.FillRect({3, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerFar);
         l.FillRect({20, 0, 10, 10}, {0, 0, 1, 1}, 0);
         l.SetLayer(draw::LayerEmissive);
         // Adds an emissive ring on top of the moved base box, so two other layers change at once
         // and the far key still has to match.
         l.StrokeRect({0, 0, 40, 40}, {1, 0, 0, 1}, 20, 1);
       }, true},
      {"a far box moved", [](draw::List& l) {
         l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerFar);
         l.FillRect({21, 0, 10, 10}, {0, 0, 1, 1}, 0);
       }, false},
      {"a second far box", [](draw::List& l) {
         // The first far box is the same as in the base list; the added one must still change the
         // key, so a match on the leading instances is not enough.
         l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
         l.SetLayer(draw::LayerFar);
         l.FillRect({20, 0, 10, 10}, {0, 0, 1, 1}, 0);
         l.FillRect({40, 0, 10, 10}, {0, 0, 1, 1}, 0);
       }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.draw) == k, c.same) << c.name;
  // Half the depth halves the blur radius, from 0.75 px to 0.375 px at scale 1, so the kept
  // blurred texture would no longer fit.
  EXPECT_NE(key(base, 0.5f), k);
  int atlas = 0;
  EXPECT_NE(key(base, 1, &atlas), k);
}

// Halos drawn pulsed: their rectangles (merged where they meet), the
// instances a breath draws again in each, the pulse on their alphas, and
// the rectangles where two frames differ.
TEST(Plan, ABreathDrawsTheRectanglesOfItsPulsedShapes) {
  text::FakeSource src;
  // Six shapes in drawing order: the bar, three pulsed halos, the body over the third halo, and
  // the marker on the overlay. The counts and shifts expected below rest on this list.
  auto build = [&](float pulse, float markerX) {
    draw::List l;
    l.SetPulse(pulse);
    l.FillRect({0, 0, 400, 4}, {1, 1, 1, 1}, 0);  // ends above the halos' rectangles
    l.SetPulsed(true);
    l.FillRect({10, 10, 20, 20}, {1, 0.8f, 0.2f, 0.5f}, 10);
    l.FillRect({25, 10, 20, 20}, {1, 0.8f, 0.2f, 0.5f}, 10);  // meets the first
    l.FillRect({200, 100, 20, 20}, {1, 0.8f, 0.2f, 0.5f}, 10);
    l.SetPulsed(false);
    l.FillRect({205, 105, 10, 10}, {1, 0.8f, 0.2f, 1}, 2);
    l.SetLayer(draw::LayerOverlay);
    l.FillRect({markerX, 180, 4, 10}, {1, 1, 1, 1}, 0);
    frame f;
    EXPECT_TRUE(f.build(l, src, 400, 200, 1).ok());
    return f;
  };
  frame f = build(0.5f, 100);
  ASSERT_EQ(f.pulsed.size(), 3u);
  // The halo's own alpha 0.5 times the pulse 0.5. The alpha before the pulse is kept beside it, so
  // that another pulse can be set without building the frame again.
  EXPECT_EQ(f.shapes[f.pulsed[0]].Colour[3], 0.25f) << "drawn at the pulse";
  EXPECT_EQ(f.pulsedAlpha[0], 0.5f);
  std::vector<cutRect> rects;
  pulseRects(f, 400, 200, rects);
  ASSERT_EQ(rects.size(), 2u);
  // The halos cover x 10 to 30 and 25 to 45. With a margin of 2 they become 8 to 32 and 23 to 47,
  // which overlap and merge into 8 to 47, a width of 39; the height is 20 + 2 * 2 = 24.
  EXPECT_EQ(rects[0].x, 8);
  EXPECT_EQ(rects[0].y, 8);
  EXPECT_EQ(rects[0].w, 39);
  EXPECT_EQ(rects[0].h, 24);
  EXPECT_EQ(rects[1].x, 198);
  EXPECT_EQ(rects[1].w, 24);
  // Alphas add up within a rectangle and the largest sum counts: 0.5 + 0.5 in the first, 0.5 in
  // the second. The next line asks for the second rectangle alone.
  EXPECT_FLOAT_EQ(pulseWeight(f, rects), 1) << "the two halos of the first rectangle";
  EXPECT_FLOAT_EQ(pulseWeight(f, {rects[1]}), 0.5f);

  breathPatch p;
  // The rectangles go in first: makePatch reads them from the patch it fills.
  p.rects = rects;
  makePatch(f, 400, 200, {0, 0, 0, 1}, p);
  ASSERT_EQ(p.ends.size(), 2u);
  // The background, then two halos; then a halo and its body.
  EXPECT_EQ(p.shapes.size(), 1u + 2 + 2);
  EXPECT_EQ(p.pulsed.size(), 3u);
  p.setPulse(0.8f);
  // The new pulse applies to the alpha before any pulse, 0.5 * 0.8 = 0.4, and not to the 0.25 the
  // frame was drawn with; otherwise repeated breaths would fade the halos away.
  for (size_t i = 0; i < p.pulsed.size(); i++) EXPECT_FLOAT_EQ(p.shapes[p.pulsed[i]].Colour[3], 0.4f);
  // A patch goes into the scene and the frames at pulse 1 and 0, each
  // with its own copy of the shapes; a breath blends those two.
  std::vector<step> plan;
  // The patch has five shapes, so the copy at pulse 1 starts at 5 and the one at pulse 0 at 10.
  // The background is shape 0 of each copy, hence bg(0), bg(5) and bg(10).
  planPatch(p, plan);
  EXPECT_EQ(describe(plan),
            "begin(scene,keep) cut(8,8 39x24) bg(0) L255[0-1) cut(198,98 24x24) bg(0) L255[1-2) end "
            "begin(hi,keep) cut(8,8 39x24) bg(5) L255[0-1)+5 cut(198,98 24x24) bg(5) L255[1-2)+5 end "
            "begin(lo,keep) cut(8,8 39x24) bg(10) L255[0-1)+10 cut(198,98 24x24) bg(10) L255[1-2)+10 end "
            "copy(scene)");
  // A halo of alpha 0.5 is absent at pulse 0 and whole at pulse 1, so laying the second frame over
  // the first at 0.7 gives it 0.5 * 0.7 = 0.35, the alpha it would have if drawn at that pulse.
  planBreath(rects, 0.7f, plan);
  EXPECT_EQ(describe(plan),
            "begin(scene,keep) cut(8,8 39x24) over(lo 1 0) over(hi 0.7 0) cut(198,98 24x24) over(lo 1 0) "
            "over(hi 0.7 0) end copy(scene)");
  // Capacity rather than size: the vector must not have grown past the bound while either plan was
  // written into it.
  EXPECT_LE(plan.capacity(), kBreathSteps);
  planBreath(rects, 1.5f, plan);
  // Step 3 is the blend of hi: the pass begins at 0, the first rectangle is set at 1 and lo is
  // laid down at 2.
  EXPECT_EQ(plan[3].u0, 1) << "the pulse is clamped";
  planInput in;
  in.width = 400;
  in.height = 200;
  in.background = {0, 0, 0, 1};
  in.scene = sceneUse::whole;
  // Drawing a frame whole for breaths needs pulsed shapes and an opaque background; the alpha of 1
  // set above supplies the second.
  ASSERT_TRUE(breathes(f, in));
  planFrame(f, in, plan);
  // The frame holds six shapes, so its copies at pulse 1 and 0 start at 6 and 12. It has no far or
  // emissive content, so there is no under texture and the scene is drawn in one pass.
  EXPECT_EQ(describe(plan),
            "begin(scene,clear) L0[0-1) L2[0-1) end begin(hi,clear) L0[0-1)+6 L2[0-1)+6 end "
            "begin(lo,clear) L0[0-1)+12 L2[0-1)+12 end copy(scene)");
  EXPECT_FALSE(needsGlow(plan));

  // A moved marker: its old and new places, besides the halos.
  std::vector<drawnInst> a, b;
  instancesOf(f, a);
  instancesOf(build(0.5f, 100), b);
  std::vector<cutRect> diff;
  diffRects(a, b, 400, 200, diff);
  EXPECT_TRUE(diff.empty()) << "the same frame";
  // The marker differs at its place in both frames, so both places must be drawn again: the old
  // one to remove it, the new one to show it. diff is still empty here, which matters because
  // diffRects adds to it.
  instancesOf(build(0.5f, 300), b);
  bool under = false;
  diffRects(a, b, 400, 200, diff, &under);
  ASSERT_EQ(diff.size(), 2u);
  // The 4 x 10 marker at 100,180 with a margin of 2 gives 98,178 and 8 x 14, the sizes in the plan
  // below.
  EXPECT_EQ(diff[0].x, 98);
  EXPECT_EQ(diff[1].x, 298);
  EXPECT_FALSE(under) << "only the overlay moved";
  EXPECT_FALSE(meets(diff, rects));
  EXPECT_TRUE(meets(diff, {{90, 170, 20, 20}}));

  // The overlay's patch: the marker alone in its rectangles, over the
  // frame kept without it in each texture, then a breath.
  p = breathPatch{};
  p.rects = diff;
  makePatch(f, 400, 200, {0, 0, 0, 1}, p, true);
  EXPECT_EQ(p.shapes.size(), 1u + 1) << "the background, then the marker at its old place";
  EXPECT_TRUE(p.pulsed.empty());
  // f has its marker at 100, so the second rectangle, at 298, gets the under texture and no batch.
  // The patch holds two shapes, hence the shifts 2 and 4. The under texture can serve all three
  // pulses because these rectangles meet none of the breath's.
  planOverlayPatch(p, rects, 0.7f, plan);
  EXPECT_EQ(describe(plan),
            "begin(scene,keep) cut(98,178 8x14) over(under 1 0) L255[0-1) cut(298,178 8x14) over(under 1 0) end "
            "begin(hi,keep) cut(98,178 8x14) over(under 1 0) L255[0-1)+2 cut(298,178 8x14) over(under 1 0) end "
            "begin(lo,keep) cut(98,178 8x14) over(under 1 0) L255[0-1)+4 cut(298,178 8x14) over(under 1 0) end "
            "begin(scene,keep) cut(8,8 39x24) over(lo 1 0) over(hi 0.7 0) cut(198,98 24x24) over(lo 1 0) "
            "over(hi 0.7 0) end copy(scene)");
  // With no rectangles the three patch passes drop out, leaving the one pass of the breath.
  p.rects.clear();
  makePatch(f, 400, 200, {0, 0, 0, 1}, p, true);
  planOverlayPatch(p, rects, 0.7f, plan);
  EXPECT_EQ(describe(plan).substr(0, 17), "begin(scene,keep)") << "nothing changed: the breath alone";
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](const step& s) { return s.what == step::begin; }), 1);

  // A scene instance that differs is not the overlay's.
  std::vector<cutRect> moved;
  under = false;
  b = a;
  // Instance 0 is the bar on the base layer, first in drawing order. Any change there means that
  // the frame kept without its overlay is out of date too, so an overlay patch would not be
  // enough.
  b[0].rec.A[0] += 1;
  diffRects(a, b, 400, 200, moved, &under);
  EXPECT_TRUE(under);
}

// A line whose box meets a patch's rectangle but which passes by it is
// left out; one that crosses it, or ends within its soft edge, is drawn.
TEST(Plan, APatchLeavesOutLinesThatPassByItsRectangles) {
  text::FakeSource src;
  draw::List l;
  l.SetPulsed(true);
  l.FillRect({200, 100, 20, 20}, {1, 0.8f, 0.2f, 0.5f}, 10);
  l.SetPulsed(false);
  const draw::Color grey{0.5f, 0.5f, 0.5f, 1};
  // At x = 222 this line is at y = 42 * 200 / 220, about 38, well above the rectangle's top at 98.
  l.Line({180, 0}, {400, 200}, grey, 1);    // above the rectangle's right half
  l.Line({0, 110}, {400, 110}, grey, 1);    // across it
  // Its end at 199,99 lies within the 2 px margin around the halo, so it has to be drawn although
  // it stops short of the halo's own box.
  l.Line({150, 60}, {199, 99}, grey, 1);    // ending at its corner
  // At x = 222 it is at y = 200 - 122 / 2 = 139, below the rectangle's bottom at 122.
  l.Line({100, 200}, {300, 100}, grey, 1);  // under it
  frame f;
  ASSERT_TRUE(f.build(l, src, 400, 200, 1).ok());
  breathPatch p;
  pulseRects(f, 400, 200, p.rects);
  ASSERT_EQ(p.rects.size(), 1u);
  makePatch(f, 400, 200, {0, 0, 0, 1}, p);
  ASSERT_EQ(p.shapes.size(), 4u) << "the background, the halo and two lines";
  // Drawing order is kept: after the background and the halo come the horizontal line, known by
  // its start at y 110, and the one that starts at x 150.
  EXPECT_EQ(p.shapes[2].A[1], 110);
  EXPECT_EQ(p.shapes[3].A[0], 150);
}

// Depth 1 would blur a far layer, but the list is empty, so no blur is planned. The pass remains,
// because its clear is what puts the background on the target.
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
  // Fatal on mismatch, since the next line reads the first step.
  ASSERT_EQ(describe(plan), "begin(swap,clear) end");
  EXPECT_EQ(plan[0].clear.B, 0.3f);
}

// Halving rounds down, so 1601 gives 800, and a side of 1 is held at 1 rather than becoming 0.
TEST(Plan, Sizes) {
  EXPECT_EQ(glowSide(1), 1u);
  EXPECT_EQ(glowSide(3), 1u);
  EXPECT_EQ(glowSide(1601), 800u);
  EXPECT_EQ(farRadius(1, 2), 1.5f);
  EXPECT_EQ(bloomRadius(2), 6.f);
  // 1100 * 64 is 70400 bytes: with 65536 in use, doubling wins at 131072; with no buffer yet, the
  // need itself beats the 65536 minimum. 300000 exceeds twice 131072, which is 262144, so the need
  // wins again.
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
