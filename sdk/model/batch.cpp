/*
 * Holds one pending operation per entity and per edge and turns them into lists on demand. Add
 * folds a set into the two maps, and touches_ records for each edge end the keys upserted with it,
 * so that removing an entity finds its edges without a scan. Replace works out what a full view
 * lacks and sends those removals, then the view, through Add. A copying merge leaves the pending
 * operations intact; Reset drops them and keeps storage for the next cycle.
 */
#include "sdk/model/batch.h"

#include <type_traits>

#include <utility>

namespace vantrel::model {

void Batch::Add(const model::ChangeSet& cs) {
  for (const EntityRef& ref : cs.Removes) {
    ents_[ref] = entOp{.remove = true};
    auto t = touches_.find(ref);
    if (t == touches_.end()) continue;
    // A key can be listed twice, or its edge may already be gone through its other end, so a
    // failed lookup is normal.
    for (const EdgeKey& key : t->second) {
      auto op = edges_.find(key);
      if (op == edges_.end()) continue;
      // An edge removal noted earlier must still be reported, so just the upsert goes; an
      // operation without one disappears whole.
      if (op->second.remove) {
        op->second.upsert = nullptr;
      } else {
        edges_.erase(op);
      }
    }
    t->second.clear();
    spare_.push_back(std::move(t->second));
    touches_.erase(t);
  }
  // Assigning a whole operation drops an earlier upsert, while the upserts below set only the
  // pointer: remove x, then upsert x, puts x in both lists.
  for (const EdgeKey& key : cs.RemoveEdges) edges_[key] = edgeOp{.remove = true};
  for (const Entity& e : cs.Upserts) ents_[e.Ref].upsert = &e;
  for (const Edge& e : cs.Edges) {
    EdgeKey key = e.Key();
    edges_[key].upsert = &e;
    for (const EntityRef* end : {&e.From, &e.To}) {
      auto [t, fresh] = touches_.try_emplace(*end);
      if (fresh && !spare_.empty()) {
        t->second = std::move(spare_.back());
        spare_.pop_back();
      }
      t->second.push_back(key);
    }
  }
  for (const Event& ev : cs.Events) events_.push_back(&ev);
}

void Batch::Replace(const ModuleID& src, const Snapshot& snap, const model::ChangeSet& cs,
                    const std::vector<EdgeKey>& pending) {
  keptRefs_.clear();
  keptKeys_.clear();
  for (const Entity& e : cs.Upserts) keptRefs_.insert(e.Ref);
  for (const Edge& e : cs.Edges) keptKeys_.insert(e.Key());
  model::ChangeSet r;
  snap.BySource(src, [&](const EntityRef& ref) {
    if (!keptRefs_.count(ref)) r.Removes.push_back(ref);
  });
  // Earlier sets in this batch may have upserted entities of src that snap lacks. A ref found both
  // ways is listed twice, which Add folds into one operation.
  for (const auto& [ref, op] : ents_) {
    if (op.upsert && op.upsert->Source == src && !keptRefs_.count(ref)) r.Removes.push_back(ref);
  }
  snap.Edges([&](const Edge& e) {
    if (e.Source == src) {
      EdgeKey key = e.Key();
      if (!keptKeys_.count(key)) r.RemoveEdges.push_back(std::move(key));
    }
  });
  for (const auto& [key, op] : edges_) {
    if (op.upsert && op.upsert->Source == src && !keptKeys_.count(key)) r.RemoveEdges.push_back(key);
  }
  for (const EdgeKey& key : pending) {
    if (!keptKeys_.count(key)) r.RemoveEdges.push_back(key);
  }
  // Removals go first, because the other order would drop edges of cs that end at an entity
  // removed here. Add copies these refs and keys, so r may die on return.
  Add(r);
  Add(cs);
}

model::ChangeSet& Batch::ChangeSet() { return merge(false); }
model::ChangeSet& Batch::TakeChangeSet() { return merge(true); }

model::ChangeSet& Batch::merge(bool take) {
  // A record of a set the caller gave up: moved from it when taking.
  auto put = [take](auto& list, const auto* rec) {
    using T = std::remove_cvref_t<decltype(*rec)>;
    // The maps still point at the moved-from records afterwards, so Reset must come before another
    // merge.
    if (take) {
      list.push_back(std::move(*const_cast<T*>(rec)));
    } else {
      list.push_back(*rec);
    }
  };
  out_.Removes.clear();
  out_.RemoveEdges.clear();
  out_.Upserts.clear();
  out_.Edges.clear();
  out_.Events.clear();
  for (const auto& [ref, op] : ents_) {
    if (op.remove) out_.Removes.push_back(ref);
    if (op.upsert) put(out_.Upserts, op.upsert);
  }
  for (const auto& [key, op] : edges_) {
    if (op.upsert) put(out_.Edges, op.upsert);
  }
  for (const auto& [key, op] : edges_) {
    if (op.remove) out_.RemoveEdges.push_back(key);
  }
  out_.Events.reserve(events_.size());
  for (const Event* ev : events_) put(out_.Events, ev);
  return out_;
}

void Batch::Reset() {
  // Replacing the whole batch also empties out_, the set a merge returned; the path below leaves
  // it alone.
  if (ents_.size() + edges_.size() > kBatchKeep) {
    *this = Batch{};
    return;
  }
  ents_.clear();
  edges_.clear();
  for (auto& [ref, keys] : touches_) {
    keys.clear();
    spare_.push_back(std::move(keys));
  }
  touches_.clear();
  events_.clear();
}

void Batch::Recycle(model::ChangeSet&& spent) {
  // Capacity counts rather than size, since a nearly empty list can hold a large buffer.
  size_t room = spent.Removes.capacity() + spent.RemoveEdges.capacity() + spent.Upserts.capacity() +
                spent.Edges.capacity() + spent.Events.capacity();
  if (room > kBatchKeep) return;
  spent.Removes.clear();
  spent.RemoveEdges.clear();
  spent.Upserts.clear();
  spent.Edges.clear();
  spent.Events.clear();
  out_ = std::move(spent);
}

const Edge* Batch::PendingEdge(const EdgeKey& key) const {
  auto it = edges_.find(key);
  // A key with only a removal pending gives null too, just like an unknown key.
  return it == edges_.end() ? nullptr : it->second.upsert;
}

}  // namespace vantrel::model
