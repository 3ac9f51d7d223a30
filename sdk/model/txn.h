#pragma once
// One transaction: builds the next snapshot from a base under a fresh edit
// token. The base must be the newest snapshot of its line, and only one
// transaction on it may commit. Trie nodes and adjacency records carrying the token were made here
// and are changed in place; everything else is copied before it changes, so
// nothing a published snapshot reaches is written. One thread at a time.
#include <functional>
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

  // Brings the records of these entities' refs and the trie paths to them
  // into the cache ahead of their upserts.
  void warm(std::span<const Entity> upserts) const;

  // An upsert without validation: an equal record writes nothing and keeps
  // the stored object. Returns whether a record was written.
  bool upsertEntity(Entity e);
  // The same, with old the result of find(e.Ref).
  bool upsertEntity(Entity e, const EntityPtr* old);
  // Stores rec (already checked) under its ref, touching it.
  void putEntity(EntityPtr rec);
  void removeEntity(const EntityRef& ref);

  // Inserts or replaces an edge whose two ends exist; false (nothing done)
  // when an end is missing.
  bool upsertEdge(Edge e);
  void addEdge(EdgePtr rec);
  void removeEdge(const EdgeKey& key);

  void appendEvent(Event ev);

  void modifyEntity(const EntityRef& ref);
  void modifyEdge(const EdgeKey& key);
  const std::unordered_map<EntityRef, entityTouch>& entityTouches() const { return entityTouches_; }
  const std::unordered_map<EdgeKey, touch>& edgeTouches() const { return edgeTouches_; }

  // Compacts adjacency, runs placed (which may rewrite entities but not
  // edges), builds the diff and the tokens; the transaction is spent
  // afterwards.
  SnapshotPtr commit(const std::function<void()>& placed = nullptr);
  // Gives up the transaction's reference to its base (after commit).
  SnapshotPtr releaseBase() { return std::move(base_); }

 private:
  // old: the record of rec's ref in next, or null.
  void putEntity(EntityPtr rec, const EntityPtr* old);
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
  std::unordered_map<EntityRef, entityTouch> entityTouches_;
  std::unordered_map<EdgeKey, touch> edgeTouches_;
  std::unordered_set<EntityRef> dirty_;
  std::vector<EntityRef> dirtyOrder_;
};

}  // namespace vantrel::model
