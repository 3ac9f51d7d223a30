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
//
// The per-pixel kernels (kernels.h) are built twice: for x86-64's baseline,
// and with AVX2 paths that run where the CPU has it. Both write the same
// bytes.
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
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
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


inline uint8_t toUnorm(float v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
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

// Rows per band of a recorded pass: a band of a 1600-pixel target is 200 KiB,
// which stays in a core's cache while every draw of the pass runs over it. A
// tall shape (a link) is set up again in every band it crosses.
constexpr int kBand = 32;

struct InstanceDraw {
  const DrawState* s;
  const float* rec;  // 16 floats per instance
  uint32_t count;
  float sx, sy;  // target pixels per instance pixel
  int cut[4];    // the scissor: x0, y0, x1, y1 in target pixels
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

// About how many target pixels instance r covers within the columns
// [x0, x1), from its rows lo..hi there: its box, or a line's length by its
// width.
inline float instancePixels(const float* r, bool glyph, float sx, float sy, int x0, int x1, int H, float lo,
                            float hi) {
  float rows = std::min(hi, static_cast<float>(H)) - std::max(lo, 0.0f);
  if (!(rows > 0)) return 0;
  float cols = std::min((r[2] + 1) * sx, static_cast<float>(x1)) - std::max((r[0] - 1) * sx, static_cast<float>(x0));
  if (!glyph && r[6] == 2.0f) {
    float vx = (r[2] - r[0]) * sx, vy = (r[3] - r[1]) * sy;
    cols = static_cast<float>(x1 - x0);
    float n = (std::sqrt(vx * vx + vy * vy) + 2) * (r[5] * std::max(sx, sy) + 2);
    return std::min(n == n ? n : 0, cols * rows);
  }
  return cols > 0 ? cols * rows : 0;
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

// ---- full-screen pipelines ----

constexpr float kTapWeight[5] = {0.227f, 0.1946f, 0.1216f, 0.0541f, 0.0162f};

// Rows of floating-point texels, one pair per worker, grown by the caller
// before a draw so that workers never allocate.
struct Scratch {
  std::vector<v4> a, b;    // b also holds a horizontal blur's source row split by phase (AVX2)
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
  // Columns [pairLo, pairHi), in groups of four, where each pair of columns
  // from an even one reads neighbouring source texels on both sides.
  int pairLo = 0, pairHi = 0;
  // Twice the source's width, column x (8 to W - 8) between texels
  // (x - 1) / 2 and one past it (kernels.h).
  bool twice = false;
};

// Texels a horizontal blur's phase planes reach past each end of the target
// row (kernels.h).
inline int phaseReach(const FullDraw& d) { return d.pad / d.ratio + 2; }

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


inline void rowPos(float v, int H, int& j0, int& j1, float& f) {
  float fy = v * H - 0.5f;
  int j = ifloor(fy);
  f = fy - j;
  j0 = std::clamp(j, 0, H - 1);
  j1 = std::clamp(j + 1, 0, H - 1);
}

struct Kernels {
  BandFn shape, glyph, full;
};

namespace baseline {
#define VANTREL_KERNELS_AVX2 0
#include "tools/sdl3-standin/kernels.h"
#undef VANTREL_KERNELS_AVX2
constexpr Kernels kernels{shapeBand, glyphBand, fullBand};
}  // namespace baseline

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANTREL_HAVE_AVX2_KERNELS 1
// Templates instantiated here keep the baseline's code (they are defined
// before the pragma), so no AVX2 instruction leaks into shared copies.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define VANTREL_KERNELS_AVX2 1
#include "tools/sdl3-standin/kernels.h"
#undef VANTREL_KERNELS_AVX2
constexpr Kernels kernels{shapeBand, glyphBand, fullBand};
}  // namespace avx2
#pragma GCC pop_options
#endif

// AVX2 where the CPU has it, unless VANTREL_STANDIN_AVX2=0 or the hook asks
// for the baseline.
std::atomic<bool> baselineAsked{false};

const Kernels& kernels() {
#if defined(VANTREL_HAVE_AVX2_KERNELS)
  static const bool avx2 = [] {
    const char* e = std::getenv("VANTREL_STANDIN_AVX2");
    return __builtin_cpu_supports("avx2") && !(e != nullptr && std::strcmp(e, "0") == 0);
  }();
  if (avx2 && !baselineAsked.load(std::memory_order_relaxed)) return avx2::kernels;
#endif
  return baseline::kernels;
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
  size_t binned = 0;  // band entries of a scissored draw's instances
  double covers = 0;  // about how many target pixels the instances cover
  std::vector<int> colIndex, colIndex1;  // per target column of a full-screen draw
  std::vector<float> colWeight, colWeight0;

  void sizeColumns(size_t w) {
    if (colIndex.size() >= w) return;
    colIndex.resize(w);
    colIndex1.resize(w);
    colWeight.resize(w);
    colWeight0.resize(w);
  }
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
    k_ = &kernels();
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

  // Gives the first slots the column tables of a full-screen draw w texels
  // wide: the copy of a kept scene is the first draw of its pass.
  void reserveFull(size_t w) {
    constexpr size_t kSlots = 2;
    flush();  // recorded draws point into the tables
    while (ops_.size() < kSlots) ops_.push_back(std::make_unique<Op>());
    for (size_t i = 0; i < kSlots; i++) ops_[i]->sizeColumns(w);
  }

 private:
  // A pass of a few instances over a small part of its target and no
  // full-screen draw (an idle window's frame).
  bool small() const {
    constexpr uint64_t kSmallPass = 4096;
    constexpr double kSmallPixels = 1 << 17;
    uint64_t n = 0;
    double covers = 0;
    for (size_t i = 0; i < used_; i++) {
      const Op& op = *ops_[i];
      if (op.kind == Op::Kind::Full) return false;
      if (op.kind == Op::Kind::Clear) continue;
      n += op.st.scissored ? op.binned : op.inst.count;
      covers += op.covers;
    }
    return n < kSmallPass && covers < kSmallPixels;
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
          case Op::Kind::Shape: q.k_->shape(&op.inst, ya, yb, worker); break;
          case Op::Kind::Glyph: q.k_->glyph(&op.inst, ya, yb, worker); break;
          case Op::Kind::Full: q.k_->full(&op.full, ya, yb, worker); break;
        }
      }
    }
  }

  std::vector<std::unique_ptr<Op>> ops_;
  size_t used_ = 0;
  Texture* target_ = nullptr;
  Bins bins_;
  const Kernels* k_ = nullptr;  // chosen when a pass runs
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
  const bool cut = op.st.scissored;
  const int x0 = std::max(d.cut[0], 0), x1 = std::min(d.cut[2], static_cast<int>(op.st.target->w));
  double covers = 0;
  for (uint32_t i = 0; i < d.count; i++) {
    const float* r = d.rec + static_cast<size_t>(i) * 16;
    instanceRows(r, glyph, d.sy, sp[i * 2], sp[i * 2 + 1]);
    if (cut) {
      // Rows outside the scissor are no band's.
      float& lo = sp[i * 2];
      float& hi = sp[i * 2 + 1];
      if (hi < static_cast<float>(d.cut[1]) || lo >= static_cast<float>(d.cut[3])) {
        lo = hi = -1;
      } else {
        lo = std::max(lo, static_cast<float>(d.cut[1]));
        hi = std::min(hi, static_cast<float>(d.cut[3]));
      }
    }
    covers += instancePixels(r, glyph, d.sx, d.sy, x0, x1, H, sp[i * 2], sp[i * 2 + 1]);
    int b0, b1;
    bandRange(sp[i * 2], sp[i * 2 + 1], bands, b0, b1);
    for (int b = b0; b < b1; b++) {
      if (reaches(sp[i * 2], sp[i * 2 + 1], b * kBand, std::min(H, (b + 1) * kBand))) start[b + 1]++;
    }
  }
  op.covers = covers;
  for (int b = 0; b < bands; b++) start[b + 1] += start[b];
  op.binAt = q.bins.size();
  op.binned = start[bands];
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

void noteWrite(Texture& t, const Cut* cut) {
  t.writes++;
  if (cut == nullptr) {
    t.wholeAt = t.writes;
    t.nCuts = 0;
    return;
  }
  for (int i = 0; i < t.nCuts; i++) {
    Cut& c = t.cuts[i];
    // Held already by one its reader has not seen: one seen already stays
    // seen, or a small write would have the reader take all of it again.
    if (c.at > t.seenAt && c.x0 <= cut->x0 && c.y0 <= cut->y0 && cut->x1 <= c.x1 && cut->y1 <= c.y1) {
      c.at = t.writes;
      return;
    }
  }
  if (t.nCuts == kCuts) {
    // The cuts its reader has seen go: one that reads from further back
    // takes every texel.
    int kept = 0;
    for (int i = 0; i < t.nCuts; i++) {
      if (t.cuts[i].at <= t.seenAt) {
        t.wholeAt = std::max(t.wholeAt, t.cuts[i].at);
      } else {
        t.cuts[kept++] = t.cuts[i];
      }
    }
    t.nCuts = kept;
  }
  if (t.nCuts < kCuts) {
    t.cuts[t.nCuts] = *cut;
    t.cuts[t.nCuts++].at = t.writes;
    return;
  }
  Cut& last = t.cuts[kCuts - 1];
  last = {std::min(last.x0, cut->x0), std::min(last.y0, cut->y0), std::max(last.x1, cut->x1),
          std::max(last.y1, cut->y1), t.writes};
}

void clearTexture(Texture& t, const SDL_FColor& c) {
  if (t.bpp != 4) return;
  noteWrite(t, nullptr);
  t.opaque = c.a >= 1;
  Op& op = queue().add(t, Op::Kind::Clear);
  op.clear = ClearJob{&t, {toUnorm(c.r), toUnorm(c.g), toUnorm(c.b), toUnorm(c.a)}};
}

void flushDraws() { queue().flush(); }

namespace {

// Whether a full-screen draw copies its opaque texture texel for texel over
// the whole of its target.
bool exactCopy(const DrawState& s) {
  return s.pipe->kind == Pipe::Over && s.sampler != nullptr && !s.sampler->linear && s.tex != s.target &&
         s.tex->opaque && s.tex->w == s.target->w && s.tex->h == s.target->h && !s.scissored &&
         asFloat(s.fragmentUniform[0]) == 1.0f;
}

// Into t, which still holds the copy before of from, the texels of from
// changed since, when they stayed within its cuts: only the cuts are copied.
bool copyCuts(Texture& t, Texture& from) {
  if (t.copyOf != from.id || t.copyDone != t.writes || from.wholeAt > t.copyAt) return false;
  queue().flush();  // the texture's own draws
  const size_t row = static_cast<size_t>(t.w) * 4;
  for (int i = 0; i < from.nCuts; i++) {
    Cut c = from.cuts[i];
    if (c.at <= t.copyAt) continue;  // copied already
    c.x0 = std::max(c.x0, 0);
    c.y0 = std::max(c.y0, 0);
    c.x1 = std::min(c.x1, static_cast<int>(t.w));
    c.y1 = std::min(c.y1, static_cast<int>(t.h));
    if (c.x0 >= c.x1 || c.y0 >= c.y1) continue;
    for (int y = c.y0; y < c.y1; y++) {
      const size_t at = static_cast<size_t>(y) * row + static_cast<size_t>(c.x0) * 4;
      std::memcpy(t.data.data() + at, from.data.data() + at, static_cast<size_t>(c.x1 - c.x0) * 4);
    }
    noteWrite(t, &c);
  }
  t.copyAt = from.writes;
  t.copyDone = t.writes;
  from.seenAt = from.writes;
  return true;
}

// An exact copy into a target that still holds the copy before.
bool copyAgain(const DrawState& s) { return exactCopy(s) && copyCuts(*s.target, *s.tex); }

// A scissored composite of a texture as large as its target, texel for
// pixel within the scissor, at once and on this thread: it writes the
// bytes the whole draw writes there.
bool compositeCut(const DrawState& s) {
  if (!s.scissored) return false;
  queue().flush();  // the target's draws before it
  Texture& t = *s.target;
  const Texture& from = *s.tex;
  const Pipe kind = s.pipe->kind;
  const float gain = asFloat(s.fragmentUniform[0]);
  const Cut& c = s.scissor;
  for (int y = c.y0; y < c.y1; y++) {
    uint8_t* row = t.data.data() + static_cast<size_t>(y) * t.w * 4;
    const uint8_t* texels = from.data.data() + static_cast<size_t>(y) * from.w * 4;
    if (y + 1 < c.y1) {  // rows lie a page or more apart: fetch the next ahead
      for (int x = c.x0; x < c.x1; x += 16) {
        __builtin_prefetch(texels + static_cast<size_t>(from.w) * 4 + x * 4);
        __builtin_prefetch(row + static_cast<size_t>(t.w) * 4 + x * 4, 1);
      }
    }
    for (int x = c.x0; x < c.x1;) {
      const uint8_t* tx = texels + x * 4;
      if (kind == Pipe::Over && gain == 1 && tx[3] == 255) {
        // An opaque texel over anything is the texel: runs are copied.
        int e = x + 1;
        while (e < c.x1 && texels[e * 4 + 3] == 255) e++;
        std::memcpy(row + x * 4, tx, static_cast<size_t>(e - x) * 4);
        x = e;
        continue;
      }
      uint32_t word;
      std::memcpy(&word, tx, 4);
      if (word != 0) baseline::composite(kind, row + x * 4, baseline::load(tx) * gain);  // 0 adds nothing
      x++;
    }
  }
  noteWrite(t, &s.scissor);
  return true;
}

}  // namespace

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
                             {0, 0, static_cast<int>(t.w), static_cast<int>(t.h)},
                             nullptr,
                             nullptr};
      if (s.scissored) {
        op.inst.cut[0] = s.scissor.x0;
        op.inst.cut[1] = s.scissor.y0;
        op.inst.cut[2] = s.scissor.x1;
        op.inst.cut[3] = s.scissor.y1;
      }
      noteWrite(t, s.scissored ? &s.scissor : nullptr);
      binInstances(queue().bins(), op, glyph, static_cast<int>(t.h));
      return;
    }
    default: {
      if (vertices < 3 || s.tex->bpp != 4) return;
      if (copyAgain(s) || compositeCut(s)) return;
      const int W = static_cast<int>(t.w), SW = static_cast<int>(s.tex->w);
      // A draw that samples its own target runs alone, after what came before.
      bool feedback = s.tex == s.target;
      if (feedback) queue().flush();
      Op& op = queue().add(t, Op::Kind::Full);
      op.st = s;
      op.sizeColumns(static_cast<size_t>(W));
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
      {
        auto pairs = [&](int x) {
          for (int i = x; i < x + 4; i += 2) {
            if (op.colIndex[i + 1] != op.colIndex[i] + 1 || op.colIndex1[i + 1] != op.colIndex1[i] + 1) return false;
          }
          return true;
        };
        int x = 0;
        while (x + 4 <= W && !pairs(x)) x += 4;
        d.pairLo = x;
        while (x + 4 <= W && pairs(x)) x += 4;
        d.pairHi = x;
        d.twice = W == 2 * SW && W >= 24;
        for (int c = 8; d.twice && c < W - 8; c++) {
          d.twice = op.colIndex[c] == (c - 1) / 2 && op.colIndex1[c] == op.colIndex[c] + 1;
        }
      }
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
        ensure(one.b, static_cast<size_t>(std::max(SW, d.nk > 0 ? d.ratio * (W + 2 * phaseReach(d)) : 0)));
        ensure(one.c, static_cast<size_t>(d.cacheRows) * SW);
        if (one.z.size() < static_cast<size_t>(d.cacheRows) * ((SW + 7) / 8)) {
          one.z.resize(static_cast<size_t>(d.cacheRows) * ((SW + 7) / 8));
        }
      }
      if (feedback) queue().flush();
      noteWrite(t, nullptr);
      if (d.kind == Pipe::Blur) t.opaque = false;
      if (exactCopy(s)) {
        t.copyOf = s.tex->id;
        t.copyAt = s.tex->writes;
        t.copyDone = t.writes;
        s.tex->seenAt = s.tex->writes;
      }
      return;
    }
  }
}

void copyTexture(Texture& to, Texture& from) {
  if (copyCuts(to, from)) return;
  queue().flush();
  std::memcpy(to.data.data(), from.data.data(), std::min(to.data.size(), from.data.size()));
  noteWrite(to, nullptr);
  to.opaque = from.opaque;
  to.copyOf = from.id;
  to.copyAt = from.writes;
  to.copyDone = to.writes;
  from.seenAt = from.writes;
}

void reserveFullDraw(uint32_t width) {
  queue().reserveFull(width);
  auto& sc = scratches();
  if (sc.size() < static_cast<size_t>(pool().workers())) sc.resize(static_cast<size_t>(pool().workers()));
  for (auto& one : sc) {
    ensure(one.a, width);
    ensure(one.b, width);
  }
}

void useBaselineKernels(bool on) { baselineAsked.store(on, std::memory_order_relaxed); }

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
