#include "internal/lens/treemap/tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "sdk/model/groups.h"
#include "sdk/model/keyhash.h"
#include "sdk/model/snapshot.h"

namespace vantrel::treemap {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using model::EntityRef;

template <class V>
using refMap = std::unordered_map<EntityRef, V, refHash>;
// Every ref the build meets gets a dense index; the steps below then work
// on lists by index, so each ref is hashed once per edge end or entity.
struct builder {
  const model::Snapshot& world;
  const model::Groups& groups;
  const Latest& latest;
  const Measure& m;
  bool grouped;  // some entity is in a group: faces and members are looked up
  refMap<int32_t> index;
  std::vector<EntityRef> refs;
  std::vector<double> sizes;   // NaN when not sized
  std::vector<uint8_t> sized;
  std::vector<int32_t> parent; // -1 for none
  std::vector<const model::Entity*> ents;  // the record, when the entity pass met it

  int32_t intern(const EntityRef& ref) {
    auto [it, fresh] = index.try_emplace(ref, static_cast<int32_t>(refs.size()));
    if (fresh) {
      refs.push_back(ref);
      sizes.push_back(kNaN);
      sized.push_back(0);
      parent.push_back(-1);
      ents.push_back(nullptr);
    }
    return it->second;
  }

  // The value of ref under name: the first member of its group that has one.
  // known is ref's own record when the caller holds it.
  std::optional<double> value(const EntityRef& ref, std::string_view name,
                              const model::Entity* known = nullptr) const {
    static const std::vector<EntityRef> none;
    const std::vector<EntityRef>& members = grouped ? groups.Members(ref) : none;
    auto one = [&](const EntityRef& r, const model::Entity* e) -> std::optional<double> {
      if (m.Metric) return latest ? latest(r, name) : std::nullopt;
      if (!e) e = world.Entity(r);
      if (!e) return std::nullopt;
      auto it = e->Attrs.find(name);
      if (it == e->Attrs.end() || it->second.Type() != model::Type::Number ||
          it->second.UnitName() != m.Unit.view()) {
        return std::nullopt;
      }
      return it->second.Num();
    };
    if (members.empty()) return one(ref, known);
    for (const EntityRef& r : members) {
      if (auto v = one(r, known && r == ref ? known : nullptr)) return v;
    }
    return std::nullopt;
  }

  // The size of ref in this world: none when the filter or merging hides
  // it or it has no value.
  std::optional<double> size(const EntityRef& ref, const Passes& passes) const {
    const model::Entity* e = world.Entity(ref);
    if (!e || (grouped && groups.Hidden(ref)) || (passes && !passes(ref))) return std::nullopt;
    return value(ref, m.Name, e);
  }

  // used / size clamped to 0..1, NaN without a companion value; counts
  // each ratio that had to be clamped.
  double fill(const EntityRef& ref, double size, const model::Entity* known, int64_t& clamped) const {
    if (m.Used.empty() || size <= 0) return kNaN;
    std::optional<double> u = value(ref, m.Used, known);
    if (!u) return kNaN;
    double f = *u / size;
    if (std::isnan(f)) {
      clamped++;  // no bar: NaN stays NaN
      return kNaN;
    }
    double in = std::min(std::max(f, 0.0), 1.0);
    if (in != f) clamped++;
    return in;
  }

  Node node(int32_t i, int64_t parentNode, int64_t& clamped) const {
    const EntityRef& ref = refs[i];
    Node n{ref, ref.Kind(), parentNode, kNaN, kNaN};
    if (!sized[i]) return n;
    n.Size = sizes[i];
    n.Fill = fill(ref, n.Size, ents[i], clamped);
    return n;
  }

  // Each child keeps the smallest of its candidate parents by bytes.
  void parents() {
    world.Edges([&](const model::Edge& e) {
      if (e.Rel != model::kParentOf && e.Rel != model::kOwns) return;
      const EntityRef& from = grouped ? groups.FaceOf(e.From) : e.From;
      const EntityRef& to = grouped ? groups.FaceOf(e.To) : e.To;
      if (from == to) return;
      int32_t t = intern(to), f = intern(from);
      if (parent[t] < 0 || from < refs[parent[t]]) parent[t] = f;
    });
    breakCycles();
  }

  // Each cycle is met once, by whichever walk first runs into it, and loses
  // the link of its smallest ref, so the walks need no order.
  void breakCycles() {
    enum : uint8_t { fresh, onPath, done };
    std::vector<uint8_t> state(refs.size(), fresh);
    std::vector<int32_t> at(refs.size(), 0);
    std::vector<int32_t> path;
    for (int32_t c = 0; c < static_cast<int32_t>(refs.size()); c++) {
      if (parent[c] < 0 || state[c] == done) continue;
      path.clear();
      for (int32_t cur = c;;) {
        if (state[cur] == done) break;
        if (state[cur] == onPath) {
          int32_t least = cur;
          for (size_t k = size_t(at[cur]) + 1; k < path.size(); k++) {
            if (refs[path[k]] < refs[least]) least = path[k];
          }
          parent[least] = -1;
          break;
        }
        state[cur] = onPath;
        at[cur] = static_cast<int32_t>(path.size());
        path.push_back(cur);
        if (parent[cur] < 0) break;
        cur = parent[cur];
      }
      for (int32_t r : path) state[r] = done;
    }
  }
};

}  // namespace

std::vector<tile::Item>& Tree::Items(std::vector<tile::Item>& items) const {
  items.reserve(items.size() + Nodes.size());
  for (const Node& n : Nodes) items.push_back({n.Parent, n.Size});
  return items;
}

Tree Build(const model::Snapshot& world, const model::Groups& groups, const Latest& value, const Passes& passes,
           const Measure& m, NodeIndex* index) {
  builder b{world, groups, value, m, !groups.Absent() && groups.Len() > 0, {}, {}, {}, {}, {}, {}};
  size_t hint = size_t(world.Len());
  b.index.reserve(hint);
  b.refs.reserve(hint);
  b.sizes.reserve(hint);
  b.sized.reserve(hint);
  b.parent.reserve(hint);
  b.ents.reserve(hint);
  std::vector<int32_t> order;  // sized refs
  world.Entities([&](const model::Entity& e) {
    if (b.grouped && groups.Hidden(e.Ref)) return;
    if (passes && !passes(e.Ref)) return;
    if (auto v = b.value(e.Ref, m.Name, &e)) {
      int32_t i = b.intern(e.Ref);
      if (!b.sized[i]) order.push_back(i);
      b.sizes[i] = *v;
      b.sized[i] = 1;
      b.ents[i] = &e;
    }
  });
  b.parents();
  size_t n = b.refs.size();
  auto byRef = [&](int32_t x, int32_t y) { return b.refs[x] < b.refs[y]; };

  // Keep the sized refs and every ancestor they have; children by parent
  // as ranges of kids.
  std::vector<uint8_t> seen(n, 0);
  std::vector<int32_t> roots, up;
  std::vector<int32_t> start(n + 1, 0);
  for (int32_t i : order) {
    for (int32_t cur = i; !seen[cur]; cur = b.parent[cur]) {
      seen[cur] = 1;
      if (b.parent[cur] < 0) {
        roots.push_back(cur);
        break;
      }
      start[b.parent[cur] + 1]++;
      up.push_back(cur);
    }
  }
  for (size_t i = 0; i < n; i++) start[i + 1] += start[i];
  std::vector<int32_t> kids(up.size());
  {
    std::vector<int32_t> cursor(start.begin(), start.end() - 1);
    for (int32_t c : up) kids[cursor[b.parent[c]]++] = c;
  }
  for (size_t i = 0; i < n; i++) {
    if (start[i + 1] - start[i] > 1) std::sort(kids.begin() + start[i], kids.begin() + start[i + 1], byRef);
  }
  std::sort(roots.begin(), roots.end(), byRef);

  // One node per kind, kinds by bytes, each holding its roots in order.
  std::map<model::Kind, std::vector<int32_t>> kinds;
  for (int32_t r : roots) kinds[b.refs[r].Kind()].push_back(r);

  Tree t;
  t.Nodes.reserve(roots.size() + up.size() + kinds.size());
  // queue[j] holds the children of node j.
  std::vector<std::pair<const int32_t*, const int32_t*>> queue;
  queue.reserve(t.Nodes.capacity());
  for (const auto& [kind, list] : kinds) {
    t.Nodes.push_back(Node{EntityRef(), kind, -1, kNaN, kNaN});
    queue.emplace_back(list.data(), list.data() + list.size());
  }
  std::vector<int32_t> nodeOf(index ? n : 0, -1);
  for (size_t j = 0; j < queue.size(); j++) {
    for (const int32_t* r = queue[j].first; r != queue[j].second; r++) {
      if (index) nodeOf[size_t(*r)] = static_cast<int32_t>(t.Nodes.size());
      t.Nodes.push_back(b.node(*r, static_cast<int64_t>(j), t.Clamped));
      queue.emplace_back(kids.data() + start[*r], kids.data() + start[*r + 1]);
    }
  }
  if (index) {
    for (auto& [ref, i] : b.index) i = nodeOf[size_t(i)];
    *index = std::move(b.index);
  }
  return t;
}

bool Patch(Tree& t, const NodeIndex& index, Side before, Side now, const model::Groups& groups, const Measure& m,
           Changes changed, std::vector<int32_t>& patched) {
  bool grouped = !groups.Absent() && groups.Len() > 0;
  auto face = [&](const EntityRef& r) -> const EntityRef& { return grouped ? groups.FaceOf(r) : r; };
  auto inTree = [&](const EntityRef& r) {
    auto it = index.find(r);
    return it != index.end() && it->second >= 0;
  };
  // A parent link that came or went changes the shape only below a node of
  // the tree: an entity outside it has no sized descendant to keep it.
  for (const model::EdgeKey& k : changed.edges) {
    if (k.Rel != model::kParentOf && k.Rel != model::kOwns) continue;
    if ((before.world.Edge(k) != nullptr) == (now.world.Edge(k) != nullptr)) continue;  // its record changed only
    const EntityRef& to = face(k.To);
    if (face(k.From) != to && inTree(to)) return false;
  }
  builder was{before.world, groups, before.value, m, grouped, {}, {}, {}, {}, {}, {}};
  builder cur{now.world, groups, now.value, m, grouped, {}, {}, {}, {}, {}, {}};
  // A merged member's change reaches its face: the face takes the first
  // member's value and passes when any member does.
  std::vector<EntityRef> faces;
  faces.reserve(changed.entities.size());
  for (const EntityRef& r : changed.entities) faces.push_back(face(r));
  if (grouped) {
    std::sort(faces.begin(), faces.end());
    faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
  }
  for (const EntityRef& f : faces) {
    std::optional<double> old = was.size(f, before.passes), size = cur.size(f, now.passes);
    if (old.has_value() != size.has_value()) return false;
    if (!size) continue;
    auto it = index.find(f);
    if (it == index.end() || it->second < 0 || size_t(it->second) >= t.Nodes.size()) return false;
    Node& n = t.Nodes[size_t(it->second)];
    int64_t out = 0, in = 0;
    was.fill(f, *old, nullptr, out);
    n.Size = *size;
    n.Fill = cur.fill(f, *size, nullptr, in);
    t.Clamped += in - out;
    patched.push_back(it->second);
  }
  return true;
}

}  // namespace vantrel::treemap
