#pragma once
// Pass planning: what the renderer records for a built frame, as a list of
// plain steps (render passes, batch ranges, full-screen draws with their
// uniforms), decided from the frame's batches, the list's depth, the display
// scale, the bloom strength and the low-effects switch. The renderer runs
// the steps against the GPU; tests read them. Also the sizing rules of the
// storage buffers and the glow textures, and the key of a frame's scene
// (every layer under the overlay) that tells when a kept scene can be drawn
// again. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/render/sdlgpu/frame.h"

namespace vantrel::sdlgpu {

// The textures a step draws into or samples.
// far: the far layer blurred, kept for the frames after that draw the same far
// layer. pulseHi and pulseLo: a frame drawn whole at pulse 1 and at pulse 0.
// under: a frame with effects drawn whole without its overlay, at its own
// pulse (outside its breaths' rectangles the same at every pulse).
enum class texture : uint8_t { swapchain, sharp, glowA, glowB, scene, far, pulseHi, pulseLo, under };
// The full-screen pipelines.
enum class screenPipe : uint8_t { blur, over, add };
enum class loadOp : uint8_t { clear, keep, dontCare };
// How a frame's scene is drawn: into the swapchain; into the scene texture,
// which is then drawn over the swapchain; or the scene texture kept from
// the frame before, drawn over the swapchain.
// whole: the frame, overlay included, is drawn into the scene texture and
// copied to the window, and drawn again at pulse 1 and at pulse 0 into
// their own textures, so that a breath (planBreath) can blend the two
// within the rectangles its pulsed shapes cover.
// fillUnder: a scene that glows drawn into the scene texture without its
// glow (the emissive layer), which is drawn over the texture's copy in the
// window; glowOver: that texture kept from the frame before, only the glow
// drawn again over its copy.
enum class sceneUse : uint8_t { direct, fill, reuse, whole, fillUnder, glowOver };

// A rectangle of target pixels: x, y, width, height.
struct cutRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

struct step {
  // scissor: the draws after it touch only cut; background: the shape at
  // index from, a fill of the background over the whole target; copy: tex
  // copied texel for texel over the whole swapchain, outside any pass.
  enum op : uint8_t { begin, end, batches, fullscreen, scissor, background, copy } what = end;
  texture tex = texture::swapchain;  // begin: the target; fullscreen, copy: the texture sampled
  loadOp load = loadOp::clear;       // begin
  draw::Color clear;                 // begin with clear
  uint8_t layer = 0;                 // batches: the layer and its batch range [from, to)
  uint32_t from = 0, to = 0;
  screenPipe pipe = screenPipe::over;  // fullscreen
  float u0 = 0, u1 = 0;                // fullscreen uniform: blur step x, y; or the gain
  cutRect cut;                         // scissor
  uint32_t shift = 0;                  // batches, background: added to shape indices
};

struct planInput {
  uint32_t width = 0, height = 0;  // the swapchain texture, pixels
  float scale = 1;                 // display scale
  float depth = 0;                 // the list's depth
  float bloomGain = 0.8f;
  bool low = false;
  draw::Color background;
  sceneUse scene = sceneUse::direct;
  bool farKept = false;  // the far texture holds this frame's far layer blurred (farKey)
};

// Radii of the two blurs, in pixels.
inline float farRadius(float depth, float scale) { return depth * 0.75f * scale; }
inline float bloomRadius(float scale) { return 3 * scale; }

// Replaces out with the steps of one frame. A frame drawn whole finds its
// shapes three times in the shape storage: at its own pulse, at 1 and at 0,
// each f.shapes.size() on from the one before.
// The most steps a plan holds: a frame with effects drawn whole, three
// times two blurred layers of nine and the scene's passes, and the copy.
inline constexpr std::size_t kPlanSteps = 96;

void planFrame(const frame& f, const planInput& in, std::vector<step>& out);

// The most rectangles a breath or a patch draws again; more are merged into
// the last. Their plans hold at most kBreathSteps steps.
inline constexpr std::size_t kBreathRects = 16;
inline constexpr std::size_t kBreathSteps = 3 * (2 + kBreathRects * 3) + 3;
// And an overlay patch's plan: its three textures' and a breath's.
inline constexpr std::size_t kOverlayPatchSteps = 3 * (2 + kBreathRects * 3) + 2 + kBreathRects * 3 + 3;

// The rectangles of a w x h target that f's pulsed shapes may touch, with
// a margin for their soft edges, clipped to their clips and the target;
// overlapping ones merged. With a reach, grown by it and not clipped: what
// a blur of the shapes touches. Keeps out's storage.
void pulseRects(const frame& f, uint32_t w, uint32_t h, std::vector<cutRect>& out, float reach = 0);

// How far the effects of f under in spread a shape's pixels: 0 without any.
float breathReach(const frame& f, const planInput& in);

// The most a pixel of rects changes, per unit of pulse, where f's pulsed
// shapes are drawn at their pulse: the largest sum of the alphas (before
// the pulse) of the pulsed shapes within one rectangle.
float pulseWeight(const frame& f, const std::vector<cutRect>& rects);

// What a breath of a frame drawn whole (sceneUse::whole) draws again: for
// each rectangle its pulsed shapes touch, the instances of every layer that
// may reach into it, in drawing order, over a fill of the background (the
// shape at index 0). Made once per frame; a breath only sets the pulse.
struct breathPatch {
  std::vector<cutRect> rects;
  std::vector<shapeInst> shapes;
  std::vector<glyphInst> glyphs;
  std::vector<batch> batches;  // rectangle k's are [ends[k - 1], ends[k])
  std::vector<uint32_t> ends;
  std::vector<uint32_t> pulsed;  // shapes drawn at the pulse, and their alphas before it
  std::vector<float> alpha;

  // Sets the pulsed shapes' alphas for pulse p (clamped to 0..1).
  void setPulse(float p);
};

// Gives out room for a patch of f: the whole frame once, its batches and
// pulsed shapes for each of the most rectangles a patch has. Called for
// every frame drawn whole, so that the patches of a steady frame, whenever
// the first of them is made, never allocate.
void reservePatch(const frame& f, breathPatch& out);

// Replaces out with the patch of f for a w x h target over background, in
// the rectangles out.rects holds. Keeps out's storage (reservePatch).
// With overlayOnly, only the overlay's instances (the background shape is
// still the first).
void makePatch(const frame& f, uint32_t w, uint32_t h, draw::Color background, breathPatch& out,
               bool overlayOnly = false);

// One instance as drawn: its layer, and a shape or a glyph of an atlas
// page (its record in the shape's layout).
struct drawnInst {
  uint8_t layer = 0;
  uint8_t kind = batchShapes;
  uint16_t unused = 0;  // no padding: records compare as bytes
  int32_t page = 0;
  shapeInst rec{};
};
static_assert(sizeof(drawnInst) == 72);

// Replaces out with the instances of f in drawing order (the order of a
// frame drawn whole).
void instancesOf(const frame& f, std::vector<drawnInst>& out);

// Adds to out the rectangles of a w x h target where two frames' instances
// differ: every instance of either that is not the same at its place in the
// other.
// other. under is set when one of them is not on the overlay layer.
void diffRects(const std::vector<drawnInst>& a, const std::vector<drawnInst>& b, uint32_t w, uint32_t h,
               std::vector<cutRect>& out, bool* under = nullptr);

// Whether a rectangle of a meets one of b.
bool meets(const std::vector<cutRect>& a, const std::vector<cutRect>& b);

// The layer index of a batches step that draws the patch's batches.
inline constexpr uint8_t kPatchLayer = 255;

// The steps of a patch: within each rectangle of p, its background and
// batches into the kept scene texture, and again into the frames at pulse 1
// and 0 (their shapes each p.shapes.size() on from the ones before); then
// the scene texture into the window.
void planPatch(const breathPatch& p, std::vector<step>& out);

// The steps of a breath at pulse: within each rectangle, the frame at pulse
// 0 and over it the frame at pulse 1 at that gain into the scene texture (a
// pulsed shape's alpha is linear in the pulse); then the texture into the
// window.
void planBreath(const std::vector<cutRect>& rects, float pulse, std::vector<step>& out);

// The steps of an overlay patch of a frame with effects drawn whole: in
// each of the three textures, within each of p.rects (which meet none of
// breaths), the frame without its overlay (the under texture) and over it
// the patch's overlay; then a breath at pulse within breaths.
void planOverlayPatch(const breathPatch& p, const std::vector<cutRect>& breaths, float pulse, std::vector<step>& out);

// Whether f can be drawn whole under in for later breaths: it has pulsed
// shapes and an opaque background.
bool breathes(const frame& f, const planInput& in);

// True when a plan draws into or samples the glow textures (sharp, glowA,
// glowB, far).
bool needsGlow(const std::vector<step>& plan);
// True when a plan draws into or samples the scene texture.
bool needsScene(const std::vector<step>& plan);

// Replaces out with the bytes that decide the pixels of f's scene under
// in: the target's size, scale, depth, bloom, low effects and background,
// where the far layer starts, the atlas in use and its upload count, and
// every batch of the layers under the overlay with its instances (not their
// places in the instance arrays). Two frames with equal keys draw equal
// scenes. Keeps out's storage, so a warm key allocates nothing.
void sceneKey(const frame& f, const planInput& in, const void* atlas, uint64_t atlasUploads,
              std::vector<uint8_t>& out);

// Replaces out with the bytes that decide the pixels of f's blurred far
// layer under in: the target's size, scale, depth and low effects, the
// atlas in use and its upload count, and the far layer's batches with their
// instances. Keeps out's storage.
// The same without the emissive layer and the bloom: what decides the
// pixels of the scene under its glow.
void underGlowKey(const frame& f, const planInput& in, const void* atlas, uint64_t atlasUploads,
                  std::vector<uint8_t>& out);
void farKey(const frame& f, const planInput& in, const void* atlas, uint64_t atlasUploads,
            std::vector<uint8_t>& out);

// Whether f's far layer is drawn blurred under in.
bool farBlurred(const frame& f, const planInput& in);

// Whether f's scene is drawn through offscreen passes under in (a blurred
// far layer, bloom).
bool sceneEffects(const frame& f, const planInput& in);

// Whether f's scene is always drawn into the scene texture: it has effects
// and the background is opaque, so that the kept scene covers every pixel
// exactly. Such a scene always goes through the texture, so that the
// passes of a frame keep one shape from frame to frame; the renderer keeps
// an opaque scene without effects only once it stays the same.
inline bool sceneKept(const frame& f, const planInput& in) {
  return in.background.A >= 1 && sceneEffects(f, in);
}

// Half the swapchain size, each side at least 1.
inline uint32_t glowSide(uint32_t side) { return side / 2 > 0 ? side / 2 : 1; }

// The size a storage buffer is made again with when need bytes do not fit
// its current size (0 when missing): the largest of need, 65536 and twice
// the current size. Returns current when it is large enough and exists.
uint32_t storageSize(uint64_t need, uint32_t current);

}  // namespace vantrel::sdlgpu
