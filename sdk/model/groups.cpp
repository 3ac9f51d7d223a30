/*
 * Builds the same_as groups of a snapshot and answers questions about them from two maps: grouped
 * ref to face, and face to member list. GroupsOf fills the maps once and then shares them as
 * const, so In can pair them with another snapshot without rebuilding. Most answers need only the
 * maps, while Worst also reads records from the snapshot. SameAsIn does not use these maps; it
 * asks the current snapshot and keeps its own cache.
 */
#include "sdk/model/groups.h"

#include <mutex>
#include <unordered_set>

namespace vantrel::model {

namespace {
const std::vector<EntityRef> kNoMembers;
}  // namespace

int64_t degree(const Snapshot& s, const EntityRef& ref) {
  int64_t n = 0;
  auto count = [&](const Edge& e) {
    if (e.Rel != "same_as") n++;
  };
  s.Out(ref, count);
  s.In(ref, count);
  return n;
}

bool notProcess(const Snapshot& s, const EntityRef& ref) {
  const Entity* e = s.Entity(ref);
  return !(e && e->Kind == "process");
}

Groups GroupsOf(SnapshotPtr world) {
  Groups g;
  if (!world) return g;
  // A world without same_as edges still gets a state, so its result is empty but not absent.
  auto st = std::make_shared<Groups::state>();
  const Snapshot& s = *world;
  s.Grouped([&](const EntityRef& ref) {
    // A ref that already has a face belongs to a group handled earlier in this walk.
    if (st->face.count(ref)) return;
    std::vector<EntityRef> group = s.SameAs(ref);
    // Being no process outranks degree: a process with 9 other edges loses to a service with 1.
    // Degree decides only between members alike in that respect.
    size_t best = 0;
    bool bestNP = notProcess(s, group[0]);
    int64_t bestDeg = degree(s, group[0]);
    for (size_t i = 1; i < group.size(); i++) {
      bool np = notProcess(s, group[i]);
      int64_t deg = degree(s, group[i]);
      // The list is ascending, so a later ref never wins on the ref itself.
      if (np != bestNP ? np : deg > bestDeg) {
        best = i;
        bestNP = np;
        bestDeg = deg;
      }
    }
    EntityRef face = group[best];
    for (const EntityRef& m : group) st->face.insert_or_assign(m, face);
    std::vector<EntityRef> list;
    list.reserve(group.size());
    list.push_back(face);
    for (size_t i = 0; i < group.size(); i++) {
      if (i != best) list.push_back(std::move(group[i]));
    }
    st->members.emplace(std::move(face), std::move(list));
  });
  g.world_ = std::move(world);
  g.state_ = std::move(st);
  return g;
}

Groups Groups::In(SnapshotPtr world) const {
  Groups g;
  if (!state_) return g;
  g.world_ = std::move(world);
  g.state_ = state_;
  return g;
}

bool Groups::Same(const Groups& o) const {
  if (state_ == o.state_) return true;
  // Either state_ may be null here, so lengths are compared before the maps are touched; absent
  // and empty both count 0.
  if (Len() == 0 || o.Len() == 0) return Len() == o.Len();
  return state_->face == o.state_->face && state_->members == o.state_->members;
}

int64_t Groups::Len() const { return state_ ? static_cast<int64_t>(state_->members.size()) : 0; }

EntityRef Groups::Face(const EntityRef& ref) const {
  if (!state_) return ref;
  auto it = state_->face.find(ref);
  return it == state_->face.end() ? ref : it->second;
}

const EntityRef& Groups::FaceOf(const EntityRef& ref) const {
  if (!state_) return ref;
  auto it = state_->face.find(ref);
  return it == state_->face.end() ? ref : it->second;
}

const std::vector<EntityRef>& Groups::Members(const EntityRef& ref) const {
  if (!state_) return kNoMembers;
  auto f = state_->face.find(ref);
  if (f == state_->face.end()) return kNoMembers;
  auto m = state_->members.find(f->second);
  return m == state_->members.end() ? kNoMembers : m->second;
}

bool Groups::Hidden(const EntityRef& ref) const {
  if (!state_) return false;
  auto it = state_->face.find(ref);
  return it != state_->face.end() && it->second != ref;
}

EntityPtr Groups::Worst(const EntityRef& ref) const {
  // In accepts a null world, so having a state_ does not prove there is a world_.
  if (!state_ || !world_) return nullptr;
  const std::vector<EntityRef>& list = Members(ref);
  if (list.empty()) return world_->EntityRecord(ref);
  EntityPtr worst;
  for (const EntityRef& m : list) {
    EntityPtr e = world_->EntityRecord(m);
    // A member missing from this snapshot is passed over, which can happen when groups are carried
    // to another one by In.
    if (e && (!worst || Worse(e->Status.Level, worst->Status.Level))) worst = std::move(e);
  }
  return worst;
}

Linked SameAsIn(std::function<SnapshotPtr()> world) {
  struct cache {
    std::function<SnapshotPtr()> world;
    std::mutex mu;
    SnapshotPtr built;
    std::unordered_map<EntityRef, std::unordered_set<EntityRef>> sets;
  };
  // Held by shared pointer so that copies of the returned function use one cache and one mutex.
  auto c = std::make_shared<cache>();
  c->world = std::move(world);
  return [c](const Entity& e, const EntityRef& ref) {
    SnapshotPtr snap = c->world ? c->world() : nullptr;
    if (!snap) return false;
    // The lock is taken after world() has returned, so the callback never runs under it. Each call
    // answers for the snapshot it fetched itself, even if another thread has just filled the cache
    // from a different one.
    std::lock_guard g(c->mu);
    if (c->built != snap) {
      c->sets.clear();
      c->built = snap;
    }
    auto it = c->sets.find(ref);
    if (it == c->sets.end()) {
      std::vector<EntityRef> group = snap->SameAs(ref);
      it = c->sets.emplace(ref, std::unordered_set<EntityRef>(group.begin(), group.end())).first;
    }
    return it->second.count(e.Ref) > 0;
  };
}

}  // namespace vantrel::model
