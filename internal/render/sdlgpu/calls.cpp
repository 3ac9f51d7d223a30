/*
 * Each operation of a frame becomes one call through the SDL function table, with its arguments
 * first written into member records whose addresses are handed to SDL. A frame acquires a command
 * buffer, fills it with copy passes, render passes and blits, and ends with submit;
 * swapchainTexture leaves its result in members that the caller reads afterwards. The failures
 * reported as errors go through lastErr, with a fixed message when SDL gives no text. Because
 * records are reused, the next call of the same kind overwrites what the last one left.
 */
#include "internal/render/sdlgpu/calls.h"

namespace vantrel::sdlgpu {

using namespace sdl3;

calls::calls(const symbols* s) : s_(s) {}

base::Error calls::lastErr() const {
  const char* e = s_->getError();
  // An empty error tests false, which is how the callers know to use their own message instead.
  // Call this straight after the failing call, since later SDL calls may replace the text.
  if (e == nullptr || *e == 0) {
    return {};
  }
  return base::New(e);
}

base::Result<SDL_GPUCommandBuffer*> calls::acquireCommandBuffer(SDL_GPUDevice* dev) {
  SDL_GPUCommandBuffer* cmd = s_->acquireCommandBuffer(dev);
  if (cmd == nullptr) {
    auto err = lastErr();
    return base::Fail(err ? err : base::New("SDL_AcquireGPUCommandBuffer failed"));
  }
  return cmd;
}

base::Error calls::swapchainTexture(SDL_GPUCommandBuffer* cmd, SDL_Window* win) {
  // Cleared first so that a failed acquire cannot leave the previous frame's texture and size
  // behind. Success can still come with a null texture, so the caller tests swapTexture() as well
  // as the error.
  swapTex_ = nullptr;
  swapW_ = swapH_ = 0;
  if (!s_->waitAndAcquireSwapchain(cmd, win, &swapTex_, &swapW_, &swapH_)) {
    auto err = lastErr();
    return err ? err : base::New("SDL_WaitAndAcquireGPUSwapchainTexture failed");
  }
  return {};
}

base::Error calls::submit(SDL_GPUCommandBuffer* cmd) {
  if (!s_->submit(cmd)) {
    auto err = lastErr();
    return err ? err : base::New("SDL_SubmitGPUCommandBuffer failed");
  }
  return {};
}

SDL_GPURenderPass* calls::beginRenderPass(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* tex, SDL_FColor clear,
                                          SDL_GPULoadOp load) {
  // Starting from zeros keeps nothing of the previous pass and leaves the fields not set below at
  // mip 0, layer 0 and no cycling. The clear colour matters only when load asks for a clear.
  target_ = SDL_GPUColorTargetInfo{};
  target_.texture = tex;
  target_.clear_color = clear;
  target_.load_op = load;
  target_.store_op = SDL_GPU_STOREOP_STORE;
  return s_->beginRenderPass(cmd, &target_, 1, nullptr);
}

void calls::endRenderPass(SDL_GPURenderPass* pass) { s_->endRenderPass(pass); }

void calls::bindPipeline(SDL_GPURenderPass* pass, SDL_GPUGraphicsPipeline* pipe) { s_->bindPipeline(pass, pipe); }

void calls::bindVertexStorage(SDL_GPURenderPass* pass, SDL_GPUBuffer* buf) {
  storage_ = buf;
  s_->bindVertexStorage(pass, 0, &storage_, 1);
}

void calls::bindSampler(SDL_GPURenderPass* pass, SDL_GPUTexture* tex, SDL_GPUSampler* smp) {
  binding_.texture = tex;
  binding_.sampler = smp;
  s_->bindSamplers(pass, 0, &binding_, 1);
}

const void* calls::uniform(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // Both push methods share this block, which works because SDL copies the data during the push.
  uniform_[0] = a;
  uniform_[1] = b;
  uniform_[2] = c;
  uniform_[3] = d;
  return uniform_;
}

void calls::pushVertexUniform(SDL_GPUCommandBuffer* cmd, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // uniform_ is an array, so sizeof gives 4 x 4 = 16 bytes; as a pointer it would give the
  // pointer's size.
  s_->pushVertexUniform(cmd, 0, uniform(a, b, c, d), sizeof uniform_);
}

void calls::pushFragmentUniform(SDL_GPUCommandBuffer* cmd, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  s_->pushFragmentUniform(cmd, 0, uniform(a, b, c, d), sizeof uniform_);
}

void calls::draw(SDL_GPURenderPass* pass, uint32_t vertices) { s_->drawPrimitives(pass, vertices, 1, 0, 0); }

void calls::setScissor(SDL_GPURenderPass* pass, int x, int y, int w, int h) {
  scissor_ = SDL_Rect{x, y, w, h};
  s_->setScissor(pass, &scissor_);
}

void calls::blit(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* from, SDL_GPUTexture* to, uint32_t w, uint32_t h) {
  blit_ = SDL_GPUBlitInfo{};
  blit_.source = SDL_GPUBlitRegion{from, 0, 0, 0, 0, w, h};
  blit_.destination = SDL_GPUBlitRegion{to, 0, 0, 0, 0, w, h};
  blit_.load_op = SDL_GPU_LOADOP_DONT_CARE;
  blit_.flip_mode = SDL_FLIP_NONE;
  // Both regions have the same size, so nearest filtering copies texels one to one.
  blit_.filter = SDL_GPU_FILTER_NEAREST;
  s_->blit(cmd, &blit_);
}

SDL_GPUCopyPass* calls::beginCopyPass(SDL_GPUCommandBuffer* cmd) { return s_->beginCopyPass(cmd); }

void calls::endCopyPass(SDL_GPUCopyPass* copy) { s_->endCopyPass(copy); }

void calls::uploadToBuffer(SDL_GPUCopyPass* copy, SDL_GPUTransferBuffer* xfer, SDL_GPUBuffer* buf, uint32_t size) {
  xferLoc_ = SDL_GPUTransferBufferLocation{xfer, 0};
  bufRegion_ = SDL_GPUBufferRegion{buf, 0, size};
  // Cycling lets SDL switch to fresh storage if earlier commands still use the buffer, so bytes
  // past size must not be expected to survive.
  s_->uploadToBuffer(copy, &xferLoc_, &bufRegion_, true);
}

void calls::uploadToTexture(SDL_GPUCopyPass* copy, SDL_GPUTransferBuffer* xfer, SDL_GPUTexture* tex, uint32_t w,
                            uint32_t h) {
  // Zero for the row length and the layer height tells SDL the rows are tightly packed, w texels
  // each.
  texXfer_ = SDL_GPUTextureTransferInfo{xfer, 0, 0, 0};
  texRegion_ = SDL_GPUTextureRegion{};
  texRegion_.texture = tex;
  texRegion_.w = w;
  texRegion_.h = h;
  texRegion_.d = 1;
  s_->uploadToTexture(copy, &texXfer_, &texRegion_, true);
}

base::Result<void*> calls::mapTransfer(SDL_GPUDevice* dev, SDL_GPUTransferBuffer* xfer) {
  // The pointer is for writing until unmapTransfer, which must come before an upload reads the
  // buffer.
  void* p = s_->mapXfer(dev, xfer, true);
  if (p == nullptr) {
    auto err = lastErr();
    return base::Fail(err ? err : base::New("SDL_MapGPUTransferBuffer failed"));
  }
  return p;
}

void calls::unmapTransfer(SDL_GPUDevice* dev, SDL_GPUTransferBuffer* xfer) { s_->unmapXfer(dev, xfer); }

float calls::displayScale(SDL_Window* win) { return s_->displayScale(win); }

std::pair<int, int> calls::sizeInPixels(SDL_Window* win) {
  // Zeroed first, so a query that writes nothing yields {0, 0} and not the sizes left by
  // windowSize, which shares these members.
  outW_ = outH_ = 0;
  s_->sizeInPixels(win, &outW_, &outH_);
  return {outW_, outH_};
}

std::pair<int, int> calls::windowSize(SDL_Window* win) {
  outW_ = outH_ = 0;
  s_->windowSize(win, &outW_, &outH_);
  return {outW_, outH_};
}

bool calls::pollEvent(int32_t timeoutMs) {
  if (timeoutMs <= 0) {
    return s_->pollEvent(&event_);
  }
  return s_->waitEventTimeout(&event_, timeoutMs);
}

}  // namespace vantrel::sdlgpu
