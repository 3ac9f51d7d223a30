#pragma once
// The one writer of the world. Each Apply is one transaction on a private
// copy of the current snapshot; the result is published with one atomic
// store. Readers call Current from any thread and never wait; Apply and
// SetPlaces serialise on the store's mutex. What a commit replaced is freed
// on the snapshots' own thread once no older snapshot is held, not in Apply.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/published.h"
#include "sdk/model/eventlog.h"
#include "sdk/model/identity_rule.h"
#include "sdk/model/record.h"
#include "sdk/model/snapshot.h"

namespace vantrel::model {

// The source of the same_as edges that identity linking makes.
inline constexpr std::string_view kIdentitySource = "identity";

class Gazetteer;  // names of places found in entity attributes
class identity;
class txn;

// Pending edges one source may have waiting for their ends; beyond it the
// oldest are dropped.
inline constexpr size_t kDefaultPendingPerSource = 100000;

struct StoreOptions {
  int64_t EventCap = 0;                   // 0 or less: 10000
  size_t PendingPerSource = 0;            // 0: kDefaultPendingPerSource
  std::vector<IdentityRule> Identity;     // empty: no identity linking
  std::shared_ptr<const Gazetteer> Places;  // may be null
};

class Store {
 public:
  explicit Store(StoreOptions opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current snapshot; never null.
  SnapshotPtr Current() const { return cur_.Load(); }

  // Commits one change set and publishes the result. Invalid items are
  // skipped; their errors come back joined, one per line (entities, then
  // edges, then events). A snapshot is committed in every case. The rvalue
  // form moves the records out of cs, leaving its lists' storage in place.
  std::pair<SnapshotPtr, base::Error> Apply(ChangeSet&& cs);
  std::pair<SnapshotPtr, base::Error> Apply(const ChangeSet& cs);

  // The identity rules the store was made with (empty: none).
  const std::vector<IdentityRule>& IdentityRules() const;

  // Replaces the gazetteer and re-places the world in one transaction.
  SnapshotPtr SetPlaces(std::shared_ptr<const Gazetteer> places);
  // The gazetteer in force; null for none.
  std::shared_ptr<const Gazetteer> Places() const;

  // Pending edges (held until both ends exist): the keys sent by src, and
  // the source of one key (empty when it is not pending).
  std::vector<EdgeKey> PendingOf(const ModuleID& src) const;
  ModuleID PendingSource(const EdgeKey& key) const;
  // How many pending edges there are, and how many keys stand listed under
  // ref (each pending edge once under each of its ends).
  size_t PendingLen() const;
  size_t PendingListed(const EntityRef& ref) const;
  // How many of src's pending edges were dropped, oldest first, to keep it
  // within the per-source bound, since the store was made.
  uint64_t PendingDropped(const ModuleID& src) const;
  size_t PendingPerSource() const { return pendingCap_; }

 private:
  void removeEntity(txn& t, const EntityRef& ref);
  void removeEdge(txn& t, const EdgeKey& key);
  // stored, when not null, is e's record in next (null for none), found
  // while e.Ref was untouched; the caller knows that it still is. digest
  // is the attrDigest of e's attributes.
  base::Error upsertEntity(txn& t, Entity&& e, const Entity* const* stored, uint32_t digest);
  base::Error upsertEdge(txn& t, Edge&& e);
  base::Error appendEvent(txn& t, Event&& ev);
  void promote(txn& t, const EntityRef& ref);
  void dropPending(const EdgeKey& key, const EntityRef* except);
  void holdPending(const EdgeKey& key, const ModuleID* was, const ModuleID& src);
  void unlist(const EntityRef& ref, const EdgeKey& key);
  void link(txn& t);
  void placeAgain(txn& t, const EntityPtr& rec);
  void resolvePlaces(txn& t);
  void placeByMembership(txn& t, const EntityRef& ref);
  void placeByMembership(txn& t, const Entity& rec);
  void placeByMembership(txn& t, const EntityRef& ref, const Entity& rec, const Place& at);
  SnapshotPtr publish(txn& t, SnapshotPtr snap);

  mutable std::mutex mu_;
  base::Published<Snapshot> cur_;
  eventLog events_;
  std::unordered_map<EdgeKey, EdgePtr> dangling_;
  std::unordered_map<EntityRef, std::vector<EdgeKey>> danglingBy_;
  // Per source, its pending keys in arrival order. Dropped and promoted keys
  // stay in order until they reach its front or it is compacted, so order
  // can hold stale and repeated keys; live counts the real ones.
  struct sourcePending {
    std::deque<EdgeKey> order;
    size_t live = 0;
    uint64_t dropped = 0;
  };
  std::unordered_map<ModuleID, sourcePending> pendingBy_;
  size_t pendingCap_;
  std::unique_ptr<identity> identity_;  // null without rules
  std::shared_ptr<const Gazetteer> places_;
};

std::shared_ptr<Store> NewStore(StoreOptions opts = {});

}  // namespace vantrel::model
