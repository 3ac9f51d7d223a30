#include "sdk/model/identity.h"

#include <memory>

#include "sdk/model/store.h"
#include "sdk/model/txn.h"

namespace vantrel::model {

EdgeKey sameAsKey(const EntityRef& a, const EntityRef& b) {
  if (b < a) return EdgeKey{b, a, Relation("same_as")};
  return EdgeKey{a, b, Relation("same_as")};
}

const std::vector<idKey>* identity::rekey(const EntityRef& ref, const Entity* e, bool& changed) {
  changed = false;
  std::vector<idKey> keys;
  if (e) {
    for (size_t i = 0; i < rules_.size(); i++) {
      for (std::string& v : rules_[i].values(*e)) keys.push_back(idKey{static_cast<int64_t>(i), std::move(v)});
    }
  }
  auto it = keysOf_.find(ref);
  if (it != keysOf_.end()) {
    // Most upserts leave the identity values alone: nothing to move then
    // (the source is part of the ref, so it cannot have changed either).
    if (it->second == keys) return &it->second;
    for (const idKey& k : it->second) {
      auto m = members_.find(k);
      if (m == members_.end()) continue;
      m->second.erase(ref);
      if (m->second.empty()) members_.erase(m);
    }
    keysOf_.erase(it);
    changed = true;
  }
  if (keys.empty()) return nullptr;
  changed = true;
  for (const idKey& k : keys) members_[k][ref] = e->Source;
  return &(keysOf_[ref] = std::move(keys));
}

std::unordered_set<EntityRef> identity::peers(const EntityRef& ref, const Entity* e) const {
  if (!e) return {};
  auto it = keysOf_.find(ref);
  return peers(it == keysOf_.end() ? nullptr : &it->second, e->Source);
}

std::unordered_set<EntityRef> identity::peers(const std::vector<idKey>* keys, const ModuleID& src) const {
  std::unordered_set<EntityRef> out;
  if (!keys) return out;
  for (const idKey& k : *keys) {
    auto m = members_.find(k);
    if (m == members_.end()) continue;
    for (const auto& [other, from] : m->second) {
      if (from != src) out.insert(other);
    }
  }
  return out;
}

void identity::setLinked(const EntityRef& a, const EntityRef& b, bool flag) {
  if (flag) {
    linked_[a].insert(b);
    linked_[b].insert(a);
    return;
  }
  for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto it = linked_.find(*x);
    if (it == linked_.end()) continue;
    it->second.erase(*y);
    if (it->second.empty()) linked_.erase(it);
  }
}

const std::unordered_set<EntityRef>* identity::linkedTo(const EntityRef& ref) const {
  auto it = linked_.find(ref);
  return it == linked_.end() ? nullptr : &it->second;
}

void identity::link(txn& t, const EntityRef& a, const EntityRef& b) {
  setLinked(a, b, true);
  EdgeKey key = sameAsKey(a, b);
  if (t.next().Edge(key)) return;
  auto e = std::make_shared<Edge>();
  e->From = key.From;
  e->To = key.To;
  e->Rel = key.Rel;
  e->Source = ModuleID(kIdentitySource);
  t.addEdge(std::move(e));
}

void identity::unlink(txn& t, const EntityRef& a, const EntityRef& b) {
  setLinked(a, b, false);
  EdgeKey key = sameAsKey(a, b);
  const Edge* e = t.next().Edge(key);
  if (e && e->Source == kIdentitySource) t.removeEdge(key);
}

void identity::reconcile(txn& t) {
  // Keys stay where they are while other refs are re-keyed.
  std::vector<const std::vector<idKey>*> keys;
  std::vector<bool> changed;
  keys.reserve(t.entityTouches().size());
  changed.reserve(t.entityTouches().size());
  for (const auto& [ref, tc] : t.entityTouches()) {
    bool c = false;
    keys.push_back(rekey(ref, tc.is, c));
    changed.push_back(c);
  }
  size_t i = 0;
  for (const auto& [ref, tc] : t.entityTouches()) {
    const Entity* e = tc.is;
    const std::vector<idKey>* held = keys[i];
    // Links are symmetric and were whole after the last commit: a ref whose
    // keys stayed and that had no link can gain one only from a peer whose
    // keys changed, and that peer's turn links both ends.
    if (!changed[i++] && !linkedTo(ref)) continue;
    std::unordered_set<EntityRef> want = e ? peers(held, e->Source) : std::unordered_set<EntityRef>{};
    if (const auto* had = linkedTo(ref)) {
      std::vector<EntityRef> gone;
      for (const EntityRef& o : *had) {
        if (!want.count(o)) gone.push_back(o);
      }
      for (const EntityRef& o : gone) unlink(t, ref, o);
    }
    for (const EntityRef& o : want) link(t, ref, o);
  }
}

}  // namespace vantrel::model
