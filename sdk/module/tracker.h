#pragma once
// Turns a module's whole view, rebuilt on every poll, into the change set of
// what is new, changed or gone since the previous call. After Reset the next
// call lets everything through: the snapshot a run begins with.
//
// Owned by one module; no lock of its own.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "sdk/model/record.h"

namespace vantrel::module {

using EntityMap = std::unordered_map<model::EntityRef, model::Entity>;
using EdgeMap = std::unordered_map<model::EdgeKey, model::Edge>;
using EntityPtrMap = std::unordered_map<model::EntityRef, const model::Entity*>;
using EdgePtrMap = std::unordered_map<model::EdgeKey, const model::Edge*>;

// From, then To, then Rel, by bytes: -1, 0 or +1.
int CompareEdgeKeys(const model::EdgeKey& a, const model::EdgeKey& b);

class Tracker {
 public:
  void Reset();
  // Maps keyed by each entity's Ref and each edge's Key; now becomes the
  // Seen of every entity sent.
  model::ChangeSet Changes(const EntityMap& entities, const EdgeMap& edges, model::TimePoint now);
  // The same over entities the caller gives up: those sent are moved out of
  // the map, not copied.
  model::ChangeSet Changes(EntityMap&& entities, const EdgeMap& edges, model::TimePoint now);
  // The same over maps of pointers; every pointer must be set.
  model::ChangeSet ChangesOf(const EntityPtrMap& entities, const EdgePtrMap& edges, model::TimePoint now);
  // The same for callers whose entities keep their address and content
  // until rebuilt: an entity at the address it had in the previous call is
  // taken as unchanged without a digest, unless it is in renewed, which must
  // hold every entity built since that call. It looks at ctx every few
  // thousand items; when ctx ends first the result is empty and the tracker
  // forgets what it sent, as after Reset.
  model::ChangeSet ChangesOf(const EntityPtrMap& entities, const EdgePtrMap& edges, model::TimePoint now,
                             const std::unordered_set<const model::Entity*>& renewed, const base::Context& ctx = {});
  // The same when only the entries under refs and keys can have appeared,
  // changed or gone since the previous call: every other entry is as it was
  // then. Only those are looked at; a tracker that remembers nothing looks
  // at everything.
  model::ChangeSet ChangesIn(const EntityPtrMap& entities, const EdgePtrMap& edges, model::TimePoint now,
                             const std::unordered_set<model::EntityRef>& refs,
                             const std::unordered_set<model::EdgeKey>& keys);
  // Entity digests computed since construction.
  uint64_t Digests() const { return digests_; }

 private:
  // What was sent of an entity: its digest and, over pointers, its address.
  struct sentEntity {
    uint64_t digest = 0;
    uintptr_t at = 0;
  };

  template <typename EM, typename GM>
  model::ChangeSet changes(EM& entities, const GM& edges, model::TimePoint now,
                           const std::unordered_set<const model::Entity*>* renewed, const base::Context& ctx);
  void start();
  // Whether e, at address at (0 for none), differs from what was sent under
  // ref; remembers it.
  bool entityChanged(const model::EntityRef& ref, const model::Entity& e, uintptr_t at,
                     const std::unordered_set<const model::Entity*>* renewed);
  bool edgeChanged(const model::EdgeKey& key, const model::Edge& e);
  uint64_t digest(const model::Entity& e);

  uint64_t seed_ = 0;
  bool remembering_ = false;
  uint64_t digests_ = 0;
  std::unordered_map<model::EntityRef, sentEntity> sent_;
  std::unordered_map<model::EdgeKey, model::Traffic> sentEdges_;
  std::string buf_;
};

// Sorts the lists of a change set: removals and upserts by reference bytes,
// edge keys and edges by CompareEdgeKeys, equal ones kept in their order.
// False when ctx ended first (some lists may then be sorted, others not).
bool sortChanges(model::ChangeSet& cs, const base::Context& ctx = {});

// The canonical bytes of a value, as digests see it: binary, never formatted
// text, so that values with different text always have different bytes.
void appendValue(std::string& out, const model::Value& v);

}  // namespace vantrel::module
