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

namespace vantrel::sdlgpu {

struct frame;

// The textures a step draws into or samples.
enum class texture : uint8_t { swapchain, sharp, glowA, glowB, scene };
// The full-screen pipelines.
enum class screenPipe : uint8_t { blur, over, add };
enum class loadOp : uint8_t { clear, keep, dontCare };
// How a frame's scene is drawn: into the swapchain; into the scene texture,
// which is then drawn over the swapchain; or the scene texture kept from
// the frame before, drawn over the swapchain.
enum class sceneUse : uint8_t { direct, fill, reuse };

struct step {
  enum op : uint8_t { begin, end, batches, fullscreen } what = end;
  texture tex = texture::swapchain;  // begin: the target; fullscreen: the texture sampled
  loadOp load = loadOp::clear;       // begin
  draw::Color clear;                 // begin with clear
  uint8_t layer = 0;                 // batches: the layer and its batch range [from, to)
  uint32_t from = 0, to = 0;
  screenPipe pipe = screenPipe::over;  // fullscreen
  float u0 = 0, u1 = 0;                // fullscreen uniform: blur step x, y; or the gain
};

struct planInput {
  uint32_t width = 0, height = 0;  // the swapchain texture, pixels
  float scale = 1;                 // display scale
  float depth = 0;                 // the list's depth
  float bloomGain = 0.8f;
  bool low = false;
  draw::Color background;
  sceneUse scene = sceneUse::direct;
};

// Radii of the two blurs, in pixels.
inline float farRadius(float depth, float scale) { return depth * 0.75f * scale; }
inline float bloomRadius(float scale) { return 3 * scale; }

// Replaces out with the steps of one frame.
// The most steps a plan holds: two blurred layers of nine, the scene's
// passes and the kept scene's copy.
inline constexpr std::size_t kPlanSteps = 32;

void planFrame(const frame& f, const planInput& in, std::vector<step>& out);

// True when a plan draws into the glow textures (sharp, glowA, glowB).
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
