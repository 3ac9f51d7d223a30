#pragma once
// Shared state of the stand-in libSDL3.so.0: errors, the injected failures,
// the GPU call log, windows, and the GPU objects the software pipelines use.
//
// Threading: SDL_PushEvent and the hook's setters may come from any thread
// and take mu(); everything else runs on the thread that owns video (the
// main thread), as SDL requires.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/render/sdl3/sdl3.h"
#include "tools/sdl3-standin/rows.h"

namespace vantrel::standin {

using namespace vantrel::sdl3;

std::mutex& mu();

// SDL_SetError: the thread's error text; returns false for `return fail(...)`.
bool fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void setError(const std::string& text);

// True when the hook asked this call of fn to fail (then the SDL error is set).
bool injectedFailure(const char* fn);

// Record-only switch.
bool recordOnly();

// The GPU call log: one record per call, formatted on demand.
enum class Arg : uint8_t { None, U, I, F, Hex, Handle, Text, Bool, Op };
struct LogRecord {
  const char* name = nullptr;
  uint8_t n = 0;
  Arg kinds[8] = {};
  uint64_t words[8] = {};
  const char* handleKinds[8] = {};
};
class CallLog {
 public:
  LogRecord& add(const char* name);  // the record to fill; overwrites the oldest when full
  size_t size() const;
  size_t format(size_t i, char* buf, size_t cap) const;
  void clear();

 private:
  static constexpr size_t kCap = 1 << 12;
  std::vector<LogRecord> ring_ = std::vector<LogRecord>(kCap);
  size_t next_ = 0;
  size_t count_ = 0;
};
CallLog& callLog();

// Fills a record: logCall("SDL_DrawGPUPrimitives").handle("pass", id).u(n)...
struct Logger {
  LogRecord& r;
  Logger& u(uint64_t v) { return put(Arg::U, v); }
  Logger& i(int64_t v) { return put(Arg::I, static_cast<uint64_t>(v)); }
  Logger& f(float v);
  Logger& hex(uint64_t v) { return put(Arg::Hex, v); }
  Logger& b(bool v) { return put(Arg::Bool, v ? 1 : 0); }
  Logger& handle(const char* kind, uint64_t id) {
    if (r.n < 8) r.handleKinds[r.n] = kind;
    return put(Arg::Handle, id);
  }
  Logger& op(const char* name) {
    if (r.n < 8) r.handleKinds[r.n] = name;
    return put(Arg::Op, 0);
  }
  Logger& put(Arg k, uint64_t v) {
    if (r.n < 8) {
      r.kinds[r.n] = k;
      r.words[r.n] = v;
      r.n++;
    }
    return *this;
  }
};
Logger logCall(const char* name);

// ---- GPU objects ----
enum class Pipe : uint8_t { Shape, Glyph, Blur, Over, Add };

// Texels [x0, x1) × [y0, y1).
struct Cut {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint64_t at = 0;  // the texture's write count at the last write into it
};
inline constexpr int kCuts = 16;

struct Texture {
  uint64_t id = 0;
  uint32_t w = 0, h = 0;
  SDL_GPUTextureFormat format = 0;
  uint32_t bpp = 4;  // RGBA8 for colour formats, 1 for R8
  std::vector<uint8_t> data;
  // The writes recorded into it (clears, draws, uploads) and their count up
  // to the last one that could touch any texel: every write since stayed in
  // cuts (the last one grown when more are needed); the writes after count
  // n touched only the cuts whose at is above n. A forgotten cut counts as
  // a write that could touch any texel, at its at.
  uint64_t writes = 0, wholeAt = 0;
  Cut cuts[kCuts];
  int nCuts = 0;
  bool opaque = false;  // every texel's alpha is 1: cleared opaque, blended over since
  // It holds an exact copy of texture copyOf as that was at its write count
  // copyAt, made when its own count was copyDone (0: none).
  uint64_t copyOf = 0, copyAt = 0, copyDone = 0;
  uint64_t presentedAt = UINT64_MAX;  // writes when last presented
  // The writes its last reader of cuts (a present, a copy of it) caught up
  // with: cuts no newer are forgotten once more are needed.
  uint64_t seenAt = 0;
};

// Notes a write into t that touches only cut (null: any texel).
void noteWrite(Texture& t, const Cut* cut);

struct Buffer {
  uint64_t id = 0;
  std::vector<uint8_t> data;
};

struct TransferBuffer {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  bool mapped = false;
};

struct Sampler {
  uint64_t id = 0;
  bool linear = false;
};

struct Shader {
  uint64_t id = 0;
  SDL_GPUShaderStage stage = 0;
  uint32_t samplers = 0, storageBuffers = 0, uniforms = 0, storageTextures = 0;
};

struct Pipeline {
  uint64_t id = 0;
  Pipe kind = Pipe::Shape;
};

// The fixed state a draw reads.
struct DrawState {
  Texture* target = nullptr;
  Pipeline* pipe = nullptr;
  Buffer* storage = nullptr;
  Texture* tex = nullptr;
  Sampler* sampler = nullptr;
  uint32_t vertexUniform[4] = {};
  uint32_t fragmentUniform[4] = {};
  bool scissored = false;  // draws touch only scissor
  Cut scissor;
};

// Draws are recorded per target and run in software when flushDraws is
// called: at the end of a render pass, and before anything that reads,
// writes or frees what recorded draws use (uploads, releases, swapchain
// changes, presenting, the hook's texture reads). A draw for another target
// flushes the ones recorded before it.
//
// Records one draw of vertices vertices.
void rasterize(const DrawState& s, uint32_t vertices);
// Records filling a colour target with a straight colour.
void clearTexture(Texture& t, const SDL_FColor& c);
// Runs the recorded clears and draws.
void flushDraws();
// Copies from's texels over the whole of to, a texture of its size, at once:
// only from's cuts when to holds the copy before.
void copyTexture(Texture& to, Texture& from);
// Sizes what a full-screen draw sampling a texture width texels wide into a
// target as wide needs, so that the first such draw allocates nothing.
void reserveFullDraw(uint32_t width);
// Draws run the baseline kernels from the next pass on, even where the CPU
// has AVX2 (the hook's switch).
void useBaselineKernels(bool on);

// Writes RGBA rows as a PNG file; false with the reason in err.
bool writePNG(const std::string& path, const uint8_t* rgba, int w, int h, std::string& err);

// ---- windows (video.cpp), used by gpu.cpp ----
struct Window;
Window* findWindow(SDL_Window* w);
SDL_WindowID windowId(const Window* w);
void windowPixels(const Window* w, int* pw, int* ph);
bool windowMinimized(const Window* w);
bool windowSupportsMode(const Window* w, SDL_GPUPresentMode mode);
// Shows a presented frame (RGBA) and keeps it as the window's last frame.
// Only the texels written since the last present are compared with the
// frame before when its writes since stayed in cuts.
void presentFrame(Window* w, Texture& frame);

}  // namespace vantrel::standin
