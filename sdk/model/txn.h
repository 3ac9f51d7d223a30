#pragma once
// One transaction: builds the next snapshot from a base under a fresh edit
// token. The base must be the newest snapshot of its line, and only one
// transaction on it may commit. Trie nodes and adjacency records carrying the token were made here
// and are changed in place; everything else is copied before it changes, so
// nothing a published snapshot reaches is written. One thread at a time.
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdk/model/snapshot.h"

namespace vantrel::model {

struct touch {
  bool before = false;    // the item existed in the base
  bool modified = false;  // the item was written
  bool now = false;       // the item exists in next after the last write
};

// An entity's touch with its records: was in the base (null when absent;
// valid while the base is held), is in next after the last write (null when
// absent; valid until the next write of the same ref).
struct entityTouch : touch {
  const Entity* was = nullptr;
  const Entity* is = nullptr;
  // The place of was and of is (unknown when absent), taken while the
  // records are in the cache.
  model::Place wasPlace, isPlace;
};

// The entities a transaction touched, in the order of their first touch,
// with an index by ref. Entries stay where they are as others are added
// (blocks of kBlock entries). The index keeps positions and hashes only, so
// a touch copies its ref once.
class entityTouchList {
 public:
  using value_type = std::pair<EntityRef, entityTouch>;
  static constexpr size_t kBlockBits = 8, kBlock = size_t{1} << kBlockBits;

  class const_iterator {
   public:
    const_iterator(const entityTouchList* l, size_t i) : l_(l), i_(i) {}
    const value_type& operator*() const { return l_->item(i_); }
    const value_type* operator->() const { return &l_->item(i_); }
    const_iterator& operator++() {
      i_++;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const entityTouchList* l_;
    size_t i_;
  };

  entityTouchList() = default;
  entityTouchList(const entityTouchList&) = delete;
  entityTouchList& operator=(const entityTouchList&) = delete;
  ~entityTouchList();

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, n_}; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  // Room for n touches without growing the index.
  void reserve(size_t n);
  bool contains(const EntityRef& ref) const;
  // The touch of ref, and whether it was made by this call.
  std::pair<value_type*, bool> try_emplace(const EntityRef& ref);
  // The entry at position i; its ref's text, and the first kHeadBytes of
  // it copied when the entry was added, while the text was in the cache
  // (zero bytes after a shorter text: a head for byteOrder).
  value_type& at(size_t i) { return item(i); }
  std::string_view textAt(size_t i) const { return texts_[i]; }
  std::string_view headAt(size_t i) const { return std::string_view(heads_[i].data(), kHeadBytes); }

 private:
  struct slot {
    uint64_t h = 0;
    uint32_t at = 0;  // position + 1; 0 for a free slot
  };
  // Room for kBlock entries, made as they are added.
  struct block {
    alignas(value_type) unsigned char raw[kBlock * sizeof(value_type)];
  };
  value_type& item(size_t i) const {
    return std::launder(reinterpret_cast<value_type*>(blocks_[i >> kBlockBits]->raw))[i & (kBlock - 1)];
  }
  void grow(size_t slots);

  std::vector<std::unique_ptr<block>> blocks_;
  size_t n_ = 0;
  std::vector<std::string_view> texts_;
  std::vector<std::array<char, kHeadBytes>> heads_;
  std::vector<slot> slots_;  // open addressing, a power of two, at most 3/4 full
};

class txn {
 public:
  // log may be null when the transaction appends no events.
  txn(SnapshotPtr base, eventLog* log);
  ~txn();
  txn(const txn&) = delete;
  txn& operator=(const txn&) = delete;

  const Snapshot& base() const { return *base_; }
  const Snapshot& next() const { return next_; }
  edit token() const { return edit_; }

  // The stored record of ref in next, or null.
  const EntityPtr* find(const EntityRef& ref) const { return next_.entities_.get(ref); }
  // Whether ref was written, or read for a write, in this transaction.
  // An untouched ref's record in next is the base's: it stays valid while
  // the base is held, whatever writes follow, and stays ref's record in
  // next for as long as ref stays untouched.
  bool touched(const EntityRef& ref) const { return entityTouches_.contains(ref); }
  // Room for n entity touches, and for as many refs let go of later,
  // made ahead of a large change.
  void reserveTouches(size_t n) {
    entityTouches_.reserve(n);
    retired_.reserveOwned(n);
  }

  // What warm met on the way to an upsert's stored record. When known,
  // rec settles it while the ref stays untouched: the ref's record in next
  // is rec if rec's Ref is the ref, else there is none. Unknown for the
  // rare refs whose hash is shared in full.
  struct met {
    const Entity* rec = nullptr;
    bool known = false;
  };
  // Brings the records of these entities' refs and the trie paths to them
  // into the cache ahead of their upserts; out[i] is what was met for
  // upserts[i].
  void warm(std::span<const Entity> upserts, met* out) const;

  // An upsert without validation: an equal record writes nothing and keeps
  // the stored object. Returns whether a record was written.
  bool upsertEntity(Entity e);
  // The same, with old the result of find(e.Ref); sameKindAndSource when
  // old is known to have e's kind and source.
  bool upsertEntity(Entity&& e, const Entity* old, bool sameKindAndSource = false);
  // The same, with digest the attrDigest of e's attributes.
  bool upsertEntity(Entity&& e, const Entity* old, bool sameKindAndSource, uint32_t digest);
  // Stores rec (already checked) under its ref, touching it.
  void putEntity(EntityPtr rec);
  void removeEntity(const EntityRef& ref);
  // Lets go of ref with what the commit replaced, on the lineage's thread;
  // ref is empty afterwards.
  void dropLater(EntityRef& ref) {
    retired_.own(ref);
    new (&ref) EntityRef();
  }

  // Inserts or replaces an edge whose two ends exist; false (nothing done)
  // when an end is missing.
  bool upsertEdge(Edge e);
  void addEdge(EdgePtr rec);
  void removeEdge(const EdgeKey& key);

  void appendEvent(Event ev);

  void modifyEntity(const EntityRef& ref);
  void modifyEdge(const EdgeKey& key);
  const entityTouchList& entityTouches() const { return entityTouches_; }
  const std::unordered_map<EdgeKey, touch>& edgeTouches() const { return edgeTouches_; }

  // Compacts adjacency, runs placed (which may rewrite entities but not
  // edges), builds the diff and the tokens; the transaction is spent
  // afterwards.
  SnapshotPtr commit(const std::function<void()>& placed = nullptr);
  // Gives up the transaction's reference to its base (after commit).
  SnapshotPtr releaseBase() { return std::move(base_); }

 private:
  // old: the record of rec's ref in next, or null.
  void putEntity(EntityPtr rec, const Entity* old);
  // The touch of ref before a write; cur is its record in next now, or null
  // (next equals base for refs not yet touched).
  entityTouch& touchEntity(const EntityRef& ref, const Entity* cur);
  touch& touchEdge(const EdgeKey& key, bool inNext);
  adjacency& adjacencyOf(const EntityRef& ref);
  void setIndex(bool byKind, const std::string& key, const EntityRef& ref, bool add);
  void markGrouped(const EntityRef& ref, bool flag);
  void liveEdges(std::vector<EdgePtr>& list);
  void compactAdjacency();

  SnapshotPtr base_;
  eventLog* log_;
  trie::retired retired_;  // what the commit replaced, for the lineage to free
  edit edit_;
  bool committed_ = false;
  Snapshot next_;
  entityTouchList entityTouches_;
  std::unordered_map<EdgeKey, touch> edgeTouches_;
  std::unordered_set<EntityRef> dirty_;
  std::vector<EntityRef> dirtyOrder_;
};

}  // namespace vantrel::model
