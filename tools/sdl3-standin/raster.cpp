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
// Draws are recorded per target and run together: the target is split into
// horizontal bands shared by a few worker threads, and each band runs every
// recorded draw in order. A warm pass allocates nothing.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/sdl3-standin/standin.h"

namespace vantrel::standin {
namespace {

typedef float v4 __attribute__((vector_size(16)));
typedef int32_t vi4 __attribute__((vector_size(16)));

inline v4 vabs(v4 v) { return reinterpret_cast<v4>(reinterpret_cast<vi4>(v) & 0x7fffffff); }

// Square roots lane by lane, each correctly rounded as std::sqrt's.
inline v4 vsqrt(v4 v) {
#if defined(__SSE2__)
  return static_cast<v4>(_mm_sqrt_ps(static_cast<__m128>(v)));
#else
  return v4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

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

// over() of one colour on the n pixels from p.
inline void overSpan(uint8_t* p, int n, v4 src) {
  if (src[3] >= 1.0f) {
    uint8_t px[4];
    store(px, src);
    for (int i = 0; i < n; i++) std::memcpy(p + i * 4, px, 4);
    return;
  }
  int i = 0;
#if defined(__SSE2__)
  // Four pixels a step, each lane computing what over() does.
  const __m128 s = static_cast<__m128>(src), k = _mm_set1_ps(1.0f - src[3]);
  const __m128 unit = _mm_set1_ps(1.0f / 255.0f), full = _mm_set1_ps(255.0f);
  const __m128i z = _mm_setzero_si128();
  auto one = [&](__m128i w) __attribute__((always_inline)) {
    __m128 d = _mm_mul_ps(_mm_cvtepi32_ps(w), unit);
    return _mm_cvtps_epi32(_mm_mul_ps(_mm_add_ps(s, _mm_mul_ps(d, k)), full));
  };
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 4));
    __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
    __m128i a = _mm_packs_epi32(one(_mm_unpacklo_epi16(lo, z)), one(_mm_unpackhi_epi16(lo, z)));
    __m128i b = _mm_packs_epi32(one(_mm_unpacklo_epi16(hi, z)), one(_mm_unpackhi_epi16(hi, z)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n; i++) over(p + i * 4, src);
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

// Bands are claimed through one word holding the run's generation and the
// next band, so a worker that wakes late for a finished run claims nothing
// and the caller waits only for bands actually taken.
class Pool {
 public:
  Pool() {
    // As many as the CPUs this process may run on, at most four.
    int n = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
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
    Job j{fn, ctx, h, rows, bands};
    uint32_t gen;
    {
      std::lock_guard lock(m_);
      gen = ++gen_;
      job_ = j;
      left_.store(bands, std::memory_order_relaxed);
      claim_.store(static_cast<uint64_t>(gen) << 32, std::memory_order_release);
    }
    cv_.notify_all();
    pull(j, gen, 0);
    for (int v; (v = left_.load(std::memory_order_acquire)) != 0;) left_.wait(v, std::memory_order_acquire);
  }

 private:
  struct Job {
    BandFn fn = nullptr;
    const void* ctx = nullptr;
    int h = 0, rows = 0, bands = 0;
  };

  void pull(const Job& j, uint32_t gen, int worker) {
    for (;;) {
      uint64_t c = claim_.load(std::memory_order_acquire);
      do {
        if (static_cast<uint32_t>(c >> 32) != gen || static_cast<uint32_t>(c) >= static_cast<uint32_t>(j.bands)) {
          return;
        }
      } while (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire));
      int y0 = static_cast<int>(static_cast<uint32_t>(c)) * j.rows;
      j.fn(j.ctx, y0, std::min(j.h, y0 + j.rows), worker);
      if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_all();
    }
  }

  void work(int worker) {
    uint32_t seen = 0;
    for (;;) {
      Job j;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return gen_ != seen; });
        seen = gen_;
        j = job_;
      }
      pull(j, seen, worker);
    }
  }

  std::vector<std::thread> threads_;
  int workers_ = 1;
  std::mutex m_;
  std::condition_variable cv_;
  uint32_t gen_ = 0;  // under m_
  Job job_;           // under m_
  std::atomic<uint64_t> claim_{0};
  std::atomic<int> left_{0};  // bands not yet finished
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

// Rows per band of a recorded pass: a band of a 1600-pixel target is 100 KiB,
// which stays in a core's cache while every draw of the pass runs over it.
constexpr int kBand = 16;

struct InstanceDraw {
  const DrawState* s;
  const float* rec;  // 16 floats per instance
  uint32_t count;
  float sx, sy;  // target pixels per instance pixel
  // The instances that may touch band k, in draw order: bin[binStart[k]] up
  // to bin[binStart[k + 1]].
  const uint32_t* binStart;
  const uint32_t* bin;
};

// The lowest and highest target row instance r may touch.
inline void instanceRows(const float* r, bool glyph, float sy, float& lo, float& hi) {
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
  lo = lo * sy - 1;
  hi = hi * sy + 1;
}

// Bands [b0, b1) among bands that include every band the rows lo..hi reach
// (the caller keeps the exact test); a span with a NaN end reaches them all.
inline void bandRange(float lo, float hi, int bands, int& b0, int& b1) {
  if (lo != lo || hi != hi) {
    b0 = 0;
    b1 = bands;
    return;
  }
  b0 = std::clamp(ifloor(std::min(lo, hi)) / kBand - 1, 0, bands);
  b1 = std::clamp(ifloor(std::max(lo, hi)) / kBand + 2, b0, bands);
}

// Whether rows lo..hi reach the rows [y0, y1).
inline bool reaches(float lo, float hi, int y0, int y1) { return !(hi < y0 || lo >= y1); }

void shapeBand(const void* ctx, int y0, int y1, int) {
  const auto& d = *static_cast<const InstanceDraw*>(ctx);
  Texture& t = *d.s->target;
  const int W = static_cast<int>(t.w);
  const int k = y0 / kBand;
  const uint32_t last = d.binStart[k + 1];
  for (uint32_t j = d.binStart[k]; j < last; j++) {
    // Records are visited in draw order, far apart: fetch ahead.
    if (j + 8 < last) __builtin_prefetch(d.rec + static_cast<size_t>(d.bin[j + 8]) * 16);
    const float* r = d.rec + static_cast<size_t>(d.bin[j]) * 16;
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
      // The alphas of the four pixels from x (none where not above 0).
      auto alpha4 = [&](int x) __attribute__((always_inline)) {
        const v4 zero{0, 0, 0, 0}, unit{1, 1, 1, 1};
        v4 px = (__builtin_convertvector((vi4{x, x + 1, x + 2, x + 3}), v4) + 0.5f) * isx - mx;
        vi4 out;
        v4 dist;
        if (flat) {
          v4 apx = vabs(px);
          out = apx > ex;
          v4 t = apx - hx;
          dist = t < ay ? v4{ay, ay, ay, ay} : t;
        } else {
          v4 lx = px * dx + py * dy, ly = -px * dy + py * dx;
          v4 alx = vabs(lx), aly = vabs(ly);
          out = (alx > ex) | (aly > ey);
          v4 qx = alx - hx + rad, qy = aly - hy + rad;
          v4 ox = qx < zero ? zero : qx, oy = qy < zero ? zero : qy;
          v4 mq = qx < qy ? qy : qx;
          v4 mn = zero < mq ? zero : mq;
          dist = vsqrt(ox * ox + oy * oy) + mn - rad;
        }
        v4 c = 0.5f - dist;
        v4 cov = c < zero ? zero : unit < c ? unit : c;
        if (outline) {
          v4 e = 0.5f - (dist + width);
          cov -= e < zero ? zero : unit < e ? unit : e;
        }
        v4 a = ca * cov;
        return out ? zero : a;
      };
      // Blends the pixels [x0, x1), the last lanes past x1 left unused.
      auto pixels = [&](int x0, int x1) __attribute__((always_inline)) {
        for (int x = x0; x < x1; x += 4) {
          v4 a4 = alpha4(x);
          const int n = std::min(4, x1 - x);
          for (int i = 0; i < n; i++) {
            float a = a4[i];
            if (a <= 0) continue;
            v4 src = rgb * a;
            src[3] = a;
            over(row + (x + i) * 4, src);
          }
        }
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
        pixels(ia, ib);
        continue;
      }
      // Elsewhere on the row, the pixels whose distance is the row's own
      // (x within the straight part of the edge) share one alpha: [ma, mb),
      // each end checked as alpha4 would compute it. Those pixels form one
      // interval, as the distance only grows with |px|, so checked ends
      // vouch for the pixels between them.
      int ma = xb, mb = xb;
      float qy = std::fabs(py) - hy + rad;
      auto same = [&](int x) __attribute__((always_inline)) {
        float px = (x + 0.5f) * isx - mx;
        if (flat) return std::fabs(px) - hx <= ay;
        float qx = std::fabs(px) - hx + rad;
        return qx <= 0 && qx <= qy;
      };
      float edgeA = (xa + 0.5f) * isx - mx, edgeB = (xb - 0.5f) * isx - mx;
      if (std::fabs(edgeA) < 1e30f && std::fabs(edgeB) < 1e30f && std::fabs(py) < 1e30f) {  // finite: lx is px, ly is py
        float reach = flat ? hx + ay : hx - rad;
        ma = std::clamp(iceil((mx - reach) * d.sx - 0.5f), xa, xb);
        mb = std::clamp(ifloor((mx + reach) * d.sx - 0.5f) + 1, ma, xb);
        while (ma < mb && !same(ma)) ma++;
        while (mb > ma && !same(mb - 1)) mb--;
      }
      float ma0 = ma < mb ? alpha4(ma)[0] : 0.0f;
      v4 msrc = rgb * ma0;
      msrc[3] = ma0;
      auto run = [&](int x0, int x1) __attribute__((always_inline)) {
        int a = std::clamp(ma, x0, x1), b = std::clamp(mb, a, x1);
        pixels(x0, a);
        if (a < b && !(ma0 <= 0)) overSpan(row + a * 4, b - a, msrc);
        pixels(b, x1);
      };
      run(xa, ia);
      if (!outline && ia < ib) {
        v4 src = rgb * ca;
        src[3] = ca;
        overSpan(row + ia * 4, ib - ia, src);
      }
      run(ib, xb);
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
  const int k = y0 / kBand;
  const int PW = static_cast<int>(page.w), PH = static_cast<int>(page.h);
  const uint32_t last = d.binStart[k + 1];
  for (uint32_t j = d.binStart[k]; j < last; j++) {
    // Records and their texels are far apart: fetch the records eight
    // ahead, and the texel rows of the one four ahead (already fetched).
    if (j + 8 < last) __builtin_prefetch(d.rec + static_cast<size_t>(d.bin[j + 8]) * 16);
    if (j + 4 < last && PW > 0 && PH > 0) {
      const float* n = d.rec + static_cast<size_t>(d.bin[j + 4]) * 16;
      int tx = std::clamp(ifloor(n[4] * PW), 0, PW - 1);
      int t0 = std::clamp(ifloor(n[5] * PH), 0, PH - 1), t1 = std::clamp(ifloor(n[7] * PH), t0, PH - 1);
      t1 = std::min(t1, t0 + 31);
      for (int t = t0; t <= t1; t++) __builtin_prefetch(page.data.data() + static_cast<size_t>(t) * PW + tx);
    }
    const float* r = d.rec + static_cast<size_t>(d.bin[j]) * 16;
    float rw = r[2] - r[0], rh = r[3] - r[1];
    if (!(rw > 0) || !(rh > 0)) continue;
    int xa, xb, ya, yb;
    if (!pixels(r[0] * d.sx, r[1] * d.sy, r[2] * d.sx, r[3] * d.sy, r + 12, W, y0, y1, xa, xb, ya, yb)) continue;
    float du = (r[6] - r[4]) / rw, dv = (r[7] - r[5]) / rh;
    v4 rgb{r[8], r[9], r[10], 1.0f};
    float ca = r[11];
    float isx = 1.0f / d.sx, isy = 1.0f / d.sy;
    for (int y = ya; y < yb; y++) {
      uint8_t* row = t.data.data() + static_cast<size_t>(y) * W * 4;
      float v = r[5] + ((y + 0.5f) * isy - r[1]) * dv;
      float u = r[4] + ((xa + 0.5f) * isx - r[0]) * du;
      float ustep = du * isx;
      if (!linear) {
        // Nearest texel, stepping along the row.
        const uint8_t* texRow = page.data.data() + static_cast<size_t>(std::clamp(ifloor(v * PH), 0, PH - 1)) * PW;
        float tu = u * PW, tstep = ustep * PW;
        // From a start at or past 0 and a step not below 0, tu stays at or
        // past 0: truncation is its floor, and past the page it is clamped.
        const bool ahead = tu >= 0 && tstep >= 0;
        const float end = static_cast<float>(PW);
        for (int x = xa; x < xb; x++, tu += tstep) {
          int tx = ahead ? (tu < end ? static_cast<int>(tu) : PW - 1) : std::clamp(ifloor(tu), 0, PW - 1);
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
  std::vector<v4> c;       // a vertical blur's source rows
  std::vector<uint8_t> z;  // their blocks of 8 texels: 1 where any is not 0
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
  // Per target column: the left and right source texels and their weights.
  const int* ux0;
  const int* ux1;
  const float* uxf;  // the right one's
  const float* uxg;  // the left one's, 1 - uxf
  // A horizontal blur whose source is a whole multiple `ratio` of the target
  // wide: the nine bilinear taps merged into weights at fixed texel offsets
  // from x × ratio (nk 0 when not).
  int ratio = 0;
  int nk = 0;
  int koff[18] = {};
  float kw[18] = {};
  int pad = 0;
  // A vertical blur's source rows a band may reach, at most; 0 to read
  // them as bytes.
  int cacheRows = 0;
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

// Whether every channel is at most 0 (NaN is not).
inline bool nothing(v4 c) {
#if defined(__SSE2__)
  return _mm_movemask_ps(_mm_cmple_ps(static_cast<__m128>(c), _mm_setzero_ps())) == 0xf;
#else
  return c[3] <= 0 && c[0] <= 0 && c[1] <= 0 && c[2] <= 0;
#endif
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
  // Everything the loops read is copied out first: stores through the
  // target's bytes may alias anything, so fields read through d would be
  // loaded again after every pixel.
  const auto& d = *static_cast<const FullDraw*>(ctx);
  Texture& t = *d.s->target;
  const Texture& src = *d.s->tex;
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  const int SW = static_cast<int>(src.w), SH = static_cast<int>(src.h);
  const Pipe kind = d.kind;
  const float stepX = d.stepX, stepY = d.stepY, gain = d.gain;
  const int* const ux0 = d.ux0;
  const int* const ux1 = d.ux1;
  const float* const uxf = d.uxf;
  const float* const uxg = d.uxg;
  uint8_t* const out = t.data.data();
  const uint8_t* const in = src.data.data();
  Scratch& sc = scratches()[static_cast<size_t>(worker)];
  v4* const m = sc.a.data();
  v4* const line = sc.b.data();
  const int pad = d.pad, ratio = d.ratio, nk = d.nk;
  int koff[18];
  float kw[18];
  for (int k = 0; k < nk; k++) {
    koff[k] = d.koff[k];
    kw[k] = d.kw[k];
  }
  // A blur along y reads each source row for several target rows: the rows
  // this band reaches are turned into floats once, with a flag per block of
  // 8 texels saying whether any is not 0.
  int cacheLo = -1;
  v4* const cache = sc.c.data();
  uint8_t* const blocks = sc.z.data();
  const int nb = (SW + 7) / 8;
  if (kind == Pipe::Blur && stepY != 0 && stepX == 0 && d.cacheRows > 0) {
    int lo = SH, hi = -1;
    for (int y : {y0, y1 - 1}) {
      float v = (y + 0.5f) / H;
      for (int n = -4; n <= 4; n += 8) {
        float q = (v + n * stepY) * SH - 0.5f;
        int j = ifloor(q);
        for (int r : {std::clamp(j, 0, SH - 1), std::clamp(j + 1, 0, SH - 1)}) {
          lo = std::min(lo, r);
          hi = std::max(hi, r);
        }
      }
    }
    if (hi >= lo && hi - lo < d.cacheRows) {
      cacheLo = lo;
      for (int j = lo; j <= hi; j++) {
        const uint8_t* p = in + static_cast<size_t>(j) * SW * 4;
        v4* c = cache + static_cast<size_t>(j - lo) * SW;
        uint8_t* z = blocks + static_cast<size_t>(j - lo) * nb;
        for (int b = 0; b < nb; b++) {
          const int x0 = b * 8, x1 = std::min(SW, x0 + 8);
          uint32_t any = 0;
          for (int x = x0; x < x1; x++) {
            uint32_t word;
            std::memcpy(&word, p + x * 4, 4);
            any |= word;
            c[x] = load(p + x * 4);
          }
          z[b] = any != 0;
        }
      }
    }
  }
  for (int y = y0; y < y1; y++) {
    float v = (y + 0.5f) / H;
    uint8_t* row = out + static_cast<size_t>(y) * W * 4;
    if (kind == Pipe::Blur && stepY == 0) {
      int j0, j1;
      float f;
      rowPos(v, SH, j0, j1, f);
      mixRows(src, j0, j1, f, m + pad);
      if (nk > 0) {
        for (int i = 0; i < pad; i++) {
          m[i] = m[pad];
          m[pad + SW + i] = m[pad + SW - 1];
        }
        // Four pixels a pass over the taps, each summed in tap order.
        v4 wv[18];
        for (int k = 0; k < nk; k++) wv[k] = v4{kw[k], kw[k], kw[k], kw[k]};
        int x = 0;
        for (; x + 3 < W; x += 4) {
          const v4* c = m + pad + x * ratio;
          const v4* c1 = c + ratio;
          const v4* c2 = c1 + ratio;
          const v4* c3 = c2 + ratio;
          v4 w = wv[0];
          int o = koff[0];
          v4 acc = c[o] * w, acc1 = c1[o] * w, acc2 = c2[o] * w, acc3 = c3[o] * w;
          for (int k = 1; k < nk; k++) {
            w = wv[k];
            o = koff[k];
            acc += c[o] * w;
            acc1 += c1[o] * w;
            acc2 += c2[o] * w;
            acc3 += c3[o] * w;
          }
          store(row + x * 4, acc);
          store(row + x * 4 + 4, acc1);
          store(row + x * 4 + 8, acc2);
          store(row + x * 4 + 12, acc3);
        }
        for (; x < W; x++) {
          const v4* c = m + pad + x * ratio;
          v4 acc = c[koff[0]] * kw[0];
          for (int k = 1; k < nk; k++) acc += c[koff[k]] * kw[k];
          store(row + x * 4, acc);
        }
        continue;
      }
      for (int x = 0; x < W; x++) {
        float u = (x + 0.5f) / W;
        v4 acc = lerpRow(m + pad, SW, u * SW) * kTapWeight[0];
        for (int n = 1; n <= 4; n++) {
          acc += (lerpRow(m + pad, SW, (u + n * stepX) * SW) + lerpRow(m + pad, SW, (u - n * stepX) * SW)) *
                 kTapWeight[n];
        }
        store(row + x * 4, acc);
      }
      continue;
    }
    if (kind == Pipe::Blur) {
      if (stepX == 0) {
        // Taps along y: the rows they touch, merged, summed per texel.
        int rows[18];
        float ws[18];
        int nr = 0;
        for (int n = -4; n <= 4; n++) {
          float q = (v + n * stepY) * SH - 0.5f;
          int j = ifloor(q);
          float f = q - j;
          float w = kTapWeight[n < 0 ? -n : n];
          addTap(rows, ws, nr, std::clamp(j, 0, SH - 1), w * (1 - f));
          addTap(rows, ws, nr, std::clamp(j + 1, 0, SH - 1), w * f);
        }
        if (cacheLo >= 0) {
          // From the band's texels as floats, with their empty blocks.
          const v4* cp[18];
          const uint8_t* zp[18];
          v4 wv[18];
          for (int k = 0; k < nr; k++) {
            wv[k] = v4{ws[k], ws[k], ws[k], ws[k]};
            cp[k] = cache + static_cast<size_t>(rows[k] - cacheLo) * SW;
            zp[k] = blocks + static_cast<size_t>(rows[k] - cacheLo) * nb;
          }
          v4* const dst = W == SW ? nullptr : line;
          for (int b = 0; b < nb; b++) {
            const int x0 = b * 8, x1 = std::min(SW, x0 + 8);
            uint8_t any = 0;
            for (int k = 0; k < nr; k++) any |= zp[k][b];
            if (any == 0) {  // every tap is 0: so is the sum
              if (dst != nullptr) {
                for (int x = x0; x < x1; x++) dst[x] = v4{0, 0, 0, 0};
              } else {
                std::memset(row + x0 * 4, 0, static_cast<size_t>(x1 - x0) * 4);
              }
              continue;
            }
            int x = x0;
            for (; x + 3 < x1; x += 4) {  // four texels a pass over the rows
              v4 acc{0, 0, 0, 0}, acc1{0, 0, 0, 0}, acc2{0, 0, 0, 0}, acc3{0, 0, 0, 0};
              for (int k = 0; k < nr; k++) {
                v4 w = wv[k];
                const v4* c = cp[k] + x;
                acc += c[0] * w;
                acc1 += c[1] * w;
                acc2 += c[2] * w;
                acc3 += c[3] * w;
              }
              if (dst != nullptr) {
                dst[x] = acc;
                dst[x + 1] = acc1;
                dst[x + 2] = acc2;
                dst[x + 3] = acc3;
              } else {
                store(row + x * 4, acc);
                store(row + x * 4 + 4, acc1);
                store(row + x * 4 + 8, acc2);
                store(row + x * 4 + 12, acc3);
              }
            }
            for (; x < x1; x++) {
              v4 acc{0, 0, 0, 0};
              for (int k = 0; k < nr; k++) acc += cp[k][x] * ws[k];
              if (dst != nullptr) {
                dst[x] = acc;
              } else {
                store(row + x * 4, acc);
              }
            }
          }
          if (dst != nullptr) {
            for (int x = 0; x < W; x++) store(row + x * 4, line[ux0[x]] * uxg[x] + line[ux1[x]] * uxf[x]);
          }
          continue;
        }
        const uint8_t* rp[18];
        for (int k = 0; k < nr; k++) rp[k] = in + static_cast<size_t>(rows[k]) * SW * 4;
        auto sum = [&](int i) {
          v4 acc{0, 0, 0, 0};
          for (int k = 0; k < nr; k++) acc += load(rp[k] + i * 4) * ws[k];
          return acc;
        };
        if (W == SW) {
          int x = 0;
          for (; x + 1 < W; x += 2) {  // two texels a pass over the rows
            v4 acc{0, 0, 0, 0}, acc2{0, 0, 0, 0};
            for (int k = 0; k < nr; k++) {
              v4 w{ws[k], ws[k], ws[k], ws[k]};
              acc += load(rp[k] + x * 4) * w;
              acc2 += load(rp[k] + x * 4 + 4) * w;
            }
            store(row + x * 4, acc);
            store(row + x * 4 + 4, acc2);
          }
          for (; x < W; x++) store(row + x * 4, sum(x));
        } else {
          for (int i = 0; i < SW; i++) line[i] = sum(i);
          for (int x = 0; x < W; x++) store(row + x * 4, line[ux0[x]] * uxg[x] + line[ux1[x]] * uxf[x]);
        }
      } else {
        for (int x = 0; x < W; x++) {
          float u = (x + 0.5f) / W;
          v4 acc{0, 0, 0, 0};
          for (int n = -4; n <= 4; n++) {
            int j0, j1;
            float f;
            rowPos(v + n * stepY, SH, j0, j1, f);
            float uu = (u + n * stepX) * SW - 0.5f;
            int i = ifloor(uu);
            float g = uu - i;
            int i0 = std::clamp(i, 0, SW - 1), i1 = std::clamp(i + 1, 0, SW - 1);
            auto px = [&](int xx, int yy) { return load(in + (static_cast<size_t>(yy) * SW + xx) * 4); };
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
      const uint8_t* texels = in + static_cast<size_t>(y) * SW * 4;
      if (kind == Pipe::Over && gain == 1) {
        // An opaque texel over anything is the texel itself (a unorm value
        // goes through load and store unchanged): runs of them are copied.
        int x = 0;
        while (x < W) {
          int e = x;
#if defined(__SSE2__)
          const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
          for (; e + 4 <= W; e += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + e * 4));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, opaque), opaque)) != 0xffff) break;
          }
#endif
          while (e < W && texels[e * 4 + 3] == 255) e++;
          if (e > x) {
            std::memcpy(row + x * 4, texels + x * 4, static_cast<size_t>(e - x) * 4);
            x = e;
            continue;
          }
          uint32_t word;
          std::memcpy(&word, texels + x * 4, 4);
          if (word != 0) over(row + x * 4, load(texels + x * 4));
          x++;
        }
        continue;
      }
      for (int x = 0; x < W; x++) {
        uint32_t word;
        std::memcpy(&word, texels + x * 4, 4);
        if (word == 0) continue;
        composite(kind, row + x * 4, load(texels + x * 4) * gain);
      }
      continue;
    }
    int j0, j1;
    float f;
    rowPos(v, SH, j0, j1, f);
    mixRows(src, j0, j1, f, line);
    for (int x = 0; x < W; x++) {
      v4 c = (line[ux0[x]] * uxg[x] + line[ux1[x]] * uxf[x]) * gain;
      if (nothing(c)) continue;  // adds nothing either way
      composite(kind, row + x * 4, c);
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
  uint8_t* p = c.t->data.data() + static_cast<size_t>(y0) * W * 4;
  const size_t n = static_cast<size_t>(y1 - y0) * W;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(static_cast<int>(word));
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4), v);
#endif
  for (; i < n; i++) std::memcpy(p + i * 4, &word, 4);
}

// ---- recorded passes ----

// One clear or draw of the pass being recorded, with storage kept from frame
// to frame so that a warm pass allocates nothing.
struct Op {
  enum class Kind : uint8_t { Clear, Shape, Glyph, Full } kind = Kind::Clear;
  DrawState st;
  ClearJob clear{};
  InstanceDraw inst{};
  FullDraw full{};
  // Where this draw's band starts and bins begin in the queue's bins.
  size_t startAt = 0, binAt = 0;
  std::vector<int> colIndex, colIndex1;  // per target column of a full-screen draw
  std::vector<float> colWeight, colWeight0;
};

// The instance bins of every draw of a pass, one run after another. A draw
// slot is reused by whatever draw comes at its place in the next pass, so bins
// kept per slot would grow whenever a frame orders its draws anew (a kept
// scene, another window); kept together they grow only when a pass holds more
// instances than any before.
struct Bins {
  std::vector<float> spans;  // scratch of one draw: each instance's lowest and highest row
  std::vector<uint32_t> starts, bins;
};

// The draws of one target, run band by band when the pass ends: each band
// of the target sees every draw in order while it is in the cache, and the
// workers meet once a pass rather than once a draw.
class Queue {
 public:
  Op& add(Texture& target, Op::Kind kind) {
    if (target_ != &target) flush();
    target_ = &target;
    if (used_ == ops_.size()) ops_.push_back(std::make_unique<Op>());
    Op& op = *ops_[used_++];
    op.kind = kind;
    return op;
  }

  void flush() {
    if (used_ == 0) return;
    // The bins are final now: point each draw at its own.
    for (size_t i = 0; i < used_; i++) {
      Op& op = *ops_[i];
      if (op.kind != Op::Kind::Shape && op.kind != Op::Kind::Glyph) continue;
      op.inst.binStart = bins_.starts.data() + op.startAt;
      op.inst.bin = bins_.bins.data() + op.binAt;
    }
    if (small()) {
      // Waking the workers costs more than they save on a sparse pass.
      band(this, 0, static_cast<int>(target_->h), 0);
    } else {
      pool().run(band, this, static_cast<int>(target_->h), kBand);
    }
    used_ = 0;
    target_ = nullptr;
    bins_.starts.clear();
    bins_.bins.clear();
  }

  Bins& bins() { return bins_; }

 private:
  // A pass of a few instances and no full-screen draw (an idle window's frame).
  bool small() const {
    constexpr uint64_t kSmallPass = 4096;
    uint64_t n = 0;
    for (size_t i = 0; i < used_; i++) {
      const Op& op = *ops_[i];
      if (op.kind == Op::Kind::Full) return false;
      if (op.kind != Op::Kind::Clear) n += op.inst.count;
    }
    return n < kSmallPass;
  }

 public:

 private:
  static void band(const void* ctx, int y0, int y1, int worker) {
    const auto& q = *static_cast<const Queue*>(ctx);
    for (int ya = y0; ya < y1; ya += kBand) {
      int yb = std::min(y1, ya + kBand);
      for (size_t i = 0; i < q.used_; i++) {
        const Op& op = *q.ops_[i];
        switch (op.kind) {
          case Op::Kind::Clear: clearBand(&op.clear, ya, yb, worker); break;
          case Op::Kind::Shape: shapeBand(&op.inst, ya, yb, worker); break;
          case Op::Kind::Glyph: glyphBand(&op.inst, ya, yb, worker); break;
          case Op::Kind::Full: fullBand(&op.full, ya, yb, worker); break;
        }
      }
    }
  }

  std::vector<std::unique_ptr<Op>> ops_;
  size_t used_ = 0;
  Texture* target_ = nullptr;
  Bins bins_;
};

Queue& queue() {
  static Queue q;
  return q;
}

// Sorts a draw's instances into the bands of its target they may touch,
// keeping draw order within each band.
void binInstances(Bins& q, Op& op, bool glyph, int H) {
  InstanceDraw& d = op.inst;
  const int bands = (H + kBand - 1) / kBand;
  if (q.spans.size() < static_cast<size_t>(d.count) * 2) q.spans.resize(static_cast<size_t>(d.count) * 2);
  op.startAt = q.starts.size();
  q.starts.resize(op.startAt + static_cast<size_t>(bands) + 1, 0);
  float* sp = q.spans.data();
  uint32_t* start = q.starts.data() + op.startAt;
  for (uint32_t i = 0; i < d.count; i++) {
    instanceRows(d.rec + static_cast<size_t>(i) * 16, glyph, d.sy, sp[i * 2], sp[i * 2 + 1]);
    int b0, b1;
    bandRange(sp[i * 2], sp[i * 2 + 1], bands, b0, b1);
    for (int b = b0; b < b1; b++) {
      if (reaches(sp[i * 2], sp[i * 2 + 1], b * kBand, std::min(H, (b + 1) * kBand))) start[b + 1]++;
    }
  }
  for (int b = 0; b < bands; b++) start[b + 1] += start[b];
  op.binAt = q.bins.size();
  q.bins.resize(op.binAt + start[bands]);
  start = q.starts.data() + op.startAt;
  uint32_t* bin = q.bins.data() + op.binAt;
  for (uint32_t i = 0; i < d.count; i++) {
    int b0, b1;
    bandRange(sp[i * 2], sp[i * 2 + 1], bands, b0, b1);
    for (int b = b0; b < b1; b++) {
      if (reaches(sp[i * 2], sp[i * 2 + 1], b * kBand, std::min(H, (b + 1) * kBand))) bin[start[b]++] = i;
    }
  }
  // Filling moved each start to the next band's; shift them back.
  for (int b = bands; b > 0; b--) start[b] = start[b - 1];
  start[0] = 0;
  // Set when the pass runs: later draws may move the bins.
  d.binStart = nullptr;
  d.bin = nullptr;
}

}  // namespace

void clearTexture(Texture& t, const SDL_FColor& c) {
  if (t.bpp != 4) return;
  Op& op = queue().add(t, Op::Kind::Clear);
  op.clear = ClearJob{&t, {toUnorm(c.r), toUnorm(c.g), toUnorm(c.b), toUnorm(c.a)}};
}

void flushDraws() { queue().flush(); }

void rasterize(const DrawState& s, uint32_t vertices) {
  Texture& t = *s.target;
  switch (s.pipe->kind) {
    case Pipe::Shape:
    case Pipe::Glyph: {
      uint32_t first = s.vertexUniform[2];
      uint64_t want = vertices / 6;
      uint64_t have = s.storage->data.size() / 64;
      if (first >= have) return;
      uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(want, have - first));
      if (count == 0) return;
      bool glyph = s.pipe->kind == Pipe::Glyph;
      if (glyph && s.tex->bpp != 1) return;
      float uw = asFloat(s.vertexUniform[0]), uh = asFloat(s.vertexUniform[1]);
      Op& op = queue().add(t, glyph ? Op::Kind::Glyph : Op::Kind::Shape);
      op.st = s;
      op.inst = InstanceDraw{&op.st,
                             reinterpret_cast<const float*>(s.storage->data.data()) + static_cast<size_t>(first) * 16,
                             count,
                             uw > 0 ? t.w / uw : 1.0f,
                             uh > 0 ? t.h / uh : 1.0f,
                             nullptr,
                             nullptr};
      binInstances(queue().bins(), op, glyph, static_cast<int>(t.h));
      return;
    }
    default: {
      if (vertices < 3 || s.tex->bpp != 4) return;
      const int W = static_cast<int>(t.w), SW = static_cast<int>(s.tex->w);
      // A draw that samples its own target runs alone, after what came before.
      bool feedback = s.tex == s.target;
      if (feedback) queue().flush();
      Op& op = queue().add(t, Op::Kind::Full);
      op.st = s;
      if (op.colIndex.size() < static_cast<size_t>(W)) {
        op.colIndex.resize(W);
        op.colIndex1.resize(W);
        op.colWeight.resize(W);
        op.colWeight0.resize(W);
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
        op.colIndex[x] = i;
        op.colIndex1[x] = std::min(i + 1, SW - 1);
        op.colWeight[x] = f;
        op.colWeight0[x] = 1 - f;
      }
      op.full = FullDraw{&op.st,
                         s.pipe->kind,
                         asFloat(s.fragmentUniform[0]),
                         asFloat(s.fragmentUniform[1]),
                         asFloat(s.fragmentUniform[0]),
                         op.colIndex.data(),
                         op.colIndex1.data(),
                         op.colWeight.data(),
                         op.colWeight0.data()};
      FullDraw& d = op.full;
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
      const int SH = static_cast<int>(s.tex->h);
      if (d.kind == Pipe::Blur && d.stepY != 0 && d.stepX == 0) {
        float reach = static_cast<float>(kBand) / static_cast<float>(t.h) * SH + 8 * std::fabs(d.stepY) * SH + 4;
        if (reach < 64) d.cacheRows = std::min(SH, static_cast<int>(reach) + 1);
      }
      auto& sc = scratches();
      if (sc.size() < static_cast<size_t>(pool().workers())) sc.resize(static_cast<size_t>(pool().workers()));
      for (auto& one : sc) {
        ensure(one.a, static_cast<size_t>(SW + 2 * d.pad));
        ensure(one.b, static_cast<size_t>(SW));
        ensure(one.c, static_cast<size_t>(d.cacheRows) * SW);
        if (one.z.size() < static_cast<size_t>(d.cacheRows) * ((SW + 7) / 8)) {
          one.z.resize(static_cast<size_t>(d.cacheRows) * ((SW + 7) / 8));
        }
      }
      if (feedback) queue().flush();
      return;
    }
  }
}

void forRows(void (*fn)(const void* ctx, int y0, int y1), const void* ctx, int h, int rows) {
  struct Call {
    void (*fn)(const void*, int, int);
    const void* ctx;
  } call{fn, ctx};
  pool().run([](const void* c, int y0, int y1, int) {
    const auto& k = *static_cast<const Call*>(c);
    k.fn(k.ctx, y0, y1);
  }, &call, h, rows);
}

}  // namespace vantrel::standin
