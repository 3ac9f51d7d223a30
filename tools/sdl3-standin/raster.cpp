// The five pipelines in software. Colour targets hold RGBA8 texels and blend
// as a GPU does with unorm targets: in floating point, rounded on store.
//
//   shape   instance records (box, outline, line) with a rounded-box
//           distance, premultiplied over
//   glyph   quads sampling an R8 page, premultiplied over
//   blur    nine-tap Gaussian along a step, replacing the target
//   over    texture × gain, premultiplied over
//   add     texture × gain, additive colour, destination alpha kept
//
// A draw is split into horizontal bands shared by a few worker threads; a warm
// draw allocates nothing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/sdl3-standin/standin.h"

namespace vantrel::standin {
namespace {

typedef float v4 __attribute__((vector_size(16)));

struct Unorm {
  float f[256];
  Unorm() {
    for (int i = 0; i < 256; i++) f[i] = static_cast<float>(i) / 255.0f;
  }
};
const Unorm unorm;

inline v4 load(const uint8_t* p) {
  return v4{unorm.f[p[0]], unorm.f[p[1]], unorm.f[p[2]], unorm.f[p[3]]};
}

inline uint8_t toUnorm(float v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

inline void store(uint8_t* p, v4 c) {
  p[0] = toUnorm(c[0]);
  p[1] = toUnorm(c[1]);
  p[2] = toUnorm(c[2]);
  p[3] = toUnorm(c[3]);
}

inline void over(uint8_t* p, v4 src) {
  v4 d = load(p);
  store(p, src + d * (1.0f - src[3]));
}

inline float asFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// ---- worker pool ----

using BandFn = void (*)(const void* ctx, int y0, int y1);

class Pool {
 public:
  Pool() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    n = std::clamp(n, 1, 4);
    if (const char* e = std::getenv("VANTREL_STANDIN_THREADS"); e != nullptr && *e != 0) {
      n = std::clamp(std::atoi(e), 1, 64);
    }
    for (int i = 1; i < n; i++) threads_.emplace_back([this] { work(); });
    workers_ = n;
  }

  int workers() const { return workers_; }

  // Runs fn over rows [0, h) in bands of rows rows each.
  void run(BandFn fn, const void* ctx, int h, int rows) {
    if (h <= 0) return;
    int bands = (h + rows - 1) / rows;
    if (threads_.empty() || bands == 1) {
      fn(ctx, 0, h);
      return;
    }
    {
      std::lock_guard lock(m_);
      fn_ = fn;
      ctx_ = ctx;
      h_ = h;
      rows_ = rows;
      bands_ = bands;
      next_.store(0);
      busy_ = static_cast<int>(threads_.size());
      gen_++;
    }
    cv_.notify_all();
    pull(fn, ctx, h, rows, bands);
    std::unique_lock lock(m_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void pull(BandFn fn, const void* ctx, int h, int rows, int bands) {
    for (;;) {
      int b = next_.fetch_add(1);
      if (b >= bands) return;
      int y0 = b * rows;
      fn(ctx, y0, std::min(h, y0 + rows));
    }
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      BandFn fn;
      const void* ctx;
      int h, rows, bands;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return gen_ != seen; });
        seen = gen_;
        fn = fn_;
        ctx = ctx_;
        h = h_;
        rows = rows_;
        bands = bands_;
      }
      pull(fn, ctx, h, rows, bands);
      std::lock_guard lock(m_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  int workers_ = 1;
  std::mutex m_;
  std::condition_variable cv_, done_;
  uint64_t gen_ = 0;
  BandFn fn_ = nullptr;
  const void* ctx_ = nullptr;
  int h_ = 0, rows_ = 0, bands_ = 0;
  std::atomic<int> next_{0};
  int busy_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // left running until the process ends
  return *p;
}

// Rows of pixel centres inside [lo, hi): the first and one past the last.
inline void span(float lo, float hi, int limit, int& a, int& b) {
  a = static_cast<int>(std::ceil(lo - 0.5f));
  b = static_cast<int>(std::ceil(hi - 0.5f));
  a = std::max(a, 0);
  b = std::min(b, limit);
}

struct InstanceDraw {
  const DrawState* s;
  const float* rec;  // 16 floats per instance
  uint32_t count;
  float sx, sy;  // target pixels per instance pixel
};

void shapeBand(const void* ctx, int y0, int y1) {
  const auto& d = *static_cast<const InstanceDraw*>(ctx);
  Texture& t = *d.s->target;
  const int W = static_cast<int>(t.w);
  for (uint32_t i = 0; i < d.count; i++) {
    const float* r = d.rec + static_cast<size_t>(i) * 16;
    float code = r[6], width = r[5], radius = r[4];
    float mx, my, dx = 1, dy = 0, hx, hy;
    if (code == 2.0f) {
      float vx = r[2] - r[0], vy = r[3] - r[1];
      float len = std::sqrt(vx * vx + vy * vy);
      if (len > 0) {
        dx = vx / len;
        dy = vy / len;
      }
      hx = len * 0.5f;
      hy = width * 0.5f;
      mx = (r[0] + r[2]) * 0.5f;
      my = (r[1] + r[3]) * 0.5f;
    } else {
      hx = (r[2] - r[0]) * 0.5f;
      hy = (r[3] - r[1]) * 0.5f;
      mx = (r[0] + r[2]) * 0.5f;
      my = (r[1] + r[3]) * 0.5f;
    }
    float ex = hx + 1, ey = hy + 1;
    // The quad's corners bound the pixels it can cover.
    float bx = std::fabs(dx) * ex + std::fabs(dy) * ey, by = std::fabs(dy) * ex + std::fabs(dx) * ey;
    int xa, xb, ya, yb, cxa, cxb, cya, cyb;
    span((mx - bx) * d.sx, (mx + bx) * d.sx, W, xa, xb);
    span((my - by) * d.sy, (my + by) * d.sy, y1, ya, yb);
    ya = std::max(ya, y0);
    span(r[12], r[14], W, cxa, cxb);
    span(r[13], r[15], y1, cya, cyb);
    xa = std::max(xa, cxa);
    xb = std::min(xb, cxb);
    ya = std::max(ya, cya);
    yb = std::min(yb, cyb);
    if (xa >= xb || ya >= yb) continue;
    float rad = std::min({radius, hx, hy});
    if (rad < 0) rad = 0;
    v4 rgb{r[8], r[9], r[10], 1.0f};
    float ca = r[11];
    bool outline = code == 1.0f;
    for (int y = ya; y < yb; y++) {
      uint8_t* row = t.data.data() + static_cast<size_t>(y) * W * 4;
      float py = (y + 0.5f) / d.sy - my;
      for (int x = xa; x < xb; x++) {
        float px = (x + 0.5f) / d.sx - mx;
        float lx = px * dx + py * dy, ly = -px * dy + py * dx;
        if (std::fabs(lx) > ex || std::fabs(ly) > ey) continue;
        float qx = std::fabs(lx) - hx + rad, qy = std::fabs(ly) - hy + rad;
        float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
        float dist = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - rad;
        float cov = std::clamp(0.5f - dist, 0.0f, 1.0f);
        if (outline) cov -= std::clamp(0.5f - (dist + width), 0.0f, 1.0f);
        float a = ca * cov;
        if (a <= 0) continue;
        v4 src = rgb * a;
        src[3] = a;
        over(row + x * 4, src);
      }
    }
  }
}

inline float sampleR8(const Texture& t, bool linear, float u, float v) {
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  if (!linear) {
    int x = std::clamp(static_cast<int>(std::floor(u * W)), 0, W - 1);
    int y = std::clamp(static_cast<int>(std::floor(v * H)), 0, H - 1);
    return unorm.f[t.data[static_cast<size_t>(y) * W + x]];
  }
  float fx = u * W - 0.5f, fy = v * H - 0.5f;
  int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  float ax = fx - x0, ay = fy - y0;
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, W - 1);
    y = std::clamp(y, 0, H - 1);
    return unorm.f[t.data[static_cast<size_t>(y) * W + x]];
  };
  float top = at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax;
  float bot = at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax;
  return top * (1 - ay) + bot * ay;
}

void glyphBand(const void* ctx, int y0, int y1) {
  const auto& d = *static_cast<const InstanceDraw*>(ctx);
  Texture& t = *d.s->target;
  const Texture& page = *d.s->tex;
  bool linear = d.s->sampler->linear;
  const int W = static_cast<int>(t.w);
  for (uint32_t i = 0; i < d.count; i++) {
    const float* r = d.rec + static_cast<size_t>(i) * 16;
    float rw = r[2] - r[0], rh = r[3] - r[1];
    if (!(rw > 0) || !(rh > 0)) continue;
    int xa, xb, ya, yb, cxa, cxb, cya, cyb;
    span(r[0] * d.sx, r[2] * d.sx, W, xa, xb);
    span(r[1] * d.sy, r[3] * d.sy, y1, ya, yb);
    ya = std::max(ya, y0);
    span(r[12], r[14], W, cxa, cxb);
    span(r[13], r[15], y1, cya, cyb);
    xa = std::max(xa, cxa);
    xb = std::min(xb, cxb);
    ya = std::max(ya, cya);
    yb = std::min(yb, cyb);
    if (xa >= xb || ya >= yb) continue;
    float du = (r[6] - r[4]) / rw, dv = (r[7] - r[5]) / rh;
    v4 rgb{r[8], r[9], r[10], 1.0f};
    float ca = r[11];
    for (int y = ya; y < yb; y++) {
      uint8_t* row = t.data.data() + static_cast<size_t>(y) * W * 4;
      float v = r[5] + ((y + 0.5f) / d.sy - r[1]) * dv;
      for (int x = xa; x < xb; x++) {
        float u = r[4] + ((x + 0.5f) / d.sx - r[0]) * du;
        float a = ca * sampleR8(page, linear, u, v);
        if (a <= 0) continue;
        v4 src = rgb * a;
        src[3] = a;
        over(row + x * 4, src);
      }
    }
  }
}

// ---- full-screen pipelines ----

constexpr float kTapWeight[5] = {0.227f, 0.1946f, 0.1216f, 0.0541f, 0.0162f};

// Per-thread rows of floating-point texels, grown once.
struct Scratch {
  std::vector<v4> a, b;
};
thread_local Scratch scratch;

inline void ensure(std::vector<v4>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

struct FullDraw {
  const DrawState* s;
  Pipe kind;
  float stepX, stepY, gain;
  const int* ux0;  // per target column: left source texel and weight of the right one
  const float* uxf;
};

// One source row blended from two rows: (1 - f) * row j0 + f * row j1.
inline void mixRows(const Texture& src, int j0, int j1, float f, v4* out) {
  const int W = static_cast<int>(src.w);
  const uint8_t* a = src.data.data() + static_cast<size_t>(j0) * W * 4;
  const uint8_t* b = src.data.data() + static_cast<size_t>(j1) * W * 4;
  for (int i = 0; i < W; i++) out[i] = load(a + i * 4) * (1 - f) + load(b + i * 4) * f;
}

inline void rowPos(float v, int H, int& j0, int& j1, float& f) {
  float fy = v * H - 0.5f;
  int j = static_cast<int>(std::floor(fy));
  f = fy - j;
  j0 = std::clamp(j, 0, H - 1);
  j1 = std::clamp(j + 1, 0, H - 1);
}

inline v4 lerpRow(const v4* row, int W, float x) {
  float fx = x - 0.5f;
  int i = static_cast<int>(std::floor(fx));
  float f = fx - i;
  int i0 = std::clamp(i, 0, W - 1), i1 = std::clamp(i + 1, 0, W - 1);
  return row[i0] * (1 - f) + row[i1] * f;
}

void fullBand(const void* ctx, int y0, int y1) {
  const auto& d = *static_cast<const FullDraw*>(ctx);
  Texture& t = *d.s->target;
  const Texture& src = *d.s->tex;
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  const int SW = static_cast<int>(src.w), SH = static_cast<int>(src.h);
  Scratch& sc = scratch;
  ensure(sc.a, static_cast<size_t>(SW));
  ensure(sc.b, static_cast<size_t>(SW));
  for (int y = y0; y < y1; y++) {
    float v = (y + 0.5f) / H;
    uint8_t* row = t.data.data() + static_cast<size_t>(y) * W * 4;
    if (d.kind == Pipe::Blur && d.stepY == 0) {
      int j0, j1;
      float f;
      rowPos(v, SH, j0, j1, f);
      mixRows(src, j0, j1, f, sc.a.data());
      for (int x = 0; x < W; x++) {
        float u = (x + 0.5f) / W;
        v4 acc = lerpRow(sc.a.data(), SW, u * SW) * kTapWeight[0];
        for (int n = 1; n <= 4; n++) {
          acc += (lerpRow(sc.a.data(), SW, (u + n * d.stepX) * SW) +
                  lerpRow(sc.a.data(), SW, (u - n * d.stepX) * SW)) *
                 kTapWeight[n];
        }
        store(row + x * 4, acc);
      }
      continue;
    }
    v4* line = sc.b.data();
    if (d.kind == Pipe::Blur) {
      // Taps along y (and x when the step has both): rows mixed per tap.
      if (d.stepX == 0) {
        for (int i = 0; i < SW; i++) line[i] = v4{0, 0, 0, 0};
        for (int n = -4; n <= 4; n++) {
          int j0, j1;
          float f;
          rowPos(v + n * d.stepY, SH, j0, j1, f);
          mixRows(src, j0, j1, f, sc.a.data());
          float w = kTapWeight[n < 0 ? -n : n];
          for (int i = 0; i < SW; i++) line[i] += sc.a[i] * w;
        }
        for (int x = 0; x < W; x++) {
          v4 c = line[d.ux0[x]] * (1 - d.uxf[x]) +
                 line[std::min(d.ux0[x] + 1, SW - 1)] * d.uxf[x];
          store(row + x * 4, c);
        }
      } else {
        for (int x = 0; x < W; x++) {
          float u = (x + 0.5f) / W;
          v4 acc{0, 0, 0, 0};
          for (int n = -4; n <= 4; n++) {
            int j0, j1;
            float f;
            rowPos(v + n * d.stepY, SH, j0, j1, f);
            float uu = (u + n * d.stepX) * SW - 0.5f;
            int i = static_cast<int>(std::floor(uu));
            float g = uu - i;
            int i0 = std::clamp(i, 0, SW - 1), i1 = std::clamp(i + 1, 0, SW - 1);
            auto px = [&](int xx, int yy) { return load(src.data.data() + (static_cast<size_t>(yy) * SW + xx) * 4); };
            v4 c = (px(i0, j0) * (1 - g) + px(i1, j0) * g) * (1 - f) + (px(i0, j1) * (1 - g) + px(i1, j1) * g) * f;
            acc += c * kTapWeight[n < 0 ? -n : n];
          }
          store(row + x * 4, acc);
        }
      }
      continue;
    }
    int j0, j1;
    float f;
    rowPos(v, SH, j0, j1, f);
    mixRows(src, j0, j1, f, line);
    for (int x = 0; x < W; x++) {
      v4 s = (line[d.ux0[x]] * (1 - d.uxf[x]) + line[std::min(d.ux0[x] + 1, SW - 1)] * d.uxf[x]) * d.gain;
      uint8_t* p = row + x * 4;
      if (d.kind == Pipe::Over) {
        if (s[3] <= 0 && s[0] <= 0 && s[1] <= 0 && s[2] <= 0) continue;
        over(p, s);
      } else {
        v4 dst = load(p);
        v4 o = dst + s;
        o[3] = dst[3];
        store(p, o);
      }
    }
  }
}

struct ClearJob {
  Texture* t;
  uint8_t px[4];
};

void clearBand(const void* ctx, int y0, int y1) {
  const auto& c = *static_cast<const ClearJob*>(ctx);
  const size_t W = c.t->w;
  uint32_t word;
  std::memcpy(&word, c.px, 4);
  auto* p = reinterpret_cast<uint32_t*>(c.t->data.data());
  std::fill(p + y0 * W, p + y1 * W, word);
}

// Source columns for each target column of a full-screen draw.
thread_local std::vector<int> colIndex;
thread_local std::vector<float> colWeight;

}  // namespace

void clearTexture(Texture& t, const SDL_FColor& c) {
  if (t.bpp != 4) return;
  ClearJob j{&t, {toUnorm(c.r), toUnorm(c.g), toUnorm(c.b), toUnorm(c.a)}};
  pool().run(clearBand, &j, static_cast<int>(t.h), 64);
}

void rasterize(const DrawState& s, uint32_t vertices) {
  Texture& t = *s.target;
  const int H = static_cast<int>(t.h);
  switch (s.pipe->kind) {
    case Pipe::Shape:
    case Pipe::Glyph: {
      uint32_t first = s.vertexUniform[2];
      uint64_t want = vertices / 6;
      uint64_t have = s.storage->data.size() / 64;
      if (first >= have) return;
      uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(want, have - first));
      if (count == 0) return;
      if (s.pipe->kind == Pipe::Glyph && s.tex->bpp != 1) return;
      float uw = asFloat(s.vertexUniform[0]), uh = asFloat(s.vertexUniform[1]);
      InstanceDraw d{&s, reinterpret_cast<const float*>(s.storage->data.data()) + static_cast<size_t>(first) * 16,
                     count, uw > 0 ? t.w / uw : 1.0f, uh > 0 ? t.h / uh : 1.0f};
      int workers = pool().workers();
      int rows = count < 32 ? H : std::max(16, (H + 2 * workers - 1) / (2 * workers));
      pool().run(s.pipe->kind == Pipe::Shape ? shapeBand : glyphBand, &d, H, rows);
      return;
    }
    default: {
      if (vertices < 3 || s.tex->bpp != 4) return;
      const int W = static_cast<int>(t.w), SW = static_cast<int>(s.tex->w);
      if (colIndex.size() < static_cast<size_t>(W)) {
        colIndex.resize(W);
        colWeight.resize(W);
      }
      for (int x = 0; x < W; x++) {
        float fx = (x + 0.5f) / W * SW - 0.5f;
        int i = static_cast<int>(std::floor(fx));
        float f = fx - i;
        if (i < 0) {
          i = 0;
          f = 0;
        }
        if (i >= SW - 1) {
          i = SW - 1;
          f = 0;
        }
        colIndex[x] = i;
        colWeight[x] = f;
      }
      FullDraw d{&s,
                 s.pipe->kind,
                 asFloat(s.fragmentUniform[0]),
                 asFloat(s.fragmentUniform[1]),
                 asFloat(s.fragmentUniform[0]),
                 colIndex.data(),
                 colWeight.data()};
      pool().run(fullBand, &d, H, 16);
      return;
    }
  }
}

}  // namespace vantrel::standin
