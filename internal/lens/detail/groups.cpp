// Neighbour groups: an entity's links named as seen from it, each
// neighbour kept under one label, worst status first.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "internal/lens/detail/detail.h"

namespace vantrel::detail {

namespace {

// Both maps go from relation name to label, and std::less<> lets them be searched with a
// string_view. The order vectors hold relation names, not labels; groupOrder dereferences the find
// for each one unchecked, so a name added there must also be a key of the matching map.
struct labels {
  std::map<std::string, std::string, std::less<>> out, in;
  std::vector<std::string_view> outOrder, inOrder;
};

const labels& tables() {
  static const labels t = [] {
    labels l;
    l.out = {{"runs_on", "runs on"},     {"depends_on", "depends on"}, {"talks_to", "talks to"},
             {"member_of", "member of"}, {"owns", "owns"},             {"parent_of", "parent of"},
             {"same_as", "same as"}};
    l.in = {{"runs_on", "runs here"}, {"depends_on", "used by"}, {"talks_to", "talked to by"},
            {"member_of", "members"}, {"owns", "owned by"},      {"parent_of", "child of"},
            {"same_as", "same as"}};
    // same_as is missing here because both directions share the label "same as"; its place comes
    // from the end of inOrder, after the other known labels.
    l.outOrder = {model::kRunsOn, model::kDependsOn, model::kTalksTo, model::kMemberOf, model::kOwns,
                  model::kParentOf};
    l.inOrder = {model::kDependsOn, model::kTalksTo, model::kRunsOn, model::kMemberOf,
                 model::kOwns,      model::kParentOf, model::kSameAs};
    return l;
  }();
  return t;
}

// A relation outside the tables keeps its own name, with a suffix for the incoming direction, so
// routes_to seen from its target becomes "routes_to (from)" and the two directions stay apart.
std::string labelOf(const model::Relation& rel, bool out) {
  const labels& t = tables();
  const auto& table = out ? t.out : t.in;
  if (auto it = table.find(rel.view()); it != table.end()) return it->second;
  return out ? rel.str() : rel.str() + " (from)";
}

using lists = std::map<std::string, std::vector<model::EntityRef>, std::less<>>;

// The returned views point at the keys of by, so the map must outlive them and keep those keys.
// Labels without neighbours are skipped, and a label offered twice keeps its first place.
std::vector<std::string_view> groupOrder(const lists& by) {
  const labels& t = tables();
  std::vector<std::string_view> order;
  auto offer = [&](std::string_view label) {
    auto it = by.find(label);
    if (it == by.end() || it->second.empty()) return;
    if (std::find(order.begin(), order.end(), label) != order.end()) return;
    order.push_back(it->first);
  };
  for (std::string_view r : t.outOrder) offer(t.out.find(r)->second);
  for (std::string_view r : t.inOrder) offer(t.in.find(r)->second);
  for (const auto& [label, refs] : by) offer(label);  // the map is sorted by bytes
  return order;
}

// Parent and child labels claim last, so a neighbour that also has another link stays under that
// one: with talks_to and parent_of to x, x is listed under "talks to" only.
std::vector<std::string_view> claimOrder(const std::vector<std::string_view>& order) {
  const labels& t = tables();
  std::string_view parent = t.out.find(model::kParentOf)->second, child = t.in.find(model::kParentOf)->second;
  std::vector<std::string_view> claim;
  claim.reserve(order.size());
  for (std::string_view l : order)
    if (l != parent && l != child) claim.push_back(l);
  for (std::string_view l : order)
    if (l == parent || l == child) claim.push_back(l);
  return claim;
}

Group newGroup(const model::Snapshot& snap, const model::Groups& groups, std::string_view label,
               std::vector<model::EntityRef> refs) {
  // Sorting by reference puts equal neighbours side by side, which std::unique needs, and also
  // sets the final tie-break.
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.view() < b.view(); });
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  struct keyed {
    model::EntityRef ref;
    uint8_t level;
    std::string kind;
  };
  std::vector<keyed> ks;
  ks.reserve(refs.size());
  for (auto& r : refs) {
    uint8_t lv = static_cast<uint8_t>(levelOf(snap, groups, r));
    std::string kind = r.Kind().str();
    // The reference is moved away here, so its level and kind have to be read first.
    ks.push_back({std::move(r), lv, std::move(kind)});
  }
  // The sort must be stable: neighbours of equal level and kind keep the reference order made
  // above.
  std::stable_sort(ks.begin(), ks.end(), [](const keyed& a, const keyed& b) {
    if (a.level != b.level) return a.level > b.level;
    return a.kind < b.kind;
  });
  Group g;
  g.Label = std::string(label);
  // Total is taken before the cut to eight, so twelve neighbours give a Total of 12 with 8
  // Members.
  g.Total = static_cast<int64_t>(ks.size());
  size_t n = std::min<size_t>(8, ks.size());
  g.Members.reserve(n);
  for (size_t i = 0; i < n; i++) g.Members.push_back(std::move(ks[i].ref));
  return g;
}

}  // namespace

// With groups present the worst member decides; if Worst yields nothing, the entity's own record
// does, and a reference not in the snapshot is Unknown.
model::StatusLevel levelOf(const model::Snapshot& snap, const model::Groups& groups, const model::EntityRef& ref) {
  if (!groups.Absent())
    if (model::EntityPtr w = groups.Worst(ref)) return w->Status.Level;
  if (const model::Entity* e = snap.Entity(ref)) return e->Status.Level;
  return model::StatusLevel::Unknown;
}

// ref must already be the face when groups is present, because self-links are found by comparing a
// neighbour's face with ref.
std::vector<Group> GroupNeighbours(const model::Snapshot& snap, const model::Groups& groups,
                                   const model::EntityRef& ref) {
  std::vector<model::EntityRef> self{ref};
  const std::vector<model::EntityRef>* scan = &self;
  if (!groups.Absent()) {
    const auto& m = groups.Members(groups.FaceOf(ref));
    if (!m.empty()) scan = &m;
  }
  lists by;
  auto add = [&](std::string label, const model::EntityRef& n) {
    const model::EntityRef& face = groups.Absent() ? n : groups.FaceOf(n);
    // A link between two members of one merged entity ends at ref itself and is dropped.
    if (face == ref) return;
    by[std::move(label)].push_back(face);
  };
  for (const model::EntityRef& m : *scan) {
    snap.Out(m, [&](const model::Edge& e) { add(labelOf(e.Rel, true), e.To); });
    snap.In(m, [&](const model::Edge& e) { add(labelOf(e.Rel, false), e.From); });
  }
  std::vector<std::string_view> order = groupOrder(by);
  std::unordered_set<model::EntityRef> claimed;
  // Neighbours are claimed in claim order but output in display order. Duplicates within one label
  // survive this loop, as claims are added after the erase; newGroup removes them.
  for (std::string_view label : claimOrder(order)) {
    auto& refs = by.find(label)->second;
    std::erase_if(refs, [&](const model::EntityRef& r) { return claimed.contains(r); });
    claimed.insert(refs.begin(), refs.end());
  }
  std::vector<Group> out;
  for (std::string_view label : order) {
    auto& refs = by.find(label)->second;
    if (refs.empty()) continue;
    out.push_back(newGroup(snap, groups, label, std::move(refs)));
  }
  return out;
}

}  // namespace vantrel::detail
