#pragma once
// Folds many change sets, and full views of single modules, into one merged
// change set per cycle: the last word per entity and edge wins, edge upserts
// whose end is removed later are dropped, and a full view becomes the
// removals that make the world match it. One owner, no lock.
//
// The batch points into the change sets given to it until the next
// ChangeSet(); they must stay alive and unchanged until then.
#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdk/model/record.h"
#include "sdk/model/snapshot.h"

namespace vantrel::model {

// Pending operations beyond which Reset releases the batch's storage.
inline constexpr size_t kBatchKeep = 65536;

class Batch {
 public:
  void Add(const ChangeSet& cs);
  // Folds cs in as the complete current world of src, against snap (the
  // store's current snapshot). pending lists the store's pending edges of
  // src; those cs does not send again are removed too.
  void Replace(const ModuleID& src, const Snapshot& snap, const ChangeSet& cs,
               const std::vector<EdgeKey>& pending = {});

  // The merged change set, in storage of the batch that stays valid until
  // the next call. Does not clear the batch.
  model::ChangeSet& ChangeSet();
  // The same, with the records moved out of the change sets given to Add
  // and Replace since the last Reset instead of copied: the caller gives
  // those sets up (they must not be const objects) and only drops them then.
  model::ChangeSet& TakeChangeSet();
  void Reset();
  // Takes back the lists of a merged set that was moved out of ChangeSet()
  // (emptied here), so the next merge reuses them; above the keep bound
  // they are released instead.
  void Recycle(model::ChangeSet&& spent);

  // The pending upsert of key, or null.
  const Edge* PendingEdge(const EdgeKey& key) const;
  // Entity and edge operations the maps have room for, kept across Reset.
  size_t Capacity() const { return ents_.bucket_count() + edges_.bucket_count(); }

 private:
  struct entOp {
    bool remove = false;
    const Entity* upsert = nullptr;
  };
  struct edgeOp {
    bool remove = false;
    const Edge* upsert = nullptr;
  };

  model::ChangeSet& merge(bool take);

  std::unordered_map<EntityRef, entOp> ents_;
  std::unordered_map<EdgeKey, edgeOp> edges_;
  std::unordered_map<EntityRef, std::vector<EdgeKey>> touches_;
  std::vector<std::vector<EdgeKey>> spare_;
  std::vector<const Event*> events_;
  model::ChangeSet out_;
  // Scratch of Replace.
  std::unordered_set<EntityRef> keptRefs_;
  std::unordered_set<EdgeKey> keptKeys_;
};

}  // namespace vantrel::model
