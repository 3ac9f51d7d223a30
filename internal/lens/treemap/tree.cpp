#include "internal/lens/treemap/tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "sdk/model/groups.h"
#include "sdk/model/keyhash.h"
#include "sdk/model/snapshot.h"

namespace vantrel::treemap {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using model::EntityRef;

// Not noexcept on purpose: the tables then keep each node's hash, so a
// bucket walk compares hashes instead of rehashing every ref it passes.
struct refHash {
  size_t operator()(const EntityRef& r) const { return model::hashRef(r); }
};
template <class V>
using refMap = std::unordered_map<EntityRef, V, refHash>;
using refSet = std::unordered_set<EntityRef, refHash>;
using ParentMap = refMap<EntityRef>;

struct builder {
  const model::Snapshot& world;
  const model::Groups& groups;
  const Latest& latest;
  const Measure& m;
  refMap<double> sizes;

  // The value of ref under name: the first member of its group that has one.
  // known is ref's own record when the caller holds it.
  std::optional<double> value(const EntityRef& ref, std::string_view name,
                              const model::Entity* known = nullptr) const {
    const std::vector<EntityRef>& members = groups.Members(ref);
    auto one = [&](const EntityRef& r) -> std::optional<double> {
      if (m.Metric) return latest ? latest(r, name) : std::nullopt;
      const model::Entity* e = known && r == ref ? known : world.Entity(r);
      if (!e) return std::nullopt;
      auto it = e->Attrs.find(name);
      if (it == e->Attrs.end() || it->second.Type() != model::Type::Number || it->second.Unit() != m.Unit) {
        return std::nullopt;
      }
      return it->second.Num();
    };
    if (members.empty()) return one(ref);
    for (const EntityRef& r : members) {
      if (auto v = one(r)) return v;
    }
    return std::nullopt;
  }

  Node node(const EntityRef& ref, int64_t parent, int64_t& clamped) const {
    Node n{ref, ref.Kind(), parent, kNaN, kNaN};
    auto it = sizes.find(ref);
    if (it == sizes.end()) return n;
    n.Size = it->second;
    if (m.Used.empty() || n.Size <= 0) return n;
    std::optional<double> u = value(ref, m.Used);
    if (!u) return n;
    double f = *u / n.Size;
    if (std::isnan(f)) {
      clamped++;  // no bar: NaN stays NaN
      return n;
    }
    n.Fill = std::min(std::max(f, 0.0), 1.0);
    if (n.Fill != f) clamped++;
    return n;
  }
};

void breakCycles(ParentMap& parent) {
  // Each cycle is met once, by whichever child first walks into it, and
  // loses the link of its smallest ref, so the children need no order.
  std::vector<EntityRef> kids;
  kids.reserve(parent.size());
  for (const auto& [c, p] : parent) kids.push_back(c);
  refSet done;
  done.reserve(kids.size());
  std::vector<EntityRef> path;
  refMap<size_t> pos;
  for (const EntityRef& c : kids) {
    path.clear();
    pos.clear();
    EntityRef cur = c;
    for (;;) {
      if (done.contains(cur)) break;
      if (auto at = pos.find(cur); at != pos.end()) {
        const EntityRef* least = &path[at->second];
        for (size_t i = at->second + 1; i < path.size(); i++) {
          if (path[i] < *least) least = &path[i];
        }
        parent.erase(*least);
        break;
      }
      pos.emplace(cur, path.size());
      path.push_back(cur);
      auto up = parent.find(cur);
      if (up == parent.end()) break;
      cur = up->second;
    }
    for (const EntityRef& r : path) done.insert(r);
  }
}

ParentMap parents(const model::Snapshot& world, const model::Groups& groups) {
  ParentMap parent;
  parent.reserve(size_t(world.EdgeLen()));
  world.Edges([&](const model::Edge& e) {
    if (e.Rel != model::kParentOf && e.Rel != model::kOwns) return;
    const EntityRef& from = groups.FaceOf(e.From);
    const EntityRef& to = groups.FaceOf(e.To);
    if (from == to) return;
    auto [it, fresh] = parent.try_emplace(to, from);
    if (!fresh && from < it->second) it->second = from;
  });
  breakCycles(parent);
  return parent;
}

}  // namespace

std::vector<tile::Item>& Tree::Items(std::vector<tile::Item>& items) const {
  items.reserve(items.size() + Nodes.size());
  for (const Node& n : Nodes) items.push_back({n.Parent, n.Size});
  return items;
}

Tree Build(const model::Snapshot& world, const model::Groups& groups, const Latest& value, const Passes& passes,
           const Measure& m) {
  builder b{world, groups, value, m, {}};
  b.sizes.reserve(size_t(world.Len()));
  world.Entities([&](const model::Entity& e) {
    if (groups.Hidden(e.Ref)) return;
    if (passes && !passes(e.Ref)) return;
    if (auto v = b.value(e.Ref, m.Name, &e)) b.sizes.emplace(e.Ref, *v);
  });
  ParentMap parent = parents(world, groups);

  // Keep the sized refs and every ancestor they have.
  refMap<std::vector<EntityRef>> children;
  std::vector<EntityRef> roots;
  refSet seen;
  seen.reserve(b.sizes.size() * 2);
  children.reserve(parent.size());
  for (const auto& [ref, size] : b.sizes) {
    EntityRef cur = ref;
    while (seen.insert(cur).second) {
      auto up = parent.find(cur);
      if (up == parent.end()) {
        roots.push_back(cur);
        break;
      }
      children[up->second].push_back(cur);
      cur = up->second;
    }
  }
  for (auto& [ref, list] : children) std::sort(list.begin(), list.end());
  std::sort(roots.begin(), roots.end());

  // One node per kind, kinds by bytes, each holding its roots in order.
  std::map<model::Kind, std::vector<EntityRef>> kinds;
  for (const EntityRef& r : roots) kinds[r.Kind()].push_back(r);

  Tree t;
  t.Nodes.reserve(seen.size() + kinds.size());
  // queue[j] lists the children of node j.
  std::vector<const std::vector<EntityRef>*> queue;
  queue.reserve(seen.size() + kinds.size());
  for (const auto& [kind, list] : kinds) {
    t.Nodes.push_back(Node{EntityRef(), kind, -1, kNaN, kNaN});
    queue.push_back(&list);
  }
  static const std::vector<EntityRef> none;
  for (size_t j = 0; j < queue.size(); j++) {
    for (const EntityRef& r : *queue[j]) {
      t.Nodes.push_back(b.node(r, static_cast<int64_t>(j), t.Clamped));
      auto it = children.find(r);
      queue.push_back(it == children.end() ? &none : &it->second);
    }
  }
  return t;
}

}  // namespace vantrel::treemap
