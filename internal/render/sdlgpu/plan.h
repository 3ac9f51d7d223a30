#pragma once
// Pass planning: what the renderer records for a built frame, as a list of
// plain steps (render passes, batch ranges, full-screen draws with their
// uniforms), decided from the frame's batches, the list's depth, the display
// scale, the bloom strength and the low-effects switch. The renderer runs
// the steps against the GPU; tests read them. Also the sizing rules of the
// storage buffers and the glow textures. Pure; any thread.
#include <cstdint>
#include <vector>

#include "internal/draw/geom.h"

namespace vantrel::sdlgpu {

struct frame;

// The textures a step draws into or samples.
enum class texture : uint8_t { swapchain, sharp, glowA, glowB };
// The full-screen pipelines.
enum class screenPipe : uint8_t { blur, over, add };
enum class loadOp : uint8_t { clear, keep, dontCare };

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
};

// Radii of the two blurs, in pixels.
inline float farRadius(float depth, float scale) { return depth * 0.75f * scale; }
inline float bloomRadius(float scale) { return 3 * scale; }

// Replaces out with the steps of one frame.
void planFrame(const frame& f, const planInput& in, std::vector<step>& out);

// True when a plan draws into the offscreen textures.
bool needsGlow(const std::vector<step>& plan);

// Half the swapchain size, each side at least 1.
inline uint32_t glowSide(uint32_t side) { return side / 2 > 0 ? side / 2 : 1; }

// The size a storage buffer is made again with when need bytes do not fit
// its current size (0 when missing): the largest of need, 65536 and twice
// the current size. Returns current when it is large enough and exists.
uint32_t storageSize(uint64_t need, uint32_t current);

}  // namespace vantrel::sdlgpu
