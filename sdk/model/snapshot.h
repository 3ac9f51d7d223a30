#pragma once
// One immutable state of the world. Any number of threads read a snapshot
// at the same time as the store commits new ones; nothing reachable from a
// published snapshot ever changes. Walks take a visitor returning false to
// stop early (a visitor returning void walks everything); items come in trie
// order, fixed for one snapshot and different from run to run.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/model/entity_ptr.h"
#include "sdk/model/eventlog.h"
#include "sdk/model/keyhash.h"
#include "sdk/model/pmap.h"
#include "sdk/model/record.h"

namespace vantrel::model {

// The entities map keeps each record under its own ref, which its leaves
// then need not hold.
template <>
struct trie::keyIn<EntityRef, EntityPtr> : std::true_type {
  static const EntityRef& of(const EntityPtr& rec) { return rec->Ref; }
};
using EdgePtr = std::shared_ptr<const Edge>;
using RefSet = pmap<EntityRef, Empty>;

// What one commit changed against its base; lists sorted by bytes.
struct Diff {
  std::vector<EntityRef> Added;
  std::vector<EntityRef> Changed;
  std::vector<EntityRef> Removed;
  std::vector<EdgeKey> EdgesAdded;
  std::vector<EdgeKey> EdgesChanged;
  std::vector<EdgeKey> EdgesRemoved;
  int64_t Events = 0;
};

// A change token: a process-wide serial, compared by serial only.
struct ShapeToken {
  uint64_t serial = 0;
  uint64_t since = 0;  // version of the commit that made it
  static ShapeToken fresh(uint64_t since) {
    static std::atomic<uint64_t> next{1};
    return ShapeToken{next.fetch_add(1, std::memory_order_relaxed), since};
  }
};

// The edges at one entity, in the order they were added.
struct adjacency {
  uint64_t owner = 0;  // edit token of the transaction that made it
  std::vector<EdgePtr> out;
  std::vector<EdgePtr> in;
};
using AdjPtr = std::shared_ptr<adjacency>;

namespace detail {
template <class F, class... A>
bool visit(F& f, A&&... a) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
    f(std::forward<A>(a)...);
    return true;
  } else {
    return static_cast<bool>(f(std::forward<A>(a)...));
  }
}
}  // namespace detail

class txn;
class generations;

class Snapshot {
 public:
  // The empty first snapshot of a store: version 0, fresh tokens, and a
  // lineage of its own that later commits on it continue.
  static std::shared_ptr<const Snapshot> First();

  Snapshot() = default;
  // Another snapshot of the same version: it holds what the first one does.
  Snapshot(const Snapshot& o);
  Snapshot& operator=(const Snapshot&) = delete;
  Snapshot(Snapshot&&) = default;
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot();

  uint64_t Version() const { return version_; }
  const model::Diff& Diff() const { return diff_; }
  int64_t Len() const { return entities_.len(); }
  int64_t EdgeLen() const { return edges_.len(); }

  // The record, or null; valid while this snapshot is held.
  const model::Entity* Entity(const EntityRef& ref) const {
    const EntityPtr* p = entities_.get(ref);
    return p ? p->get() : nullptr;
  }
  // The record as a shared reference, or null.
  EntityPtr EntityRecord(const EntityRef& ref) const {
    const EntityPtr* p = entities_.get(ref);
    return p ? *p : nullptr;
  }
  const model::Edge* Edge(const EdgeKey& key) const {
    const EdgePtr* p = edges_.get(key);
    return p ? p->get() : nullptr;
  }

  template <class F>  // visit(const Entity&)
  bool Entities(F&& f) const {
    return entities_.all([&](const EntityRef&, const EntityPtr& e) { return detail::visit(f, *e); });
  }
  template <class F>  // visit(const Edge&)
  bool Edges(F&& f) const {
    return edges_.all([&](const EdgeKey&, const EdgePtr& e) { return detail::visit(f, *e); });
  }
  template <class F>  // visit(const EntityRef&)
  bool ByKind(const model::Kind& kind, F&& f) const {
    const RefSet* s = byKind_.get(kind);
    return !s || s->all([&](const EntityRef& r, const Empty&) { return detail::visit(f, r); });
  }
  template <class F>  // visit(const EntityRef&)
  bool BySource(const ModuleID& src, F&& f) const {
    const RefSet* s = bySource_.get(src);
    return !s || s->all([&](const EntityRef& r, const Empty&) { return detail::visit(f, r); });
  }
  int64_t SourceLen(const ModuleID& src) const {
    const RefSet* s = bySource_.get(src);
    return s ? s->len() : 0;
  }
  template <class F>  // visit(const EntityRef&)
  bool Grouped(F&& f) const {
    return grouped_.all([&](const EntityRef& r, const Empty&) { return detail::visit(f, r); });
  }
  template <class F>  // visit(const Edge&), in the order the edges were added
  bool Out(const EntityRef& ref, F&& f) const {
    return edgesOf(ref, true, f);
  }
  template <class F>
  bool In(const EntityRef& ref, F&& f) const {
    return edgesOf(ref, false, f);
  }

  template <class F>  // visit(const Event&), oldest first
  bool Events(F&& f) const {
    return events_.all([&](const Event& e) { return detail::visit(f, e); });
  }
  std::pair<uint64_t, uint64_t> EventRange() const { return events_.bounds(); }
  const Event* EventAt(uint64_t seq) const { return events_.at(seq); }
  // The event of seq kept alive on its own, after this snapshot and the log's
  // trimming; null when seq is outside the range.
  std::shared_ptr<const Event> EventHold(uint64_t seq) const { return events_.hold(seq); }

  // The refs linked to ref through same_as edges, ref included, sorted.
  std::vector<EntityRef> SameAs(const EntityRef& ref) const;

  // True when both exist and share the token.
  bool SameShape(const Snapshot* other) const { return other && other->shape_.serial == shape_.serial; }
  bool SameGraph(const Snapshot* other) const { return other && other->graph_.serial == graph_.serial; }
  static bool SameShape(const Snapshot* a, const Snapshot* b) { return a && a->SameShape(b); }
  static bool SameGraph(const Snapshot* a, const Snapshot* b) { return a && a->SameGraph(b); }
  ShapeToken Shape() const { return shape_; }
  ShapeToken Graph() const { return graph_; }

  // Appends the refs whose entity differs between other and this snapshot
  // (every ref when other is null), in walk order.
  void AppendChanged(std::vector<EntityRef>& out, const Snapshot* other) const;
  // The same for the keys of the edges.
  void AppendChangedEdges(std::vector<EdgeKey>& out, const Snapshot* other) const;

 private:
  friend class txn;
  friend class generations;

  template <class F>
  bool edgesOf(const EntityRef& ref, bool out, F& f) const {
    const AdjPtr* a = adj_.get(ref);
    if (!a) return true;
    for (const EdgePtr& e : out ? (*a)->out : (*a)->in) {
      if (!detail::visit(f, *e)) return false;
    }
    return true;
  }

  uint64_t version_ = 0;
  model::Diff diff_;
  pmap<EntityRef, EntityPtr> entities_{hashRef};
  pmap<EdgeKey, EdgePtr> edges_{hashEdgeKey};
  pmap<EntityRef, AdjPtr> adj_{hashRef};
  pmap<model::Kind, RefSet> byKind_{hashKind};
  pmap<ModuleID, RefSet> bySource_{hashModule};
  RefSet grouped_{hashRef};
  eventView events_;
  ShapeToken shape_;
  ShapeToken graph_;
  // The lineage that frees what this snapshot reaches; null until published.
  std::shared_ptr<generations> gen_;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

}  // namespace vantrel::model
