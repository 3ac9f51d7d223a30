#include "internal/search/searcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pool.h"
#include "internal/search/fuzzy/fuzzy.h"
#include "internal/search/summary.h"

namespace vantrel::search {

namespace {

constexpr int kMaxWorkers = 8;
constexpr size_t kChunksPerWorker = 64;  // 16,384 slots
// With the processor count left to the searcher: 65,536 slots, a quarter of
// a millisecond of one task's work, about what waking a task and waiting for
// it costs on a busy machine.
constexpr size_t kAutoChunksPerWorker = 256;

// One scored slot.
struct hit {
  int32_t id = 0;
  int64_t score = 0;
  std::string_view text;  // the slot's, alive with the generation
  int64_t n = 0;          // entities in the slot
};

// Higher score, then shorter text, then smaller bytes. Texts are distinct.
bool better(const hit& a, const hit& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.text.size() != b.text.size()) return a.text.size() < b.text.size();
  return a.text < b.text;
}

// The smallest set of best hits whose entity counts cover need: a heap whose
// root is the worst kept hit.
struct keptTerms {
  std::vector<hit> h;
  int64_t slots = 0;
  int64_t need = 0;

  void reset(int64_t n) {
    h.clear();
    slots = 0;
    need = n;
  }
  bool full() const { return slots >= need; }
  const hit& root() const { return h[0]; }

  void offer(const hit& x) {
    if (full() && !better(x, h[0])) return;
    h.push_back(x);
    slots += x.n;
    up(h.size() - 1);
    while (slots - h[0].n >= need) pop();
  }
  void up(size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!better(h[p], h[i])) break;
      std::swap(h[p], h[i]);
      i = p;
    }
  }
  void down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, w = i;
      if (l < h.size() && better(h[w], h[l])) w = l;
      if (r < h.size() && better(h[w], h[r])) w = r;
      if (w == i) return;
      std::swap(h[i], h[w]);
      i = w;
    }
  }
  void pop() {
    slots -= h[0].n;
    h[0] = h.back();
    h.pop_back();
    if (!h.empty()) down(0);
  }
};

// The slots of a chunk whose masks hold q, as bits of four words: eight
// masks at a time, a slot passing when q has no bit its mask lacks.
void sweep(const uint64_t* mask, uint64_t q, std::array<uint64_t, kChunkSlots / 64>& out) {
#if defined(__SSE2__)
  const __m128i qq = _mm_set1_epi64x(static_cast<int64_t>(q));
  const __m128i zero = _mm_setzero_si128();
  // Both halves of a lane zero: the lane's two 32-bit compares, each and its
  // neighbour, leave the sign bit that movemask reads.
  auto lane = [&](const uint64_t* p) {
    const __m128i miss = _mm_andnot_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), qq);
    const __m128i z = _mm_cmpeq_epi32(miss, zero);
    const __m128i both = _mm_and_si128(z, _mm_shuffle_epi32(z, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint64_t>(_mm_movemask_pd(_mm_castsi128_pd(both)));
  };
  for (size_t w = 0; w < out.size(); w++) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 64; i += 8) {
      const uint64_t* p = mask + w * 64 + i;
      const uint64_t eight = lane(p) | lane(p + 2) << 2 | lane(p + 4) << 4 | lane(p + 6) << 6;
      bits |= eight << i;
    }
    out[w] = bits;
  }
#else
  for (size_t w = 0; w < out.size(); w++) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 64; i++) bits |= static_cast<uint64_t>((mask[w * 64 + i] & q) == q) << i;
    out[w] = bits;
  }
#endif
}

// One share of a search.
struct worker {
  fuzzy::Matcher m;
  uint64_t qmask = 0;
  std::vector<uint8_t> pairs;
  std::vector<std::vector<int32_t>> buckets;
  keptTerms kept;
  int64_t scored = 0;

  void prepare(std::string_view query) {
    m.SetQuery(query);
    queryFilters(m.Query(), qmask, pairs);
    const size_t nb = 28 * pairs.size() + 13;
    if (buckets.size() < nb) buckets.resize(nb);
  }

  // Every slot of the chunks [from, to) whose mask holds the query's goes to
  // a bucket bounding the score its text can reach, then the buckets are
  // scored best first: a text with the query's start pair to its bucketOf,
  // one without to the most such a text can reach, for which the signature
  // of the start pair and the lead suffice.
  void run(const Generation& g, size_t from, size_t to, int64_t need) {
    kept.reset(need);
    scored = 0;
    const size_t nb = 28 * pairs.size() + 13;
    for (size_t b = 0; b < nb; b++) buckets[b].clear();
    for (size_t c = from; c < to; c++) {
      const Chunk& ch = g.chunk(c);
      // Eight masks at a time into words of passing slots, then the
      // signatures of those alone.
      std::array<uint64_t, kChunkSlots / 64> pass;
      sweep(ch.mask.data(), qmask, pass);
      const int32_t base = static_cast<int32_t>(c * kChunkSlots);
      for (size_t pw = 0; pw < pass.size(); pw++) {
        for (uint64_t bits = pass[pw]; bits != 0; bits &= bits - 1) {
          const int s = static_cast<int>(pw * 64) + std::countr_zero(bits);
          const int64_t b = ch.has(s, pairs[0])
                                ? bucketOf([&](uint8_t bit) { return ch.has(s, bit); }, ch.lead[s], pairs)
                                : bucketCeiling(false, ch.lead[s], pairs.size());
          buckets[static_cast<size_t>(b)].push_back(base + s);
        }
      }
    }
    score(g);
  }

  // The gathered slots, best bucket first, into kept. Below the shares'
  // floor nothing can enter the merged result.
  void score(const Generation& g) {
    const int64_t nb = 28 * static_cast<int64_t>(pairs.size()) + 13;
    for (int64_t b = nb - 1; b >= 0; b--) {
      for (int32_t id : buckets[static_cast<size_t>(b)]) {
        if (b < floor->load(std::memory_order_relaxed)) return;
        const Chunk& ch = g.chunk(static_cast<size_t>(id) / kChunkSlots);
        const Slot* slot;
        if (kept.full()) {
          const hit& worst = kept.root();
          if (b < worst.score) return;  // nothing left can enter
          if (b == worst.score) {
            // At best a tie on score, lost on length or, as long, on bytes.
            const uint32_t len = ch.len[id % kChunkSlots];
            if (worst.text.size() < len) continue;
            slot = ch.slot[id % kChunkSlots].get();
            if (worst.text.size() == len && worst.text < std::string_view(slot->text)) continue;
          } else {
            slot = ch.slot[id % kChunkSlots].get();
          }
        } else {
          slot = ch.slot[id % kChunkSlots].get();
        }
        fuzzy::Scored s = m.Score(slot->text);
        scored++;
        if (!s.OK) continue;
        kept.offer(hit{id, s.Score, slot->text, static_cast<int64_t>(slot->refs.size())});
        if (kept.full()) raiseFloor(kept.root().score);
      }
    }
  }

  // A share whose own kept hits cover the need has shown that the merged
  // result's worst score is at least its own worst: every share may then
  // pass over what cannot reach that.
  std::atomic<int64_t>* floor = nullptr;
  void raiseFloor(int64_t x) {
    int64_t cur = floor->load(std::memory_order_relaxed);
    while (cur < x && !floor->compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
    }
  }
};

// Writes the results of hits (sorted best first) into dst: each slot's
// entities in stored order, each entity once, at most k.
void emit(const Generation& g, const std::vector<hit>& hits, int64_t k, std::vector<Result>& dst,
          std::unordered_set<std::string_view>& seen) {
  seen.clear();
  size_t n = 0;
  for (const hit& x : hits) {
    for (const model::EntityRef& ref : g.slot(x.id)->refs) {
      if (static_cast<int64_t>(n) >= k) break;
      if (!seen.insert(ref.view()).second) continue;
      if (n < dst.size()) {
        dst[n].Ref = ref;
        dst[n].Text.assign(x.text);
        dst[n].Score = x.score;
      } else {
        dst.push_back(Result{ref, std::string(x.text), x.score});
      }
      n++;
    }
    if (static_cast<int64_t>(n) >= k) break;
  }
  dst.resize(n);
  seen.clear();
}

template <class S>
void searchSet(fuzzy::Matcher& m, std::span<const S> list, std::string_view query, int64_t k,
               std::vector<SetHit>& dst) {
  dst.clear();
  if (query.empty() || k <= 0) return;
  m.SetQuery(query);
  for (size_t i = 0; i < list.size(); i++) {
    fuzzy::Scored s = m.Score(list[i]);
    if (s.OK) dst.push_back(SetHit{static_cast<int64_t>(i), s.Score});
  }
  std::sort(dst.begin(), dst.end(), [&](const SetHit& a, const SetHit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    std::string_view x = list[static_cast<size_t>(a.Index)], y = list[static_cast<size_t>(b.Index)];
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
    return a.Index < b.Index;
  });
  if (static_cast<int64_t>(dst.size()) > k) dst.resize(static_cast<size_t>(k));
}

}  // namespace

int Processors() { return base::Processors(); }

struct Searcher::impl {
  std::vector<std::unique_ptr<worker>> workers;
  keptTerms kept;
  fuzzy::Matcher m;
  base::Pool tasks;
  std::unordered_set<std::string_view> seen;
  int procs = 0;
  int64_t scored = 0;
  int used = 0;
};

Searcher::Searcher() : p_(std::make_unique<impl>()) {}
Searcher::~Searcher() = default;

void Searcher::SetProcessors(int n) { p_->procs = n; }
int64_t Searcher::Scored() const { return p_->scored; }
int Searcher::Workers() const { return p_->used; }

void Searcher::Search(const GenerationPtr& gen, std::string_view query, int64_t k, std::vector<Result>& dst) {
  impl& s = *p_;
  s.scored = 0;
  s.used = 0;
  if (query.empty() || k <= 0 || !gen || gen->Chunks() == 0) {
    dst.clear();
    return;
  }
  const GenerationPtr hold = gen;  // kept for the whole search
  const Generation& g = *hold;
  const int64_t need = k > INT64_MAX / g.Fields() ? INT64_MAX : k * g.Fields();
  const size_t chunks = g.Chunks();
  const int procs = s.procs > 0 ? s.procs : Processors();
  const size_t per = s.procs > 0 ? kChunksPerWorker : kAutoChunksPerWorker;
  int w = static_cast<int>(std::min<size_t>({chunks / per, static_cast<size_t>(std::max(procs - 1, 0)),
                                             static_cast<size_t>(kMaxWorkers)}));
  if (w < 2) w = 1;
  while (static_cast<int>(s.workers.size()) < w) s.workers.push_back(std::make_unique<worker>());

  std::atomic<int64_t> floor{INT64_MIN};
  auto share = [&](int j) {
    worker& wk = *s.workers[static_cast<size_t>(j)];
    wk.floor = &floor;
    wk.prepare(query);
    wk.run(g, static_cast<size_t>(j) * chunks / static_cast<size_t>(w),
           static_cast<size_t>(j + 1) * chunks / static_cast<size_t>(w), need);
  };
  if (w == 1) {
    share(0);
    s.used = 1;
  } else {
    s.used = s.tasks.run(w, share);
  }

  s.kept.reset(need);
  for (int j = 0; j < w; j++) {
    const worker& wk = *s.workers[static_cast<size_t>(j)];
    s.scored += wk.scored;
    for (const hit& x : wk.kept.h) s.kept.offer(x);
  }
  std::sort(s.kept.h.begin(), s.kept.h.end(), better);
  emit(g, s.kept.h, k, dst, s.seen);
}

void Searcher::SearchSet(std::span<const std::string> list, std::string_view query, int64_t k,
                         std::vector<SetHit>& dst) {
  searchSet(p_->m, list, query, k, dst);
}

void Searcher::SearchSet(std::span<const std::string_view> list, std::string_view query, int64_t k,
                         std::vector<SetHit>& dst) {
  searchSet(p_->m, list, query, k, dst);
}

void ScanAll(const Generation& g, std::string_view query, int64_t k, std::vector<Result>& dst) {
  if (query.empty() || k <= 0) {
    dst.clear();
    return;
  }
  fuzzy::Matcher m;
  m.SetQuery(query);
  std::vector<hit> hits;
  for (size_t c = 0; c < g.Chunks(); c++) {
    for (int s = 0; s < kChunkSlots; s++) {
      const Slot* slot = g.chunk(c).slot[s].get();
      if (!slot) continue;
      fuzzy::Scored sc = m.Score(slot->text);
      if (sc.OK) hits.push_back(hit{static_cast<int32_t>(c * kChunkSlots) + s, sc.Score, slot->text, 0});
    }
  }
  std::sort(hits.begin(), hits.end(), better);
  std::unordered_set<std::string_view> seen;
  emit(g, hits, k, dst, seen);
}

}  // namespace vantrel::search
