// The stand-in SDL3 library drawing a full frame the way the renderer does:
// 1600×1000 pixels, 10,000 shapes of 4 to 40 pixels, 20,000 glyphs of 13
// pixels, the far layer blurred at depth 1 and the emissive layer with bloom,
// in the renderer's passes (one copy pass, blur passes at half size, the main
// pass, the bloom pass). One iteration is one whole frame: acquiring the
// command buffer and swapchain texture, the uploads, every pass, and the
// submit that presents it (under Xvfb, into the X window and through the
// X server's copy). Counters: fps, and allocs per warm frame in the
// stand-in (its operator new calls count here). Offscreen (memory windows)
// and under Xvfb (SDL2 windows); the stand-in is found beside this build
// (build/sdl3-standin) unless VANTREL_SDL3 names it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <random>
#include <string>

#include "base/testing/alloc_counter.h"
#include "base/testing/xvfb.h"

namespace {

std::string buildDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::string dir = exe.substr(0, exe.rfind('/'));
  return dir.substr(0, dir.rfind('/'));  // build/bench -> build
}

const char* standinPath() {
  static std::string p = buildDir() + "/sdl3-standin/libSDL3.so.0";
  return p.c_str();
}

}  // namespace

#define VANTREL_STANDIN standinPath()
#include "tools/sdl3-standin/scene.h"

namespace {

using namespace vantrel;
using namespace vantrel::standin;

constexpr uint32_t W = 1600, H = 1000;
constexpr uint32_t kShapes = 10000, kGlyphs = 20000, kPage = 1024;

struct Frame {
  Scene s{buildDir() + "/tools/sdl3-standin/shaders"};
  SDL_GPUBuffer* shapes = nullptr;
  SDL_GPUBuffer* glyphs = nullptr;
  SDL_GPUTransferBuffer* shapeXfer = nullptr;
  SDL_GPUTransferBuffer* glyphXfer = nullptr;
  SDL_GPUTexture* page = nullptr;
  SDL_GPUTexture* sharp = nullptr;
  SDL_GPUTexture* glowA = nullptr;
  SDL_GPUTexture* glowB = nullptr;
  std::vector<float> shapeData, glyphData;

  std::string open() {
    if (!sdl().SDL_Init(SDL_INIT_VIDEO)) return loadError().empty() ? sdl().SDL_GetError() : loadError();
    sdl().SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (!s.open(static_cast<int>(W), static_cast<int>(H))) return s.error;
    std::mt19937 rng(7);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    for (uint32_t i = 0; i < kShapes; i++) {
      float x = uni(0, W - 40), y = uni(0, H - 40), w = uni(4, 40), h = uni(4, 40);
      float code = static_cast<float>(i % 3);
      SDL_FColor c{uni(0, 1), uni(0, 1), uni(0, 1), uni(0.5f, 1)};
      if (code == 2) {
        box(shapeData, x, y, x + w, y + h, 0, uni(1, 3), 2, c);
      } else {
        box(shapeData, x, y, x + w, y + h, uni(0, 8), code == 1 ? 1.5f : 0, code, c);
      }
    }
    for (uint32_t i = 0; i < kGlyphs; i++) {
      float x = std::round(uni(0, W - 10)), y = std::round(uni(0, H - 14));
      float cell = static_cast<float>(i % 4096);
      float u = std::fmod(cell, 64) * 16 / kPage, v = std::floor(cell / 64) * 16 / kPage;
      glyphData.insert(glyphData.end(), {x, y, x + 8, y + 13, u, v, u + 8.0f / kPage, v + 13.0f / kPage, 0.9f, 0.9f,
                                         0.95f, 1, 0, 0, float(W), float(H)});
    }
    std::vector<uint8_t> pagePixels(kPage * kPage);
    for (size_t i = 0; i < pagePixels.size(); i++) pagePixels[i] = (i * 2654435761u >> 24) & 0xff;
    auto setup = s.c->acquireCommandBuffer(s.dev);
    if (!setup) return setup.error().Text();
    auto fmt = sdl().SDL_GetGPUSwapchainTextureFormat(s.dev, s.win);
    page = s.texture(*setup, SDL_GPU_TEXTUREFORMAT_R8_UNORM, kPage, kPage, pagePixels);
    sharp = s.texture(*setup, fmt, W, H, {});
    glowA = s.texture(*setup, fmt, W / 2, H / 2, {});
    glowB = s.texture(*setup, fmt, W / 2, H / 2, {});
    if (s.c->submit(*setup)) return sdl().SDL_GetError();
    auto make = [&](uint32_t size, SDL_GPUBuffer*& buf, SDL_GPUTransferBuffer*& xfer) {
      SDL_GPUBufferCreateInfo bi{SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ, size, 0};
      SDL_GPUTransferBufferCreateInfo ti{SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, size, 0};
      buf = sdl().SDL_CreateGPUBuffer(s.dev, &bi);
      xfer = sdl().SDL_CreateGPUTransferBuffer(s.dev, &ti);
      s.buffers.push_back(buf);
      s.transfers.push_back(xfer);
    };
    make(kShapes * 64, shapes, shapeXfer);
    make(kGlyphs * 64, glyphs, glyphXfer);
    if (page == nullptr || sharp == nullptr || shapes == nullptr || glyphXfer == nullptr) return sdl().SDL_GetError();
    return {};
  }

  void upload(SDL_GPUCommandBuffer* cmd) {
    auto* copy = s.c->beginCopyPass(cmd);
    for (auto [xfer, buf, data] : {std::tuple{shapeXfer, shapes, &shapeData}, std::tuple{glyphXfer, glyphs, &glyphData}}) {
      auto p = s.c->mapTransfer(s.dev, xfer);
      std::memcpy(*p, data->data(), data->size() * 4);
      s.c->unmapTransfer(s.dev, xfer);
      s.c->uploadToBuffer(copy, xfer, buf, static_cast<uint32_t>(data->size() * 4));
    }
    s.c->endCopyPass(copy);
  }

  void glyphBatch(SDL_GPURenderPass* pass, SDL_GPUCommandBuffer* cmd, uint32_t first, uint32_t count) {
    s.c->bindPipeline(pass, s.pipes[static_cast<int>(P::Glyph)]);
    s.c->bindVertexStorage(pass, glyphs);
    s.c->bindSampler(pass, page, s.nearest);
    s.c->pushVertexUniform(cmd, std::bit_cast<uint32_t>(float(W)), std::bit_cast<uint32_t>(float(H)), first, 0);
    s.c->draw(pass, count * 6);
  }

  void blur(SDL_GPUCommandBuffer* cmd, float r) {
    auto* pass = s.c->beginRenderPass(cmd, glowA, {0, 0, 0, 0}, SDL_GPU_LOADOP_DONT_CARE);
    s.fullscreen(pass, cmd, P::Blur, sharp, r / W, 0);
    s.c->endRenderPass(pass);
    pass = s.c->beginRenderPass(cmd, glowB, {0, 0, 0, 0}, SDL_GPU_LOADOP_DONT_CARE);
    s.fullscreen(pass, cmd, P::Blur, glowA, 0, r / H);
    s.c->endRenderPass(pass);
  }

  bool draw() {
    auto cmd = s.c->acquireCommandBuffer(s.dev);
    if (!cmd || s.c->swapchainTexture(*cmd, s.win)) return false;
    SDL_GPUTexture* swap = s.c->swapTexture();
    upload(*cmd);
    // Far layer, blurred at depth 1 (radius 0.75 px at scale 1).
    auto* pass = s.c->beginRenderPass(*cmd, sharp, {0, 0, 0, 0}, SDL_GPU_LOADOP_CLEAR);
    s.drawInstances(pass, *cmd, P::Shape, shapes, W, H, 0, 2000);
    s.c->endRenderPass(pass);
    blur(*cmd, 0.75f);
    // Main pass: base before the far layer, the far layer, the rest of base.
    pass = s.c->beginRenderPass(*cmd, swap, {0.05f, 0.06f, 0.08f, 1}, SDL_GPU_LOADOP_CLEAR);
    s.drawInstances(pass, *cmd, P::Shape, shapes, W, H, 2000, 3000);
    s.fullscreen(pass, *cmd, P::Over, glowB, 1, 0);
    glyphBatch(pass, *cmd, 0, 16000);
    s.drawInstances(pass, *cmd, P::Shape, shapes, W, H, 5000, 3000);
    s.c->endRenderPass(pass);
    // Emissive layer with bloom (radius 3 px), then the overlay.
    pass = s.c->beginRenderPass(*cmd, sharp, {0, 0, 0, 0}, SDL_GPU_LOADOP_CLEAR);
    s.drawInstances(pass, *cmd, P::Shape, shapes, W, H, 8000, 1000);
    glyphBatch(pass, *cmd, 16000, 2000);
    s.c->endRenderPass(pass);
    blur(*cmd, 3);
    pass = s.c->beginRenderPass(*cmd, swap, {0, 0, 0, 0}, SDL_GPU_LOADOP_LOAD);
    s.fullscreen(pass, *cmd, P::Add, glowB, 0.8f, 0);
    s.fullscreen(pass, *cmd, P::Over, sharp, 1, 0);
    s.drawInstances(pass, *cmd, P::Shape, shapes, W, H, 9000, 1000);
    glyphBatch(pass, *cmd, 18000, 2000);
    s.c->endRenderPass(pass);
    return !s.c->submit(*cmd);
  }
};

void runFrames(benchmark::State& state) {
  Frame f;
  if (std::string err = f.open(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (int i = 0; i < 3; i++) f.draw();  // warm: storage, scratch rows, worker threads
  size_t allocs = 0;
  for (auto _ : state) {
    base::AllocCounter counter;
    if (!f.draw()) {
      state.SkipWithError(sdl().SDL_GetError());
      return;
    }
    allocs += counter.Count();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_StandinFrameOffscreen(benchmark::State& state) {
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  runFrames(state);
  unsetenv("SDL_VIDEO_DRIVER");
}
BENCHMARK(BM_StandinFrameOffscreen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandinFrameXvfb(benchmark::State& state) {
  auto x = base::Xvfb::Start(1920, 1200);
  if (!x) {
    state.SkipWithError(x.error().Text().c_str());
    return;
  }
  setenv("DISPLAY", (*x)->Display().c_str(), 1);
  unsetenv("SDL_VIDEO_DRIVER");
  runFrames(state);
  unsetenv("DISPLAY");
}
BENCHMARK(BM_StandinFrameXvfb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
