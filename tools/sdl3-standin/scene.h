/*
 * Loads SDL once and hands out its entry points, then drives them from one object that owns a
 * window, a device and what is created on them. open must return true before the upload and draw
 * helpers are used, since they go through the hot calls and pipelines it sets up. Data starts as
 * floats from box or as raw pixels, is copied through a transfer buffer by storage or texture, and
 * is read by the shaders when drawInstances or fullscreen records a draw. The caller supplies the
 * command buffer and render pass, and the destructor releases the handles.
 */
#pragma once
// Test and benchmark support for the stand-in: the library loaded through the
// sdlgpu loader, and one window on one device with the five pipelines made
// from the fixture shaders (testdata/*.vert, *.frag as SPIR-V), the hot calls,
// and helpers that upload instances and textures. VANTREL_STANDIN names the
// stand-in's file.
//
// Threading: the main thread, as SDL's video.
#include <stdlib.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "internal/render/sdlgpu/calls.h"
#include "internal/render/sdlgpu/load.h"

namespace vantrel::standin {

using namespace sdl3;

// The library loaded the program's way, through VANTREL_SDL3 (set to the
// stand-in unless already set) and the sdlgpu loader; null Lib pointers when
// the load failed (see loadError).
inline std::string& loadError() {
  static std::string e;
  return e;
}

inline const sdlgpu::General& sdl() {
  // The static initializer runs once, so the load is tried once and later calls reuse its result.
  // Even after a failure a reference comes back, so test loadError after the first call and before
  // using the pointers.
  static const sdlgpu::General* g = [] {
    // The last argument 0 keeps a value already in the environment.
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 0);
    auto path = sdlgpu::Load();
    if (!path) loadError() = path.error().Text();
    return &sdlgpu::Lib();
  }();
  return *g;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  // A file that can't be opened gives an empty vector, the same as an empty file; shader treats
  // both as missing.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The order is the index into Scene::pipes, so a change here must be matched by the assignments in
// open.
enum class P { Shape, Glyph, Blur, Over, Add };

inline SDL_GPUColorTargetBlendState blend(P p) {
  SDL_GPUColorTargetBlendState b{};
  if (p == P::Blur) return b;
  b.enable_blend = true;
  b.color_blend_op = b.alpha_blend_op = SDL_GPU_BLENDOP_ADD;
  b.src_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
  if (p == P::Add) {
    b.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
    b.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ZERO;
    b.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
  } else {
    b.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    b.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
    b.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  }
  return b;
}

// One window on one device, with the five fixture pipelines and the hot calls.
struct Scene {
  explicit Scene(std::string shaderDir) : shaders(std::move(shaderDir)) {}
  std::string shaders;
  std::string error;
  // Set only after SDL_Init succeeds, so the destructor quits just what was started.
  bool video = false;
  SDL_Window* win = nullptr;
  SDL_GPUDevice* dev = nullptr;
  SDL_GPUGraphicsPipeline* pipes[5] = {};
  SDL_GPUSampler* linear = nullptr;
  SDL_GPUSampler* nearest = nullptr;
  // Null until open succeeds. As a unique_ptr it also makes Scene non-copyable, which keeps the
  // raw handles with one owner.
  std::unique_ptr<sdlgpu::calls> c;
  std::vector<SDL_GPUBuffer*> buffers;
  std::vector<SDL_GPUTransferBuffer*> transfers;
  std::vector<SDL_GPUTexture*> textures;

  // The three counts must match the resources the SPIR-V declares. A missing file is recorded in
  // error, where failed will not overwrite it.
  SDL_GPUShader* shader(const char* name, bool fragment, uint32_t samplers, uint32_t storage, uint32_t uniforms) {
    auto code = readFile(shaders + "/" + name + ".spv");
    if (code.empty()) {
      error = shaders + "/" + name + ".spv: missing";
      return nullptr;
    }
    SDL_GPUShaderCreateInfo ci{};
    ci.code_size = code.size();
    ci.code = code.data();
    ci.entrypoint = "main";
    ci.format = SDL_GPU_SHADERFORMAT_SPIRV;
    ci.stage = fragment ? SDL_GPU_SHADERSTAGE_FRAGMENT : SDL_GPU_SHADERSTAGE_VERTEX;
    ci.num_samplers = samplers;
    ci.num_storage_buffers = storage;
    ci.num_uniform_buffers = uniforms;
    return sdl().SDL_CreateGPUShader(dev, &ci);
  }

  // Takes the target format from the swapchain, so the window must already be claimed. No vertex
  // input is described: the vertex shaders work without vertex buffers.
  SDL_GPUGraphicsPipeline* pipeline(SDL_GPUShader* vs, SDL_GPUShader* fs, SDL_GPUColorTargetBlendState b) {
    SDL_GPUColorTargetDescription cd{};
    cd.format = sdl().SDL_GetGPUSwapchainTextureFormat(dev, win);
    cd.blend_state = b;
    SDL_GPUGraphicsPipelineCreateInfo ci{};
    ci.vertex_shader = vs;
    ci.fragment_shader = fs;
    ci.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
    ci.target_info.color_target_descriptions = &cd;
    ci.target_info.num_color_targets = 1;
    return sdl().SDL_CreateGPUGraphicsPipeline(dev, &ci);
  }

  // Opens the window and device and makes the pipelines; false with the
  // reason in error.
  bool open(int w, int h) {
    if (!sdl().SDL_Init(SDL_INIT_VIDEO)) return failed();
    video = true;
    win = sdl().SDL_CreateWindow("standin", w, h, SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
    dev = sdl().SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
    if (win == nullptr || dev == nullptr || !sdl().SDL_ClaimWindowForGPUDevice(dev, win)) return failed();
    auto* inst = shader("inst.vert", false, 0, 1, 1);
    auto* full = shader("full.vert", false, 0, 0, 0);
    auto* plain = shader("plain.frag", true, 0, 0, 0);
    auto* page = shader("page.frag", true, 1, 0, 0);
    auto* fx = shader("fx.frag", true, 1, 0, 1);
    pipes[0] = pipeline(inst, plain, blend(P::Shape));
    pipes[1] = pipeline(inst, page, blend(P::Glyph));
    pipes[2] = pipeline(full, fx, blend(P::Blur));
    pipes[3] = pipeline(full, fx, blend(P::Over));
    pipes[4] = pipeline(full, fx, blend(P::Add));
    // The pipelines no longer need the shader objects once created. Releasing before the null
    // check below covers the failing path too.
    for (auto* s : {inst, full, plain, page, fx}) sdl().SDL_ReleaseGPUShader(dev, s);
    for (auto* p : pipes) {
      if (p == nullptr) return failed();
    }
    // A zeroed filter means nearest, so the first sampler needs no filter set; the same struct is
    // then switched to linear for the second.
    SDL_GPUSamplerCreateInfo si{};
    si.address_mode_u = si.address_mode_v = si.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    nearest = sdl().SDL_CreateGPUSampler(dev, &si);
    si.min_filter = si.mag_filter = SDL_GPU_FILTER_LINEAR;
    linear = sdl().SDL_CreateGPUSampler(dev, &si);
    auto hot = sdlgpu::Hot();
    if (!hot) {
      error = hot.error().Text();
      return false;
    }
    c = std::make_unique<sdlgpu::calls>(*hot);
    return true;
  }

  // Keeps a reason that is already set, and otherwise copies SDL's message at once, before another
  // call can replace it.
  bool failed() {
    if (error.empty()) error = sdl().SDL_GetError();
    return false;
  }

  // Also handles a scene that open left half built. The device must be idle before its resources
  // go, the window is released from the device before either is destroyed, and video shuts down
  // last.
  ~Scene() {
    if (dev != nullptr) {
      sdl().SDL_WaitForGPUIdle(dev);
      for (auto* p : pipes) {
        if (p) sdl().SDL_ReleaseGPUGraphicsPipeline(dev, p);
      }
      for (auto* b : buffers) sdl().SDL_ReleaseGPUBuffer(dev, b);
      for (auto* t : transfers) sdl().SDL_ReleaseGPUTransferBuffer(dev, t);
      for (auto* t : textures) sdl().SDL_ReleaseGPUTexture(dev, t);
      if (linear) sdl().SDL_ReleaseGPUSampler(dev, linear);
      if (nearest) sdl().SDL_ReleaseGPUSampler(dev, nearest);
      if (win) sdl().SDL_ReleaseWindowFromGPUDevice(dev, win);
      sdl().SDL_DestroyGPUDevice(dev);
    }
    if (win) sdl().SDL_DestroyWindow(win);
    if (video) sdl().SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  // A storage buffer holding the floats, uploaded in one copy pass of cmd.
  SDL_GPUBuffer* storage(SDL_GPUCommandBuffer* cmd, const std::vector<float>& f) {
    // Size in bytes: one box record of 16 floats takes 64.
    uint32_t size = static_cast<uint32_t>(f.size() * 4);
    SDL_GPUBufferCreateInfo bi{SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ, size, 0};
    SDL_GPUTransferBufferCreateInfo ti{SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, size, 0};
    auto* buf = sdl().SDL_CreateGPUBuffer(dev, &bi);
    auto* xfer = sdl().SDL_CreateGPUTransferBuffer(dev, &ti);
    // Recorded before the mapping can fail, so the destructor releases both even when null is
    // returned.
    buffers.push_back(buf);
    transfers.push_back(xfer);
    auto p = c->mapTransfer(dev, xfer);
    if (!p) return nullptr;
    std::memcpy(*p, f.data(), size);
    c->unmapTransfer(dev, xfer);
    // Passes can't nest, so cmd must have no render pass open here. The copy takes effect only
    // once the caller submits cmd.
    auto* copy = c->beginCopyPass(cmd);
    c->uploadToBuffer(copy, xfer, buf, size);
    c->endCopyPass(copy);
    return buf;
  }

  SDL_GPUTexture* texture(SDL_GPUCommandBuffer* cmd, SDL_GPUTextureFormat fmt, uint32_t w, uint32_t h,
                          const std::vector<uint8_t>& pixels) {
    SDL_GPUTextureCreateInfo ci{};
    ci.type = SDL_GPU_TEXTURETYPE_2D;
    ci.format = fmt;
    // R8 textures can only be sampled; other formats can also be rendered into.
    ci.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | (fmt == SDL_GPU_TEXTUREFORMAT_R8_UNORM ? 0 : SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
    ci.width = w;
    ci.height = h;
    ci.layer_count_or_depth = 1;
    ci.num_levels = 1;
    auto* t = sdl().SDL_CreateGPUTexture(dev, &ci);
    if (t == nullptr) return nullptr;
    textures.push_back(t);
    // With no pixels the contents stay undefined until something is drawn into the texture.
    // Otherwise the vector must hold w * h texels: 4 by 2 in R8 is 8 bytes.
    if (!pixels.empty()) {
      SDL_GPUTransferBufferCreateInfo ti{SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, static_cast<uint32_t>(pixels.size()), 0};
      auto* xfer = sdl().SDL_CreateGPUTransferBuffer(dev, &ti);
      transfers.push_back(xfer);
      auto p = c->mapTransfer(dev, xfer);
      if (!p) return nullptr;
      std::memcpy(*p, pixels.data(), pixels.size());
      c->unmapTransfer(dev, xfer);
      auto* copy = c->beginCopyPass(cmd);
      c->uploadToTexture(copy, xfer, t, w, h);
      c->endCopyPass(copy);
    }
    return t;
  }

  // For Shape and Glyph, the pipelines built on the instance vertex shader. Glyph also samples a
  // texture, which the caller must bind on the pass.
  void drawInstances(SDL_GPURenderPass* pass, SDL_GPUCommandBuffer* cmd, P kind, SDL_GPUBuffer* buf, uint32_t w,
                     uint32_t h, uint32_t first, uint32_t count) {
    c->bindPipeline(pass, pipes[static_cast<int>(kind)]);
    c->bindVertexStorage(pass, buf);
    // The uniform is pushed as 32-bit words, so the floats travel as their bit patterns (800.0f as
    // 0x44480000) beside the integer first.
    c->pushVertexUniform(cmd, std::bit_cast<uint32_t>(float(w)), std::bit_cast<uint32_t>(float(h)), first, 0);
    // Six vertices, two triangles, per instance: a count of 3 draws 18.
    c->draw(pass, count * 6);
  }

  // For Blur, Over and Add. Three vertices make a single triangle, with no storage buffer bound;
  // src must not be the target of the same pass.
  void fullscreen(SDL_GPURenderPass* pass, SDL_GPUCommandBuffer* cmd, P kind, SDL_GPUTexture* src, float a, float b) {
    c->bindPipeline(pass, pipes[static_cast<int>(kind)]);
    c->bindSampler(pass, src, linear);
    c->pushFragmentUniform(cmd, std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b), 0, 0);
    c->draw(pass, 3);
  }
};

// Instance records: four vectors of four floats each.
inline void box(std::vector<float>& v, float x0, float y0, float x1, float y1, float r, float w, float code,
                SDL_FColor c, float cx0 = 0, float cy0 = 0, float cx1 = 1e6f, float cy1 = 1e6f) {
  // The order is the layout the vertex shader reads from the storage buffer. The literal 0 fills
  // the second vector, so each record stays at 16 floats.
  v.insert(v.end(), {x0, y0, x1, y1, r, w, code, 0, c.r, c.g, c.b, c.a, cx0, cy0, cx1, cy1});
}

}  // namespace vantrel::standin
