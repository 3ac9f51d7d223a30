#pragma once
// The hot-call state of one renderer: the hot SDL3 functions and the argument
// records they are called with, kept inside this object so that a frame makes
// its GPU calls without allocating and every record's address stays valid
// while SDL uses it. Each operation overwrites the records it needs and calls
// one hot function.
//
// Threading: one object per window, used only by the thread that owns the
// window (the main thread); two windows never share one.
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "internal/render/sdl3/sdl3.h"
#include "internal/render/sdlgpu/load.h"

namespace vantrel::sdlgpu {

class calls {
 public:
  // s is the process's hot table (Hot()); it outlives every calls object.
  explicit calls(const symbols* s);
  calls(const calls&) = delete;
  calls& operator=(const calls&) = delete;

  // A command buffer; null becomes the SDL error.
  base::Result<sdl3::SDL_GPUCommandBuffer*> acquireCommandBuffer(sdl3::SDL_GPUDevice* dev);

  // Waits for and acquires the window's swapchain texture into swapTex,
  // swapW and swapH (the texture may be null: nothing to draw into). False
  // from SDL becomes the SDL error.
  base::Error swapchainTexture(sdl3::SDL_GPUCommandBuffer* cmd, sdl3::SDL_Window* win);
  sdl3::SDL_GPUTexture* swapTexture() const { return swapTex_; }
  uint32_t swapWidth() const { return swapW_; }
  uint32_t swapHeight() const { return swapH_; }

  base::Error submit(sdl3::SDL_GPUCommandBuffer* cmd);

  // One colour target: tex, mip 0, layer 0, the clear colour, load, store;
  // no resolve texture, no cycling, no depth-stencil target.
  sdl3::SDL_GPURenderPass* beginRenderPass(sdl3::SDL_GPUCommandBuffer* cmd, sdl3::SDL_GPUTexture* tex,
                                           sdl3::SDL_FColor clear, sdl3::SDL_GPULoadOp load);
  void endRenderPass(sdl3::SDL_GPURenderPass* pass);
  void bindPipeline(sdl3::SDL_GPURenderPass* pass, sdl3::SDL_GPUGraphicsPipeline* pipe);
  // Slot 0, the one buffer.
  void bindVertexStorage(sdl3::SDL_GPURenderPass* pass, sdl3::SDL_GPUBuffer* buf);
  // Slot 0, one (texture, sampler) binding.
  void bindSampler(sdl3::SDL_GPURenderPass* pass, sdl3::SDL_GPUTexture* tex, sdl3::SDL_GPUSampler* smp);
  // Slot 0, the 16-byte block of four 32-bit words (floats as their bits).
  void pushVertexUniform(sdl3::SDL_GPUCommandBuffer* cmd, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  void pushFragmentUniform(sdl3::SDL_GPUCommandBuffer* cmd, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  // count vertices, one instance, first vertex 0, first instance 0.
  void draw(sdl3::SDL_GPURenderPass* pass, uint32_t vertices);
  // The pass's draws touch only the rectangle x, y, w by h (pixels) from here.
  void setScissor(sdl3::SDL_GPURenderPass* pass, int x, int y, int w, int h);

  // The w x h texels at (0, 0) of from onto the same of to, outside any
  // pass; to's other texels are left undefined.
  void blit(sdl3::SDL_GPUCommandBuffer* cmd, sdl3::SDL_GPUTexture* from, sdl3::SDL_GPUTexture* to, uint32_t w,
            uint32_t h);

  sdl3::SDL_GPUCopyPass* beginCopyPass(sdl3::SDL_GPUCommandBuffer* cmd);
  void endCopyPass(sdl3::SDL_GPUCopyPass* copy);
  // The first size bytes of xfer into buf at offset 0, cycling.
  void uploadToBuffer(sdl3::SDL_GPUCopyPass* copy, sdl3::SDL_GPUTransferBuffer* xfer, sdl3::SDL_GPUBuffer* buf,
                      uint32_t size);
  // Packed rows of xfer into tex at (0, 0, 0), w by h by 1, mip 0, layer 0,
  // cycling.
  void uploadToTexture(sdl3::SDL_GPUCopyPass* copy, sdl3::SDL_GPUTransferBuffer* xfer, sdl3::SDL_GPUTexture* tex,
                       uint32_t w, uint32_t h);
  // Cycling; null becomes the SDL error.
  base::Result<void*> mapTransfer(sdl3::SDL_GPUDevice* dev, sdl3::SDL_GPUTransferBuffer* xfer);
  void unmapTransfer(sdl3::SDL_GPUDevice* dev, sdl3::SDL_GPUTransferBuffer* xfer);

  float displayScale(sdl3::SDL_Window* win);
  std::pair<int, int> sizeInPixels(sdl3::SDL_Window* win);
  std::pair<int, int> windowSize(sdl3::SDL_Window* win);

  // timeoutMs <= 0 polls; more waits at most that long. True when an event
  // was taken into event().
  bool pollEvent(int32_t timeoutMs);
  const sdl3::SDL_Event& event() const { return event_; }

  // SDL_GetError's text as an error (an empty text gives an empty error).
  base::Error lastErr() const;

 private:
  // Fills the uniform block and gives its address.
  const void* uniform(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

  const symbols* s_;
  sdl3::SDL_GPUColorTargetInfo target_{};
  sdl3::SDL_GPUBuffer* storage_ = nullptr;
  sdl3::SDL_GPUTextureSamplerBinding binding_{};
  uint32_t uniform_[4] = {};
  sdl3::SDL_GPUTransferBufferLocation xferLoc_{};
  sdl3::SDL_GPUBufferRegion bufRegion_{};
  sdl3::SDL_GPUTextureTransferInfo texXfer_{};
  sdl3::SDL_GPUTextureRegion texRegion_{};
  sdl3::SDL_Rect scissor_{};
  sdl3::SDL_GPUBlitInfo blit_{};
  sdl3::SDL_GPUTexture* swapTex_ = nullptr;
  uint32_t swapW_ = 0;
  uint32_t swapH_ = 0;
  int outW_ = 0;
  int outH_ = 0;
  sdl3::SDL_Event event_{};
};

}  // namespace vantrel::sdlgpu
