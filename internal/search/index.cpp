#include "internal/search/index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>

#include "base/pool.h"
#include "internal/search/fuzzy/fuzzy.h"
#include "internal/search/refreader.h"
#include "internal/search/searcher.h"
#include "internal/search/summary.h"
#include "sdk/model/ref.h"

namespace vantrel::search {

namespace {

// An entity's texts in one string: each text's length (one byte, or 0xFF and
// four bytes) and then its bytes.
void pack(std::span<const std::string_view> texts, std::string& out) {
  out.clear();
  for (std::string_view t : texts) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(t.size(), UINT32_MAX));
    if (n < 0xFF) {
      out.push_back(static_cast<char>(n));
    } else {
      out.push_back(static_cast<char>(0xFF));
      out.append(reinterpret_cast<const char*>(&n), 4);
    }
    out.append(t.data(), n);
  }
}

template <class F>
void unpack(std::string_view p, F&& f) {
  for (size_t i = 0; i < p.size();) {
    size_t n = static_cast<uint8_t>(p[i++]);
    if (n == 0xFF) {
      uint32_t m;
      std::memcpy(&m, p.data() + i, 4);
      i += 4;
      n = m;
    }
    f(p.substr(i, n));
    i += n;
  }
}

bool packedHas(std::string_view p, std::string_view text) {
  bool found = false;
  unpack(p, [&](std::string_view t) { found = found || t == text; });
  return found;
}

bool refLess(const model::EntityRef& a, const model::EntityRef& b) { return a.str() < b.str(); }

// Puts the touches of one text hash in order: by text, then by the bytes of
// their references. Texts of one hash are nearly always one text, so the
// texts are compared only when they differ.
template <class touch>
void orderRun(std::span<touch> run, std::vector<std::string_view>& texts) {
  const bool oneText = std::all_of(run.begin() + 1, run.end(), [&](const touch& x) { return x.text == run[0].text; });
  if (!oneText) {
    std::stable_sort(run.begin(), run.end(), [](const touch& a, const touch& b) { return a.text < b.text; });
  }
  std::vector<touch> sorted;
  for (size_t a = 0, b; a < run.size(); a = b) {
    for (b = a + 1; b < run.size() && run[b].text == run[a].text; b++) {
    }
    if (b - a < 2) continue;
    texts.clear();
    for (size_t i = a; i < b; i++) texts.push_back(run[i].ref.view());
    sorted.clear();
    for (uint32_t i : model::byteOrder(texts, texts)) sorted.push_back(std::move(run[a + i]));
    std::move(sorted.begin(), sorted.end(), run.begin() + static_cast<std::ptrdiff_t>(a));
  }
}

}  // namespace

void idTable::rehash(size_t cap) {
  std::vector<entry> old(cap);
  old.swap(e_);
  mask_ = cap - 1;
  shift_ = 64 - std::countr_zero(cap);
  for (const entry& e : old) {
    if (e.id < 0) continue;
    size_t i = home(e.tag);
    while (e_[i].id >= 0) i = (i + 1) & mask_;
    e_[i] = e;
  }
}

void idTable::reserve(size_t n) {
  if (2 * n > e_.size()) rehash(std::bit_ceil(std::max<size_t>(2 * n, 16)));
}

void idTable::insert(uint64_t h, int32_t id) {
  reserve(n_ + 1);
  size_t i = home(tagOf(h));
  while (e_[i].id >= 0) i = (i + 1) & mask_;
  e_[i] = entry{tagOf(h), id};
  n_++;
}

// Later entries of the probe run move back into the hole, so that a find
// never stops short of them.
void idTable::erase(uint64_t h, int32_t id) {
  size_t i = home(tagOf(h));
  while (e_[i].id != id) i = (i + 1) & mask_;
  for (size_t j = i;;) {
    j = (j + 1) & mask_;
    if (e_[j].id < 0) break;
    const size_t k = home(e_[j].tag);
    // j stays when its home lies cyclically in (i, j].
    if (i <= j ? (i < k && k <= j) : (i < k || k <= j)) continue;
    e_[i] = e_[j];
    i = j;
  }
  e_[i] = entry{};
  n_--;
}

Index::Index(std::vector<std::string> attrs) : attrs_(std::move(attrs)) { publish(); }

Index::~Index() = default;

std::shared_ptr<Index> New(std::vector<std::string> attrs) { return std::make_shared<Index>(std::move(attrs)); }

void Index::Update(model::SnapshotPtr snap) {
  {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(snap));
  }
  (void)wake_.TrySend(true);  // a full queue means a wake-up is already due
}

bool Index::Busy() const {
  std::lock_guard g(mu_);
  return !queue_.empty() || applying_;
}

void Index::Run(const base::Context& ctx) {
  std::vector<model::SnapshotPtr> batch;
  for (;;) {
    if (!wake_.Recv(ctx)) return;
    {
      std::lock_guard g(mu_);
      batch.swap(queue_);
      applying_ = true;
    }
    const bool done = applyAll(batch, ctx);
    std::lock_guard g(mu_);
    applying_ = false;
    if (!done) {
      // Put back in front of what came meanwhile, for the next Run.
      batch.insert(batch.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.swap(batch);
      batch.clear();
      (void)wake_.TrySend(true);
      return;
    }
    batch.clear();
  }
}

void Index::Apply(model::SnapshotPtr snap) { (void)applyAll({std::move(snap)}, base::Context()); }

IndexStats Index::Stats() const {
  return {generations_.load(std::memory_order_relaxed), resyncs_.load(std::memory_order_relaxed),
          copied_.load(std::memory_order_relaxed)};
}

// A stop part-way leaves texts_ and pending_ agreeing with each other and
// the chunks unpublished: the same batch applied again restates nothing twice
// and writes what is still pending.
bool Index::applyAll(const std::vector<model::SnapshotPtr>& batch, const base::Context& ctx) {
  if (batch.empty()) return true;
  const model::Snapshot& last = *batch.back();
  bool inOrder = true;
  uint64_t v = version_;
  for (const auto& s : batch) inOrder = inOrder && s->Version() == ++v;
  if (inOrder) {
    for (const auto& s : batch) {
      if (!diff(*s, last, ctx)) return false;
    }
  } else {
    if (!resync(last, ctx)) return false;
    resyncs_.fetch_add(1, std::memory_order_relaxed);
  }
  return commit(last, ctx);
}

bool Index::diff(const model::Snapshot& snap, const model::Snapshot& last, const base::Context& ctx) {
  const model::Diff& d = snap.Diff();
  size_t n = 0;
  for (const auto* refs : {&d.Removed, &d.Added, &d.Changed}) {
    for (const model::EntityRef& ref : *refs) {
      if (++n % kPoll == 0 && ctx.Done()) return false;
      restate(ref, last);
    }
  }
  return true;
}

// Entities are restated from the newest snapshot of the batch, so one touched
// by several snapshots ends in its newest state.
void Index::restate(const model::EntityRef& ref, const model::Snapshot& last) {
  if (const model::Entity* e = last.Entity(ref)) {
    fields(*e, parts_, next_);
    set(ref, next_);
  } else {
    set(ref, {});
  }
}

// The state a resync builds, shard by shard.
struct Index::resyncWork {
  // A change of one (entity, text) pair.
  struct touch {
    uint64_t h;  // of the text
    std::string_view text;
    // Copied where the entity's shared count is at hand, and moved into
    // the slot.
    model::EntityRef ref;
    bool gain;
  };
  // A slot for a text without one; id is given once every shard is done,
  // and the filters are worked out as the slot is filled.
  struct made {
    std::shared_ptr<Slot> slot;
    uint64_t h = 0;  // of the text
    int32_t id = 0;
  };
  // What a text shard changes in the slots.
  struct written {
    std::vector<int32_t> freed;
    std::vector<std::pair<int32_t, std::shared_ptr<Slot>>> changed;
    std::vector<made> added;
  };

  std::vector<const model::Entity*> ents;  // in the snapshot's walking order
  // By range of ents: the packed texts of its entities, one after another.
  std::array<std::string, kShards> packed;
  // By range of ents, then by entity shard: the entities' references
  // (copied while the entity is read, so that setting it reads no entity
  // again) with their texts in the range's packed string.
  struct at {
    model::EntityRef ref;
    uint32_t off, len;
  };
  std::vector<std::array<std::vector<at>, kShards>> placed{kShards};
  // By range of ents, then by entity shard: how many texts its entities have.
  std::vector<std::array<uint32_t, kShards>> texts{kShards};
  // By entity shard, then by text shard.
  std::vector<std::array<std::vector<touch>, kShards>> touches{kShards};
  // By entity shard: texts replaced, alive until the texts are written.
  std::array<std::deque<std::string>, kShards> oldTexts;
  std::array<written, kShards> out;
};

// A task's lists for writing text shards, kept from one shard to the next,
// so that large blocks are not taken from the system for each.
struct Index::resyncTextScratch {
  // The top bits of the hash that make the buckets of the ordering.
  static constexpr int kTop = 12;
  std::vector<resyncWork::touch> all, spare;
  std::array<uint32_t, (1 << kTop) + 1> at;  // bucket bounds while ordering by hash
  std::vector<std::string_view> views;
  std::vector<model::EntityRef*> gain, lose;
};

namespace {

// Runs f(0, task) to f(units - 1, task), spread over up to tasks tasks of
// p; task (below tasks) names the task running the unit, for its scratch.
template <class F>
void spread(base::Pool* p, int tasks, size_t units, F&& f) {
  if (tasks <= 1 || !p) {
    for (size_t u = 0; u < units; u++) f(u, 0);
    return;
  }
  std::atomic<size_t> next{0};
  p->run(tasks, [&](int task) {
    for (size_t u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;) f(u, task);
  });
}

}  // namespace

// The same end as setting every entity of last and then dropping every
// indexed entity that last lacks, then writing every touched text. The
// entities' texts are found by ranges of the walk, set by entity shard and
// written by text shard, on the pool; only the slot identifiers are handed
// out on this task, shard by shard in order, so the result does not depend
// on the task count. A stop is looked at until the first change.
bool Index::resync(const model::Snapshot& last, const base::Context& ctx) {
  writePending();  // a diff cut short left texts the slots do not hold yet
  resyncWork w;
  w.ents.reserve(static_cast<size_t>(last.Len()));
  if (!last.Entities([&](const model::Entity& e) {
        w.ents.push_back(&e);
        return w.ents.size() % kPoll != 0 || !ctx.Done();
      }))
    return false;
  const size_t n = w.ents.size();
  const int procs = procs_ > 0 ? procs_ : Processors();
  const int tasks = n < 4 * kPoll ? 1 : std::min(procs, static_cast<int>(kShards));
  if (tasks > 1 && !pool_) pool_ = std::make_unique<base::Pool>();

  std::atomic<bool> stopped{false};
  spread(pool_.get(), tasks, kShards, [&](size_t r, int) {
    RefReader parts;
    std::vector<std::string_view> texts;
    std::string one;
    auto& placed = w.placed[r];
    std::string& packed = w.packed[r];
    // Sized up front: large blocks that grow go back to the system each time.
    const size_t mine = (r + 1) * n / kShards - r * n / kShards;
    for (auto& p : placed) p.reserve(mine / kShards + mine / (4 * kShards) + 16);
    packed.reserve(mine * 40);
    for (size_t i = r * n / kShards, end = (r + 1) * n / kShards; i < end; i++) {
      if (i % kPoll == 0 && (stopped.load(std::memory_order_relaxed) || ctx.Done())) {
        stopped = true;
        return;
      }
      // The entities lie far apart: each is asked for well before its use,
      // and its name and reference a little later.
      if (i + 16 < end) __builtin_prefetch(w.ents[i + 16]);
      if (i + 8 < end) {
        w.ents[i + 8]->Ref.prefetch();
        __builtin_prefetch(w.ents[i + 8]->Name.data());
      }
      const model::Entity& e = *w.ents[i];
      fields(e, parts, texts);
      pack(texts, one);
      const size_t shard = e.Ref.hash() >> 58;
      placed[shard].push_back({e.Ref, static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(one.size())});
      w.texts[r][shard] += static_cast<uint32_t>(texts.size());
      packed += one;
    }
  });
  if (stopped || ctx.Done()) return false;

  stamp_++;
  spread(pool_.get(), tasks, kShards, [&](size_t s, int) { resyncRefs(w, s); });
  // The largest text shards first (a text many entities share makes its
  // shard several times the others' work), so that none is started last.
  std::array<std::pair<size_t, size_t>, kShards> bySize;
  for (size_t t = 0; t < kShards; t++) {
    size_t count = 0;
    for (const auto& by : w.touches) count += by[t].size();
    bySize[t] = {count, t};
  }
  std::sort(bySize.begin(), bySize.end(), std::greater<>());
  std::vector<resyncTextScratch> scratch(static_cast<size_t>(tasks));
  spread(pool_.get(), tasks, kShards, [&](size_t i, int task) {
    resyncTexts(w, bySize[i].second, scratch[static_cast<size_t>(task)]);
  });
  resyncIds(w, tasks);
  spread(pool_.get(), tasks, kShards, [&](size_t t, int) { resyncFill(w, t); });
  return true;
}

// Sets the entities of one shard to their packed texts and drops the
// shard's entities that the snapshot lacks, recording each changed pair.
void Index::resyncRefs(resyncWork& w, size_t s) {
  auto& m = texts_[s];
  auto& out = w.touches[s];
  auto emit = [&](std::string_view texts, const model::EntityRef& ref, bool gain, std::string_view other) {
    unpack(texts, [&](std::string_view t) {
      if (packedHas(other, t)) return;
      const uint64_t h = strHash{}(t);
      out[h % kShards].push_back(resyncWork::touch{h, t, ref, gain});
    });
  };
  size_t count = 0, texts = 0;
  for (const auto& placed : w.placed) count += placed[s].size();
  for (const auto& in : w.texts) texts += in[s];
  m.reserve(count);
  // Sized for the gains of new entities, the texts' hashes spread evenly
  // (with four standard deviations to spare): blocks that grow are taken
  // from the system again, and unused room is memory the system clears.
  const double mean = static_cast<double>(texts) / kShards;
  for (auto& by : out) by.reserve(static_cast<size_t>(mean + 4 * std::sqrt(mean)) + 16);
  for (size_t r = 0; r < kShards; r++) {
    auto& mine = w.placed[r][s];
    for (size_t j = 0; j < mine.size(); j++) {
      resyncWork::at& a = mine[j];
      if (j + 8 < mine.size()) {
        mine[j + 8].ref.prefetch();
        __builtin_prefetch(w.packed[r].data() + mine[j + 8].off);
      }
      const std::string_view next = std::string_view(w.packed[r]).substr(a.off, a.len);
      auto [it, added] = m.try_emplace(std::move(a.ref));
      held& h = it->second;
      h.seen = stamp_;
      if (!added && h.texts == next) continue;
      if (!added) {
        w.oldTexts[s].push_back(std::move(h.texts));
      }
      std::string_view was = added ? std::string_view() : std::string_view(w.oldTexts[s].back());
      if (next.empty()) {
        // Nothing to index: the entity's old texts are lost.
        if (!added) {
          emit(was, it->first, false, {});
        }
        m.erase(it);
        continue;
      }
      h.texts.assign(next);
      emit(was, it->first, false, h.texts);
      emit(h.texts, it->first, true, was);
    }
  }
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.seen == stamp_) {
      ++it;
      continue;
    }
    w.oldTexts[s].push_back(std::move(it->second.texts));
    emit(w.oldTexts[s].back(), it->first, false, {});
    it = m.erase(it);
  }
}

// Works out the new reference list of every changed text of one shard; a
// text's identifier, when it has one, is in this shard's map.
void Index::resyncTexts(resyncWork& w, size_t t, resyncTextScratch& sc) {
  std::vector<resyncWork::touch>& all = sc.all;
  all.clear();
  size_t count = 0;
  for (const auto& by : w.touches) count += by[t].size();
  all.reserve(count);
  for (auto& by : w.touches) {
    all.insert(all.end(), std::make_move_iterator(by[t].begin()), std::make_move_iterator(by[t].end()));
    std::vector<resyncWork::touch>().swap(by[t]);
  }
  // Grouped by hash alone first: most texts have one touch, and only a run
  // of equal hashes needs its texts and references compared. The hashes'
  // top bits spread the touches over buckets of a few each (the low bits
  // picked the shard), which are then sorted on their own.
  constexpr int kTop = resyncTextScratch::kTop;
  auto& at = sc.at;
  at.fill(0);
  for (const resyncWork::touch& x : all) at[(x.h >> (64 - kTop)) + 1]++;
  for (size_t i = 1; i < at.size(); i++) at[i] += at[i - 1];
  sc.spare.resize(all.size());
  for (resyncWork::touch& x : all) sc.spare[at[x.h >> (64 - kTop)]++] = std::move(x);
  all.swap(sc.spare);
  auto byHash = [](const resyncWork::touch& a, const resyncWork::touch& b) { return a.h < b.h; };
  for (size_t i = 0, from = 0; i < (size_t{1} << kTop); from = at[i++]) {
    auto b = all.begin() + from, e = all.begin() + at[i];
    if (e - b > 64) {
      // Nearly all one text that many entities share: its touches go first
      // as they are, and only the others are sorted.
      const uint64_t most = b[(e - b) / 2].h;
      b = std::stable_partition(b, e, [&](const resyncWork::touch& x) { return x.h == most; });
    }
    if (e - b > 1) std::sort(b, e, byHash);
  }
  size_t runs = 0;
  for (size_t a = 0, b; a < all.size(); a = b, runs++) {
    for (b = a + 1; b < all.size() && all[b].h == all[a].h; b++) {
    }
    if (b - a > 1) orderRun(std::span(all).subspan(a, b - a), sc.views);
  }
  auto& ids = ids_[t];
  resyncWork::written& out = w.out[t];
  out.added.reserve(runs);
  std::vector<model::EntityRef*>& gain = sc.gain;
  std::vector<model::EntityRef*>& lose = sc.lose;
  // The texts lie far apart in hash order: each is asked for ahead of its use.
  auto ahead = [&](size_t i) {
    if (i + 8 < all.size()) __builtin_prefetch(all[i + 8].text.data());
  };
  for (size_t a = 0, b; a < all.size(); a = b) {
    const std::string_view text = all[a].text;
    gain.clear();
    lose.clear();
    ahead(a);
    (all[a].gain ? gain : lose).push_back(&all[a].ref);
    for (b = a + 1; b < all.size() && all[b].h == all[a].h && all[b].text == text; b++) {
      ahead(b);
      (all[b].gain ? gain : lose).push_back(&all[b].ref);
    }
    const int32_t id = ids.find(all[a].h, [&](int32_t i) { return textIs(i, text); });
    if (id < 0) {
      if (gain.empty()) continue;
      resyncWork::made m;
      m.h = all[a].h;
      m.slot = std::make_shared<Slot>();
      m.slot->text.assign(text);
      m.slot->refs.reserve(gain.size());
      for (model::EntityRef* r : gain) m.slot->refs.push_back(std::move(*r));
      out.added.push_back(std::move(m));
      continue;
    }
    const Slot& old = *chunks_[static_cast<size_t>(id) / kChunkSlots]->slot[id % kChunkSlots];
    auto next = std::make_shared<Slot>();
    next->refs.reserve(old.refs.size() + gain.size());
    // Both lists in byte order: the kept old references merged with the gains.
    size_t l = 0, g = 0;
    for (const model::EntityRef& r : old.refs) {
      while (l < lose.size() && refLess(*lose[l], r)) l++;
      if (l < lose.size() && *lose[l] == r) continue;
      while (g < gain.size() && refLess(*gain[g], r)) next->refs.push_back(std::move(*gain[g++]));
      if (g < gain.size() && *gain[g] == r) g++;
      next->refs.push_back(r);
    }
    while (g < gain.size()) next->refs.push_back(std::move(*gain[g++]));
    if (next->refs.empty()) {
      out.freed.push_back(id);
      ids.erase(all[a].h, id);
      continue;
    }
    next->text.assign(text);
    out.changed.emplace_back(id, std::move(next));
  }
}

// Frees, replaces and hands out slots, shard by shard in order, on this task.
void Index::resyncIds(resyncWork& w, int tasks) {
  for (resyncWork::written& out : w.out) {
    for (int32_t id : out.freed) {
      Chunk& c = writable(static_cast<size_t>(id) / kChunkSlots);
      const int s = id % kChunkSlots;
      c.mask[s] = 0;
      c.setSig(s, Signature{});
      c.lead[s] = 0;
      c.len[s] = 0;
      c.slot[s].reset();
      free_.push_back(id);
    }
  }
  // The chunks that take would append are made (and zeroed) on the pool
  // first, their identifiers stacked under the free ones in the order take
  // hands them out: each new chunk's from its first slot up.
  size_t added = 0;
  for (const resyncWork::written& out : w.out) added += out.added.size();
  if (added > free_.size()) {
    const size_t from = chunks_.size(), more = (added - free_.size() + kChunkSlots - 1) / kChunkSlots;
    chunks_.resize(from + more);
    own_.resize(from + more, round_);
    spread(pool_.get(), tasks, more, [&](size_t i, int) { chunks_[from + i] = std::make_shared<Chunk>(); });
    std::vector<int32_t> ids;
    ids.reserve(more * kChunkSlots + free_.size());
    for (size_t id = (from + more) * kChunkSlots; id-- > from * kChunkSlots;) ids.push_back(static_cast<int32_t>(id));
    ids.insert(ids.end(), free_.begin(), free_.end());
    free_.swap(ids);
  }
  for (resyncWork::written& out : w.out) {
    for (auto& [id, slot] : out.changed) writable(static_cast<size_t>(id) / kChunkSlots).slot[id % kChunkSlots] = std::move(slot);
    for (resyncWork::made& m : out.added) {
      m.id = take();
      (void)writable(static_cast<size_t>(m.id) / kChunkSlots);
    }
  }
}

// Fills one shard's new slots (each in a chunk made writable before) and
// records their identifiers.
void Index::resyncFill(resyncWork& w, size_t t) {
  auto& ids = ids_[t];
  ids.reserve(ids.size() + w.out[t].added.size());
  auto& added = w.out[t].added;
  for (size_t i = 0; i < added.size(); i++) {
    // The slots were made on other tasks: each is asked for ahead, and its
    // text once the slot is near.
    if (i + 16 < added.size()) __builtin_prefetch(added[i + 16].slot.get());
    if (i + 8 < added.size()) __builtin_prefetch(added[i + 8].slot->text.data());
    resyncWork::made& m = added[i];
    Chunk& c = *chunks_[static_cast<size_t>(m.id) / kChunkSlots];
    const int s = m.id % kChunkSlots;
    const Summary sum = summarize(m.slot->text);
    c.mask[s] = sum.mask;
    c.setSig(s, sum.sig);
    c.len[s] = static_cast<uint32_t>(std::min<size_t>(m.slot->text.size(), UINT32_MAX));
    c.lead[s] = static_cast<uint8_t>(fuzzy::Lead(m.slot->text));
    ids.insert(m.h, m.id);
    c.slot[s] = std::move(m.slot);
  }
}

void Index::fields(const model::Entity& e, RefReader& refs, std::vector<std::string_view>& out) const {
  out.clear();
  auto add = [&](std::string_view t) {
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  add(e.Name);
  if (refs.Read(e.Ref.view())) add(refs.Native());
  for (const std::string& key : attrs_) {
    auto it = e.Attrs.find(key);
    if (it != e.Attrs.end() && it->second.Type() == model::Type::String) add(it->second.Str());
  }
}

void Index::set(const model::EntityRef& ref, std::span<const std::string_view> next) {
  auto& m = textsOf(ref);
  auto it = m.find(ref);
  pack(next, packed_);
  const std::string_view old = it == m.end() ? std::string_view() : std::string_view(it->second.texts);
  if (old == packed_) return;
  auto touch = [&](std::string_view text) {
    auto p = pending_.find(text);
    if (p == pending_.end()) p = pending_.emplace(std::string(text), std::vector<model::EntityRef>{}).first;
    p->second.push_back(ref);
  };
  unpack(old, [&](std::string_view t) {
    if (std::find(next.begin(), next.end(), t) == next.end()) touch(t);
  });
  for (std::string_view t : next) {
    if (!packedHas(old, t)) touch(t);
  }
  if (next.empty()) {
    m.erase(it);
  } else if (it == m.end()) {
    m.emplace(ref, held{packed_, 0});
  } else {
    it->second.texts = packed_;
  }
}

bool Index::holds(const model::EntityRef& ref, std::string_view text) const {
  const auto& m = textsOf(ref);
  auto it = m.find(ref);
  return it != m.end() && packedHas(it->second.texts, text);
}

bool Index::commit(const model::Snapshot& last, const base::Context& ctx) {
  // Each text leaves pending_ once written.
  size_t n = 0;
  for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) {
    if (++n % kPoll == 0 && ctx.Done()) return false;
    write(it->first, it->second);
  }
  writePending();
  version_ = last.Version();
  publish();
  return true;
}

// Writes what is pending, and lets the map go after a large batch: clearing
// costs the bucket count, so that small commits do not pay for a large one.
void Index::writePending() {
  for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) write(it->first, it->second);
  if (pending_.bucket_count() > 4 * kChunkSlots) {
    textMap<std::vector<model::EntityRef>>().swap(pending_);
  } else {
    pending_.clear();
  }
}

// Brings the slot of text in line with the entities that hold it now: of the
// entities touched in the batch, those that hold it are added and the others
// dropped; a slot left without entities is freed.
void Index::write(const std::string& text, std::vector<model::EntityRef>& touched) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  gain_.clear();
  lose_.clear();
  for (model::EntityRef& ref : touched) (holds(ref, text) ? gain_ : lose_).push_back(std::move(ref));

  const uint64_t h = strHash{}(text);
  idTable& ids = ids_[h % kShards];
  int32_t id = ids.find(h, [&](int32_t i) { return textIs(i, text); });
  if (id < 0) {
    if (gain_.empty()) return;
    id = alloc(text, h);
  }
  Chunk& c = writable(static_cast<size_t>(id) / kChunkSlots);
  const int s = id % kChunkSlots;
  auto next = std::make_shared<Slot>();
  if (const Slot* old = c.slot[s].get()) {
    std::vector<model::EntityRef> kept;
    kept.reserve(old->refs.size());
    std::set_difference(old->refs.begin(), old->refs.end(), lose_.begin(), lose_.end(), std::back_inserter(kept));
    next->refs.reserve(kept.size() + gain_.size());
    std::set_union(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()), gain_.begin(),
                   gain_.end(), std::back_inserter(next->refs));
  } else {
    next->refs = gain_;
  }
  if (next->refs.empty()) {
    c.mask[s] = 0;
    c.setSig(s, Signature{});
    c.lead[s] = 0;
    c.len[s] = 0;
    c.slot[s].reset();
    ids.erase(h, id);
    free_.push_back(id);
    return;
  }
  next->text = text;
  c.slot[s] = std::move(next);
}

// A free identifier: the last freed one, else the first of a new chunk.
int32_t Index::take() {
  if (!free_.empty()) {
    int32_t id = free_.back();
    free_.pop_back();
    return id;
  }
  const size_t c = chunks_.size();
  chunks_.push_back(std::make_shared<Chunk>());
  own_.push_back(round_);
  const auto id = static_cast<int32_t>(c * kChunkSlots);
  for (int32_t j = kChunkSlots - 1; j >= 1; j--) free_.push_back(id + j);
  return id;
}

int32_t Index::alloc(const std::string& text, uint64_t h) {
  const int32_t id = take();
  ids_[h % kShards].insert(h, id);
  Chunk& c = writable(static_cast<size_t>(id) / kChunkSlots);
  const int s = id % kChunkSlots;
  Summary sum = summarize(text);
  c.mask[s] = sum.mask;
  c.setSig(s, sum.sig);
  c.len[s] = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  c.lead[s] = static_cast<uint8_t>(fuzzy::Lead(text));
  return id;
}

// A chunk not written since the last publication may be part of it: it is
// copied before its first write.
Chunk& Index::writable(size_t c) {
  if (own_[c] != round_) {
    chunks_[c] = std::make_shared<Chunk>(*chunks_[c]);
    own_[c] = round_;
    copied_.fetch_add(1, std::memory_order_relaxed);
  }
  return *chunks_[c];
}

void Index::publish() {
  std::vector<std::shared_ptr<const Chunk>> list(chunks_.begin(), chunks_.end());
  cur_.Store(std::make_shared<const Generation>(std::move(list), static_cast<int64_t>(attrs_.size()) + 2, version_));
  round_++;
  generations_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vantrel::search
