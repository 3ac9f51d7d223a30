#pragma once
// Same-as groups: every set of entities joined by same_as edges, in either
// direction, is one group standing under one member, its face. A Groups
// value is immutable and may be read from any thread; a default-made one
// is absent and answers as if no entity were grouped.
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sdk/model/snapshot.h"

namespace vantrel::model {

class Groups {
 public:
  Groups() = default;

  bool Absent() const { return state_ == nullptr; }
  // The same groups over the same snapshot (by identity, not by content).
  bool Is(const Groups& o) const { return world_ == o.world_ && state_ == o.state_; }
  // The same faces and members, whatever the snapshots (an absent value
  // answers as one without groups).
  bool Same(const Groups& o) const;
  // The snapshot the groups are read against; null when absent.
  const SnapshotPtr& World() const { return world_; }
  // The same face and members over another snapshot (one whose graph is
  // unchanged); absent when this is.
  Groups In(SnapshotPtr world) const;

  int64_t Len() const;
  // The ref's face; the ref itself when it is in no group.
  EntityRef Face(const EntityRef& ref) const;
  // The same without a copy; valid while this value and ref live.
  const EntityRef& FaceOf(const EntityRef& ref) const;
  // The stored group of the ref's face, face first; empty when ungrouped.
  const std::vector<EntityRef>& Members(const EntityRef& ref) const;
  // True for a grouped ref that is not its group's face.
  bool Hidden(const EntityRef& ref) const;
  // The member with the worst status (the earlier member wins a tie); for an
  // ungrouped ref its own record. Null when there is none or when absent.
  EntityPtr Worst(const EntityRef& ref) const;

 private:
  friend Groups GroupsOf(SnapshotPtr world);
  struct state {
    std::unordered_map<EntityRef, EntityRef> face;
    std::unordered_map<EntityRef, std::vector<EntityRef>> members;
  };

  SnapshotPtr world_;
  std::shared_ptr<const state> state_;
};

// The groups of a snapshot; absent for a null one.
Groups GroupsOf(SnapshotPtr world);

// The number of the ref's edges, out and in, that are not same_as.
int64_t degree(const Snapshot& s, const EntityRef& ref);
// False when the snapshot holds the entity and its kind is process.
bool notProcess(const Snapshot& s, const EntityRef& ref);

// Whether an entity is in a ref's group (the filter's same_as: callback).
using Linked = std::function<bool(const Entity&, const EntityRef&)>;

// A Linked over whatever snapshot world gives at each call (none: false
// for all). It caches the groups it is asked for, one snapshot at a time,
// and may be called from several threads.
Linked SameAsIn(std::function<SnapshotPtr()> world);

}  // namespace vantrel::model
