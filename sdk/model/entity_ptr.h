#pragma once
// A shared entity record: one pointer wide, with the reference count in
// the same block in front of the record, so that the entities map's leaves
// are eight bytes and a record and its count share a cache line. Records
// are immutable once made; copies may be taken and dropped on any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sdk/model/record.h"

namespace vantrel::model {

class EntityPtr {
 public:
  using movesAsBytes = void;  // one pointer: tries move it as bytes

  EntityPtr() = default;
  EntityPtr(std::nullptr_t) {}  // NOLINT
  EntityPtr(const EntityPtr& o) noexcept : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  EntityPtr(EntityPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  EntityPtr& operator=(const EntityPtr& o) noexcept {
    EntityPtr copy(o);
    std::swap(b_, copy.b_);
    return *this;
  }
  EntityPtr& operator=(EntityPtr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~EntityPtr() {
    if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(b_);
  }

  // A record of e. Its block comes from trie::retired::current when that
  // list has one of the size, and goes back to the list current on the
  // thread that lets go of the last copy.
  static EntityPtr make(Entity&& e);
  // The same, with digest the attrDigest of e's attributes.
  static EntityPtr make(Entity&& e, uint32_t digest);

  // The attrDigest of a record's attributes, kept beside its count. rec
  // must be the record of an EntityPtr.
  static uint32_t digestOf(const Entity* rec) {
    return reinterpret_cast<const block*>(reinterpret_cast<const char*>(rec) - kRecordAt)->digest;
  }

  const Entity* get() const { return b_ ? &b_->e : nullptr; }
  const Entity& operator*() const { return b_->e; }
  const Entity* operator->() const { return &b_->e; }
  explicit operator bool() const { return b_ != nullptr; }
  void reset() { EntityPtr().swap(*this); }
  void swap(EntityPtr& o) noexcept { std::swap(b_, o.b_); }
  // Copies of this record in existence (for tests).
  uint32_t useCount() const { return b_ ? b_->refs.load(std::memory_order_relaxed) : 0; }
  // Asks the cache for the count and what an upsert reads of a record it
  // replaces: the digest, the ref, the kind, the source and the place.
  void prefetch() const {
    const char* p = reinterpret_cast<const char*>(b_);
    __builtin_prefetch(p, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(&b_->e.Kind + 1) - 1);
    __builtin_prefetch(&b_->e.Source);
    __builtin_prefetch(reinterpret_cast<const char*>(&b_->e.Place + 1) - 1);
  }
  // Asks the cache for what letting go of this copy reads, in steps 0, 1
  // and 2, each reading only what the one before asked for: the count and
  // the record, then (if this is the last copy) its ref's text, its tag
  // list and its attribute block; step 2 asks for nothing more.
  void prefetchFreed(int step) const;
  // The same for the whole record: a comparison with it reads every line.
  // rec must be the record of an EntityPtr.
  static void prefetchRecord(const Entity* rec) {
    const char* p = reinterpret_cast<const char*>(rec) - kRecordAt;
    for (size_t at = 0; at < sizeof(block); at += 64) __builtin_prefetch(p + at);
    __builtin_prefetch(p + sizeof(block) - 1);
  }

  friend bool operator==(const EntityPtr& a, const EntityPtr& b) { return a.b_ == b.b_; }
  friend bool operator==(const EntityPtr& a, std::nullptr_t) { return a.b_ == nullptr; }

 private:
  struct block {
    std::atomic<uint32_t> refs{1};
    uint32_t digest = 0;  // in the room the record's alignment leaves
    Entity e;
  };
  // Where the record lies in its block: after the count and the digest.
  static constexpr size_t kRecordAt = 8;
  explicit EntityPtr(block* b) : b_(b) {}
  static void destroy(block* b) noexcept;

  block* b_ = nullptr;
};

}  // namespace vantrel::model
