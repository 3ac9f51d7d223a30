#pragma once
// The entity text index: one slot per distinct text (an entity's name, the
// native identifier of its reference, and the text values of chosen
// attributes), listing every entity that has the text. Slots live in chunks
// of 256, stored column by column with the filters a search needs before it
// reads a text: a character mask, a pair signature and a lead bound.
//
// The index follows the world's snapshots through their diffs (a full resync
// when versions skip or repeat) and publishes immutable generations. A chunk
// is copied before its first write after a publication, so a published
// generation never changes and searches read it without locks.
//
// Run looks at its context every kPoll entities or texts; a batch that a stop
// cuts short publishes nothing and stays queued, and the next Run applies it
// whole.
//
// A full resync builds the new state on a pool of tasks, a shard of the
// entities or of the texts to each, and publishes once; the generation it
// makes does not depend on how many tasks there are.
//
// Threads: Update, Busy, Current and Stats from any thread. Run owns all
// working state on its own task (and its resync pool); Apply is the same work
// on the caller's task and must not run beside Run.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/hash.h"
#include "base/context.h"
#include "base/published.h"
#include "internal/search/refreader.h"
#include "sdk/model/snapshot.h"

namespace vantrel::base {
class Pool;
}

namespace vantrel::search {

inline constexpr int kChunkSlots = 256;
// Entities or texts a batch goes through between two looks at Run's context.
inline constexpr size_t kPoll = 4096;

// 256 bits, one per pair bit number.
struct Signature {
  std::array<uint64_t, 4> w{};
  bool has(uint8_t bit) const { return (w[bit >> 6] >> (bit & 63)) & 1; }
  void set(uint8_t bit) { w[bit >> 6] |= uint64_t{1} << (bit & 63); }
};

// A slot's text and the entities that have it (sorted by bytes, no
// duplicates). Never changed once made; a change makes a new one.
struct Slot {
  std::string text;
  std::vector<model::EntityRef> refs;
};

// 256 slots, column by column. A free slot has mask 0, an empty signature,
// lead 0, length 0 and no Slot. Each word of the signatures is a column of
// its own, so a query bit reads one word column; the text lengths let a
// search skip a slot without reading its text.
struct Chunk {
  std::array<uint64_t, kChunkSlots> mask{};
  std::array<std::array<uint64_t, kChunkSlots>, 4> sig{};  // by word, then slot
  std::array<uint8_t, kChunkSlots> lead{};
  std::array<uint32_t, kChunkSlots> len{};  // bytes of the text
  std::array<std::shared_ptr<const Slot>, kChunkSlots> slot;

  bool has(int s, uint8_t bit) const { return (sig[bit >> 6][s] >> (bit & 63)) & 1; }
  void setSig(int s, const Signature& g) {
    for (int w = 0; w < 4; w++) sig[w][s] = g.w[w];
  }
};

// One published state of the index; never changes.
class Generation {
 public:
  Generation() = default;
  Generation(std::vector<std::shared_ptr<const Chunk>> chunks, int64_t fields, uint64_t version)
      : chunks_(std::move(chunks)), fields_(fields), version_(version) {}

  // The world snapshot version this generation reflects (0: the empty one).
  uint64_t Version() const { return version_; }
  // How many texts an entity can have at most: attribute keys + 2.
  int64_t Fields() const { return fields_; }
  size_t Chunks() const { return chunks_.size(); }
  const Chunk& chunk(size_t i) const { return *chunks_[i]; }
  // The slot of identifier id (chunk id / 256, slot id % 256); null when free.
  const Slot* slot(int32_t id) const { return chunks_[static_cast<size_t>(id) / kChunkSlots]->slot[id % kChunkSlots].get(); }

 private:
  std::vector<std::shared_ptr<const Chunk>> chunks_;
  int64_t fields_ = 2;
  uint64_t version_ = 0;
};

using GenerationPtr = std::shared_ptr<const Generation>;

struct IndexStats {
  uint64_t Generations = 0;   // published, the empty first one included
  uint64_t Resyncs = 0;       // batches taken up by a full resync
  uint64_t ChunksCopied = 0;  // copies made before a write
};


// Slot identifiers by their texts' hashes, in one flat table (linear
// probing, at most half full); the texts are the slots', compared through
// the caller. An identifier is held once.
class idTable {
 public:
  // The identifier of hash h for which same(id) holds, else -1.
  template <class Same>
  int32_t find(uint64_t h, Same&& same) const {
    if (n_ == 0) return -1;
    const uint32_t tag = tagOf(h);
    for (size_t i = home(tag);; i = (i + 1) & mask_) {
      const entry& e = e_[i];
      if (e.id < 0) return -1;
      if (e.tag == tag && same(e.id)) return e.id;
    }
  }
  void insert(uint64_t h, int32_t id);
  void erase(uint64_t h, int32_t id);  // id must be held under h
  void reserve(size_t n);
  size_t size() const { return n_; }

 private:
  // The hash's high half: its low bits pick the shard.
  struct entry {
    uint32_t tag = 0;
    int32_t id = -1;
  };
  static uint32_t tagOf(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  size_t home(uint32_t tag) const { return static_cast<size_t>((tag * 0x9E3779B97F4A7C15ull) >> shift_); }
  void rehash(size_t cap);

  std::vector<entry> e_;
  size_t n_ = 0, mask_ = 0;
  int shift_ = 63;
};

class Index {
 public:
  // Indexes names, native identifiers and the text values of attrs (in that
  // order); publishes the empty generation.
  explicit Index(std::vector<std::string> attrs = {});
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The published generation; never null.
  GenerationPtr Current() const { return cur_.Load(); }
  // Queues a snapshot for Run and wakes it without blocking.
  void Update(model::SnapshotPtr snap);
  // The worker loop: applies every queued snapshot as one batch, until ctx ends.
  void Run(const base::Context& ctx);
  // Snapshots are queued or a batch is being applied.
  bool Busy() const;
  // Applies one snapshot at once on the calling task.
  void Apply(model::SnapshotPtr snap);
  // The processor count a resync spreads over; 0 (the default) asks the
  // calling thread's affinity. Set before Run or Apply, not beside them.
  void SetProcessors(int n) { procs_ = n; }

  IndexStats Stats() const;

 private:
  // Seeded, so that texts from outside cannot be chosen to collide.
  struct strHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return base::Hash(s); }
  };
  template <class V>
  using textMap = std::unordered_map<std::string, V, strHash, std::equal_to<>>;
  // An entity's texts, each as its length (one byte, or 0xFF and four) and
  // its bytes, and the resync that last saw the entity.
  struct held {
    std::string texts;
    uint64_t seen = 0;
  };
  struct resyncWork;
  // Not noexcept, so that the maps keep each node's hash beside it.
  struct refHash {
    size_t operator()(const model::EntityRef& r) const { return r.hash(); }
  };

  // These return false when ctx ended part-way.
  bool applyAll(const std::vector<model::SnapshotPtr>& batch, const base::Context& ctx);
  bool diff(const model::Snapshot& snap, const model::Snapshot& last, const base::Context& ctx);
  void restate(const model::EntityRef& ref, const model::Snapshot& last);
  bool resync(const model::Snapshot& last, const base::Context& ctx);
  void resyncRefs(resyncWork& w, size_t shard);
  struct resyncTextScratch;
  void resyncTexts(resyncWork& w, size_t shard, resyncTextScratch& sc);
  void resyncIds(resyncWork& w, int tasks);
  void resyncFill(resyncWork& w, size_t shard);
  void fields(const model::Entity& e, RefReader& refs, std::vector<std::string_view>& out) const;
  void set(const model::EntityRef& ref, std::span<const std::string_view> next);
  bool commit(const model::Snapshot& last, const base::Context& ctx);
  void writePending();
  void write(const std::string& text, std::vector<model::EntityRef>& touched);
  bool holds(const model::EntityRef& ref, std::string_view text) const;
  int32_t alloc(const std::string& text, uint64_t h);
  int32_t take();
  Chunk& writable(size_t c);
  void publish();
  auto& textsOf(const model::EntityRef& ref) { return texts_[ref.hash() >> 58]; }
  const auto& textsOf(const model::EntityRef& ref) const { return texts_[ref.hash() >> 58]; }
  // The slot of identifier id has text.
  bool textIs(int32_t id, std::string_view text) const {
    return chunks_[static_cast<size_t>(id) / kChunkSlots]->slot[id % kChunkSlots]->text == text;
  }

  // Entities (by reference hash) and texts (by text hash) are kept in
  // shards, so that a resync can work on several at once.
  static constexpr size_t kShards = 64;

  const std::vector<std::string> attrs_;
  base::Published<Generation> cur_;
  int procs_ = 0;

  // Touched only by the applying task (and, during a resync, by its pool,
  // one shard to a task).
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<uint64_t> own_;  // by chunk: the publication round it was made writable in
  uint64_t round_ = 1;
  std::array<idTable, kShards> ids_;  // by text hash
  std::vector<int32_t> free_;
  std::array<std::unordered_map<model::EntityRef, held, refHash>, kShards> texts_;
  uint64_t stamp_ = 0;  // counts resyncs: the seen mark of the current one
  textMap<std::vector<model::EntityRef>> pending_;  // text -> entities that gained or lost it
  std::vector<std::string_view> next_;  // the texts fields found, viewing the entity
  std::string packed_;
  RefReader parts_;
  std::vector<model::EntityRef> gain_, lose_;
  uint64_t version_ = 0;
  std::unique_ptr<base::Pool> pool_;

  mutable std::mutex mu_;  // guards queue_ and applying_
  std::vector<model::SnapshotPtr> queue_;
  bool applying_ = false;
  base::Chan<bool> wake_{1};

  std::atomic<uint64_t> generations_{0}, resyncs_{0}, copied_{0};
};

std::shared_ptr<Index> New(std::vector<std::string> attrs = {});

}  // namespace vantrel::search
