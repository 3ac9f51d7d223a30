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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
inline v4 load(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  __m128i z = _mm_setzero_si128();
  __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(w)), z), z);
  return static_cast<v4>(_mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(1.0f / 255.0f)));
}

// Rounds to the nearest unorm value and saturates (NaN gives 0).
inline void store(uint8_t* p, v4 c) {
  __m128i i = _mm_cvtps_epi32(_mm_mul_ps(static_cast<__m128>(c), _mm_set1_ps(255.0f)));
  i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
  uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(i));
  std::memcpy(p, &w, 4);
}
#else
inline v4 load(const uint8_t* p) {
  return v4{unorm.f[p[0]], unorm.f[p[1]], unorm.f[p[2]], unorm.f[p[3]]};
}

inline uint8_t toUnorm1(float v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

inline void store(uint8_t* p, v4 c) {
  p[0] = toUnorm1(c[0]);
  p[1] = toUnorm1(c[1]);
  p[2] = toUnorm1(c[2]);
  p[3] = toUnorm1(c[3]);
}
#endif

inline uint8_t toUnorm(float v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

inline void over(uint8_t* p, v4 src) {
  if (src[3] >= 1.0f) {
    store(p, src);
    return;
  }
  v4 d = load(p);
  store(p, src + d * (1.0f - src[3]));
}

// Floor and ceiling to int without a library call (x86-64's baseline has no
// rounding instruction); for values well inside int's range.
inline int ifloor(float v) {
  v = !(v > -1e9f) ? -1e9f : v < 1e9f ? v : 1e9f;  // NaN as the low end
  int i = static_cast<int>(v);
  return i - (v < static_cast<float>(i) ? 1 : 0);
}
inline int iceil(float v) {
  v = !(v > -1e9f) ? -1e9f : v < 1e9f ? v : 1e9f;  // NaN as the low end
  int i = static_cast<int>(v);
  return i + (v > static_cast<float>(i) ? 1 : 0);
}

inline float asFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// ---- worker pool ----

// Runs rows [y0, y1) of a draw on worker number worker (0 is the caller).
using BandFn = void (*)(const void* ctx, int y0, int y1, int worker);

class Pool {
 public:
  Pool() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    n = std::clamp(n, 1, 4);
    if (const char* e = std::getenv("VANTREL_STANDIN_THREADS"); e != nullptr && *e != 0) {
      n = std::clamp(std::atoi(e), 1, 64);
    }
    for (int i = 1; i < n; i++) threads_.emplace_back([this, i] { work(i); });
    workers_ = n;
  }

  int workers() const { return workers_; }

  // Runs fn over rows [0, h) in bands of rows rows each.
  void run(BandFn fn, const void* ctx, int h, int rows) {
    if (h <= 0) return;
    int bands = (h + rows - 1) / rows;
    if (threads_.empty() || bands == 1) {
      fn(ctx, 0, h, 0);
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
    pull(fn, ctx, h, rows, bands, 0);
    std::unique_lock lock(m_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void pull(BandFn fn, const void* ctx, int h, int rows, int bands, int worker) {
    for (;;) {
      int b = next_.fetch_add(1);
      if (b >= bands) return;
      int y0 = b * rows;
      fn(ctx, y0, std::min(h, y0 + rows), worker);
    }
  }

  void work(int worker) {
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
      pull(fn, ctx, h, rows, bands, worker);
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
  a = iceil(lo - 0.5f);
  b = iceil(hi - 0.5f);
  a = std::max(a, 0);
  b = std::min(b, limit);
}

// The pixels [xa, xb) × [ya, yb) whose centres lie in the box (x0, y0)-(x1,
// y1), in the clip box and in the band [y0b, y1b) of a target W wide; false
// when there are none.
inline bool pixels(float x0, float y0, float x1, float y1, const float* clip, int W, int y0b, int y1b, int& xa,
                   int& xb, int& ya, int& yb) {
  int cxa, cxb, cya, cyb;
  span(x0, x1, W, xa, xb);
  span(y0, y1, y1b, ya, yb);
  span(clip[0], clip[2], W, cxa, cxb);
  span(clip[1], clip[3], y1b, cya, cyb);
  xa = std::max(xa, cxa);
  xb = std::min(xb, cxb);
  ya = std::max({ya, cya, y0b});
  yb = std::min(yb, cyb);
  return xa < xb && ya < yb;
}

struct InstanceDraw {
  const DrawState* s;
  const float* rec;  // 16 floats per instance
  uint32_t count;
  float sx, sy;       // target pixels per instance pixel
  const float* rows;  // per instance: the lowest and highest target row it may touch
};

// The rows each instance may touch, so that a band skips the others at once.
std::vector<float>& instanceRows() {
  static std::vector<float> v;
  return v;
}

void spanRows(const InstanceDraw& d, bool glyph, float* out) {
  for (uint32_t i = 0; i < d.count; i++) {
    const float* r = d.rec + static_cast<size_t>(i) * 16;
    float lo, hi;
    if (glyph) {
      lo = r[1];
      hi = r[3];
    } else if (r[6] == 2.0f) {
      float vx = r[2] - r[0], vy = r[3] - r[1];
      float len = std::sqrt(vx * vx + vy * vy);
      float dx = len > 0 ? std::fabs(vx / len) : 1, dy = len > 0 ? std::fabs(vy / len) : 0;
      float by = dy * (len * 0.5f + 1) + dx * (r[5] * 0.5f + 1);
      float my = (r[1] + r[3]) * 0.5f;
      lo = my - by;
      hi = my + by;
    } else {
      lo = r[1] - 1;
      hi = r[3] + 1;
    }
    out[i * 2] = lo * d.sy - 1;
    out[i * 2 + 1] = hi * d.sy + 1;
  }
}

void shapeBand(const void* ctx, int y0, int y1, int) {
  const auto& d = *static_cast<const InstanceDraw*>(ctx);
  Texture& t = *d.s->target;
  const int W = static_cast<int>(t.w);
  for (uint32_t i = 0; i < d.count; i++) {
    if (d.rows[i * 2 + 1] < y0 || d.rows[i * 2] >= y1) continue;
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
    int xa, xb, ya, yb;
    if (!pixels(((mx - bx) * d.sx), (my - by) * d.sy, (mx + bx) * d.sx, (my + by) * d.sy, r + 12, W, y0, y1, xa, xb,
                ya, yb)) {
      continue;
    }
    float rad = std::min({radius, hx, hy});
    if (rad < 0) rad = 0;
    v4 rgb{r[8], r[9], r[10], 1.0f};
    float ca = r[11];
    bool outline = code == 1.0f;
    bool line = code == 2.0f;
    float isx = 1.0f / d.sx, isy = 1.0f / d.sy;
    for (int y = ya; y < yb; y++) {
      uint8_t* row = t.data.data() + static_cast<size_t>(y) * W * 4;
      float py = (y + 0.5f) * isy - my;
      // Off the rounded corners a box's distance is the larger of the two
      // edge distances: no square root.
      float ay = std::fabs(py) - hy;
      bool flat = !line && std::fabs(py) <= hy - rad;
      if (!line && std::fabs(py) > ey) continue;
      auto pixel = [&](int x) {
        float px = (x + 0.5f) * isx - mx;
        float dist;
        if (flat) {
          if (std::fabs(px) > ex) return;
          dist = std::max(std::fabs(px) - hx, ay);
        } else {
          float lx = px * dx + py * dy, ly = -px * dy + py * dx;
          if (std::fabs(lx) > ex || std::fabs(ly) > ey) return;
          float qx = std::fabs(lx) - hx + rad, qy = std::fabs(ly) - hy + rad;
          float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
          dist = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - rad;
        }
        float cov = std::clamp(0.5f - dist, 0.0f, 1.0f);
        if (outline) cov -= std::clamp(0.5f - (dist + width), 0.0f, 1.0f);
        float a = ca * cov;
        if (a <= 0) return;
        v4 src = rgb * a;
        src[3] = a;
        over(row + x * 4, src);
      };
      // On a flat row a box's middle is uniform: fully covered for a fill,
      // empty inside an outline's band.
      int ia = xb, ib = xb;
      float inner = outline ? hx - width - 0.5f : hx - 0.5f;
      if (flat && ay <= (outline ? -(width + 0.5f) : -0.5f) && inner >= 0) {
        ia = std::clamp(iceil((mx - inner) * d.sx - 0.5f), xa, xb);
        ib = std::clamp(ifloor((mx + inner) * d.sx - 0.5f) + 1, ia, xb);
      }
      if (line) {
        // The rotated quad crosses this row over one interval of x.
        float lo = -1e30f, hi = 1e30f;
        auto limit = [&](float k, float c, float e) {  // |px·k + c| <= e
          if (std::fabs(k) < 1e-6f) {
            if (std::fabs(c) > e) hi = lo - 1;
            return;
          }
          float a = (-e - c) / k, b = (e - c) / k;
          lo = std::max(lo, std::min(a, b));
          hi = std::min(hi, std::max(a, b));
        };
        limit(dx, py * dy, ex);
        limit(-dy, py * dx, ey);
        if (lo > hi) continue;
        ia = std::max(xa, iceil((lo + mx) * d.sx - 0.5f));
        ib = std::min(xb, ifloor((hi + mx) * d.sx - 0.5f) + 1);
        for (int x = ia; x < ib; x++) pixel(x);
        continue;
      }
      for (int x = xa; x < ia; x++) pixel(x);
      if (!outline && ia < ib) {
        v4 src = rgb * ca;
        src[3] = ca;
        for (int x = ia; x < ib; x++) over(row + x * 4, src);
      }
      for (int x = ib; x < xb; x++) pixel(x);
    }
  }
}

inline float sampleR8(const Texture& t, bool linear, float u, float v) {
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  if (!linear) {
    int x = std::clamp(ifloor(u * W), 0, W - 1);
    int y = std::clamp(ifloor(v * H), 0, H - 1);
    return unorm.f[t.data[static_cast<size_t>(y) * W + x]];
  }
  float fx = u * W - 0.5f, fy = v * H - 0.5f;
  int x0 = ifloor(fx), y0 = ifloor(fy);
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

void glyphBand(const void* ctx, int y0, int y1, int) {
  const auto& d = *static_cast<const InstanceDraw*>(ctx);
  Texture& t = *d.s->target;
  const Texture& page = *d.s->tex;
  bool linear = d.s->sampler->linear;
  const int W = static_cast<int>(t.w);
  for (uint32_t i = 0; i < d.count; i++) {
    if (d.rows[i * 2 + 1] < y0 || d.rows[i * 2] >= y1) continue;
    const float* r = d.rec + static_cast<size_t>(i) * 16;
    float rw = r[2] - r[0], rh = r[3] - r[1];
    if (!(rw > 0) || !(rh > 0)) continue;
    int xa, xb, ya, yb;
    if (!pixels(r[0] * d.sx, r[1] * d.sy, r[2] * d.sx, r[3] * d.sy, r + 12, W, y0, y1, xa, xb, ya, yb)) continue;
    float du = (r[6] - r[4]) / rw, dv = (r[7] - r[5]) / rh;
    v4 rgb{r[8], r[9], r[10], 1.0f};
    float ca = r[11];
    float isx = 1.0f / d.sx, isy = 1.0f / d.sy;
    const int PW = static_cast<int>(page.w), PH = static_cast<int>(page.h);
    for (int y = ya; y < yb; y++) {
      uint8_t* row = t.data.data() + static_cast<size_t>(y) * W * 4;
      float v = r[5] + ((y + 0.5f) * isy - r[1]) * dv;
      float u = r[4] + ((xa + 0.5f) * isx - r[0]) * du;
      float ustep = du * isx;
      if (!linear) {
        // Nearest texel, stepping along the row.
        const uint8_t* texRow = page.data.data() + static_cast<size_t>(std::clamp(ifloor(v * PH), 0, PH - 1)) * PW;
        float tu = u * PW, tstep = ustep * PW;
        for (int x = xa; x < xb; x++, tu += tstep) {
          int tx = std::clamp(ifloor(tu), 0, PW - 1);
          uint8_t texel = texRow[tx];
          if (texel == 0) continue;
          float a = ca * unorm.f[texel];
          v4 src = rgb * a;
          src[3] = a;
          over(row + x * 4, src);
        }
        continue;
      }
      for (int x = xa; x < xb; x++, u += ustep) {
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

// Rows of floating-point texels, one pair per worker, grown by the caller
// before a draw so that workers never allocate.
struct Scratch {
  std::vector<v4> a, b;
};
std::vector<Scratch>& scratches() {
  static std::vector<Scratch> s;
  return s;
}

inline void ensure(std::vector<v4>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

struct FullDraw {
  const DrawState* s;
  Pipe kind;
  float stepX, stepY, gain;
  const int* ux0;  // per target column: left source texel and weight of the right one
  const float* uxf;
  // A horizontal blur whose source is a whole multiple `ratio` of the target
  // wide: the nine bilinear taps merged into weights at fixed texel offsets
  // from x × ratio (nk 0 when not).
  int ratio = 0;
  int nk = 0;
  int koff[18] = {};
  float kw[18] = {};
  int pad = 0;
};

// Adds weight w at key k to a small merged list.
inline void addTap(int* keys, float* ws, int& n, int k, float w) {
  if (w == 0) return;
  for (int i = 0; i < n; i++) {
    if (keys[i] == k) {
      ws[i] += w;
      return;
    }
  }
  keys[n] = k;
  ws[n] = w;
  n++;
}

// One source row blended from two rows: (1 - f) * row j0 + f * row j1.
inline void mixRows(const Texture& src, int j0, int j1, float f, v4* out) {
  const int W = static_cast<int>(src.w);
  const uint8_t* a = src.data.data() + static_cast<size_t>(j0) * W * 4;
  const uint8_t* b = src.data.data() + static_cast<size_t>(j1) * W * 4;
  if (f == 0 || j0 == j1) {
    for (int i = 0; i < W; i++) out[i] = load(a + i * 4);
    return;
  }
  for (int i = 0; i < W; i++) out[i] = load(a + i * 4) * (1 - f) + load(b + i * 4) * f;
}

inline void rowPos(float v, int H, int& j0, int& j1, float& f) {
  float fy = v * H - 0.5f;
  int j = ifloor(fy);
  f = fy - j;
  j0 = std::clamp(j, 0, H - 1);
  j1 = std::clamp(j + 1, 0, H - 1);
}

inline v4 lerpRow(const v4* row, int W, float x) {
  float fx = x - 0.5f;
  int i = ifloor(fx);
  float f = fx - i;
  int i0 = std::clamp(i, 0, W - 1), i1 = std::clamp(i + 1, 0, W - 1);
  return row[i0] * (1 - f) + row[i1] * f;
}

// over: premultiplied over; add: colours summed, the target's alpha kept.
inline void composite(Pipe kind, uint8_t* p, v4 s) {
  if (kind == Pipe::Over) {
    over(p, s);
    return;
  }
  v4 dst = load(p);
  v4 o = dst + s;
  o[3] = dst[3];
  store(p, o);
}

void fullBand(const void* ctx, int y0, int y1, int worker) {
  const auto& d = *static_cast<const FullDraw*>(ctx);
  Texture& t = *d.s->target;
  const Texture& src = *d.s->tex;
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  const int SW = static_cast<int>(src.w), SH = static_cast<int>(src.h);
  Scratch& sc = scratches()[static_cast<size_t>(worker)];
  for (int y = y0; y < y1; y++) {
    float v = (y + 0.5f) / H;
    uint8_t* row = t.data.data() + static_cast<size_t>(y) * W * 4;
    if (d.kind == Pipe::Blur && d.stepY == 0) {
      int j0, j1;
      float f;
      rowPos(v, SH, j0, j1, f);
      v4* m = sc.a.data();
      mixRows(src, j0, j1, f, m + d.pad);
      if (d.nk > 0) {
        for (int i = 0; i < d.pad; i++) {
          m[i] = m[d.pad];
          m[d.pad + SW + i] = m[d.pad + SW - 1];
        }
        for (int x = 0; x < W; x++) {
          const v4* c = m + d.pad + x * d.ratio;
          v4 acc = c[d.koff[0]] * d.kw[0];
          for (int k = 1; k < d.nk; k++) acc += c[d.koff[k]] * d.kw[k];
          store(row + x * 4, acc);
        }
        continue;
      }
      for (int x = 0; x < W; x++) {
        float u = (x + 0.5f) / W;
        v4 acc = lerpRow(m + d.pad, SW, u * SW) * kTapWeight[0];
        for (int n = 1; n <= 4; n++) {
          acc += (lerpRow(m + d.pad, SW, (u + n * d.stepX) * SW) + lerpRow(m + d.pad, SW, (u - n * d.stepX) * SW)) *
                 kTapWeight[n];
        }
        store(row + x * 4, acc);
      }
      continue;
    }
    v4* line = sc.b.data();
    if (d.kind == Pipe::Blur) {
      if (d.stepX == 0) {
        // Taps along y: the rows they touch, merged, summed into one line.
        int rows[18];
        float ws[18];
        int nr = 0;
        for (int n = -4; n <= 4; n++) {
          float q = (v + n * d.stepY) * SH - 0.5f;
          int j = ifloor(q);
          float f = q - j;
          float w = kTapWeight[n < 0 ? -n : n];
          addTap(rows, ws, nr, std::clamp(j, 0, SH - 1), w * (1 - f));
          addTap(rows, ws, nr, std::clamp(j + 1, 0, SH - 1), w * f);
        }
        for (int i = 0; i < SW; i++) line[i] = v4{0, 0, 0, 0};
        for (int k = 0; k < nr; k++) {
          const uint8_t* p = src.data.data() + static_cast<size_t>(rows[k]) * SW * 4;
          float w = ws[k];
          for (int i = 0; i < SW; i++) line[i] += load(p + i * 4) * w;
        }
        if (W == SW) {
          for (int x = 0; x < W; x++) store(row + x * 4, line[x]);
        } else {
          for (int x = 0; x < W; x++) {
            v4 c = line[d.ux0[x]] * (1 - d.uxf[x]) + line[std::min(d.ux0[x] + 1, SW - 1)] * d.uxf[x];
            store(row + x * 4, c);
          }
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
            int i = ifloor(uu);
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
    if (W == SW && H == SH) {
      // Texel for pixel: transparent black adds nothing, in either pipeline.
      const uint8_t* in = src.data.data() + static_cast<size_t>(y) * SW * 4;
      for (int x = 0; x < W; x++) {
        uint32_t word;
        std::memcpy(&word, in + x * 4, 4);
        if (word == 0) continue;
        composite(d.kind, row + x * 4, load(in + x * 4) * d.gain);
      }
      continue;
    }
    int j0, j1;
    float f;
    rowPos(v, SH, j0, j1, f);
    mixRows(src, j0, j1, f, line);
    for (int x = 0; x < W; x++) {
      v4 s = (line[d.ux0[x]] * (1 - d.uxf[x]) + line[std::min(d.ux0[x] + 1, SW - 1)] * d.uxf[x]) * d.gain;
      if (s[3] <= 0 && s[0] <= 0 && s[1] <= 0 && s[2] <= 0) continue;  // adds nothing either way
      composite(d.kind, row + x * 4, s);
    }
  }
}

struct ClearJob {
  Texture* t;
  uint8_t px[4];
};

void clearBand(const void* ctx, int y0, int y1, int) {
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
                     count, uw > 0 ? t.w / uw : 1.0f, uh > 0 ? t.h / uh : 1.0f, nullptr};
      auto& spans = instanceRows();
      if (spans.size() < static_cast<size_t>(count) * 2) spans.resize(static_cast<size_t>(count) * 2);
      spanRows(d, s.pipe->kind == Pipe::Glyph, spans.data());
      d.rows = spans.data();
      // Bands of 32 rows keep a band of the target in the cache.
      int rows = count < 32 ? H : 32;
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
        int i = ifloor(fx);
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
      if (d.kind == Pipe::Blur && d.stepY == 0 && SW % W == 0 && std::fabs(d.stepX * SW) < 64) {
        d.ratio = SW / W;
        for (int n = -4; n <= 4; n++) {
          float c = 0.5f * d.ratio - 0.5f + n * d.stepX * SW;
          int k = ifloor(c);
          float f = c - k;
          float w = kTapWeight[n < 0 ? -n : n];
          addTap(d.koff, d.kw, d.nk, k, w * (1 - f));
          addTap(d.koff, d.kw, d.nk, k + 1, w * f);
        }
        for (int k = 0; k < d.nk; k++) d.pad = std::max(d.pad, std::abs(d.koff[k]) + 1);
      }
      auto& sc = scratches();
      if (sc.size() < static_cast<size_t>(pool().workers())) sc.resize(static_cast<size_t>(pool().workers()));
      for (auto& one : sc) {
        ensure(one.a, static_cast<size_t>(SW + 2 * d.pad));
        ensure(one.b, static_cast<size_t>(SW));
      }
      pool().run(fullBand, &d, H, 16);
      return;
    }
  }
}

}  // namespace vantrel::standin
