#include "sdk/model/identity.h"

#include <algorithm>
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
  if (std::vector<idKey>* had = keysOf_.find(ref)) {
    // Most upserts leave the identity values alone: nothing to move then
    // (the source is part of the ref, so it cannot have changed either).
    if (*had == keys) return had;
    for (const idKey& k : *had) {
      auto m = members_.find(k);
      if (m == members_.end()) continue;
      m->second.erase(ref);
      if (m->second.empty()) members_.erase(m);
    }
    keysOf_.erase(ref);
    changed = true;
  }
  if (keys.empty()) return nullptr;
  changed = true;
  for (const idKey& k : keys) members_[k][ref] = e->Source;
  return &(keysOf_[ref] = std::move(keys));
}

void identity::rehold(const EntityRef& ref, const Entity* e) {
  if (e) reads_.held(*e, held_);
  if (!e || held_.empty()) {
    heldOf_.erase(ref);
    return;
  }
  heldOf_[ref].swap(held_);
}

std::unordered_set<EntityRef> identity::peers(const EntityRef& ref, const Entity* e) const {
  if (!e) return {};
  return peers(keysOf_.find(ref), e->Source);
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
    auto* set = linked_.find(*x);
    if (!set) continue;
    set->erase(*y);
    if (set->empty()) linked_.erase(*x);
  }
}

const std::unordered_set<EntityRef>* identity::linkedTo(const EntityRef& ref) const {
  return linked_.find(ref);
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
  // The index holds the keys of the base's records. A ref whose record
  // agrees with its base record on every field the rules read keeps them;
  // only the others are re-keyed. Every one is re-keyed before any is
  // linked: linking changes no keys.
  work_.clear();
  pairs_.clear();
  pairRefs_.clear();
  work_.reserve(t.entityTouches().size());
  for (const auto& [ref, tc] : t.entityTouches()) {
    // The very same record (or none before and after) keeps its keys.
    pending w{&ref, tc.is, kNoPair, tc.was != tc.is, false};
    if (w.stale && tc.was && tc.is) {
      w.pair = pairs_.size();
      pairs_.push_back(identityReads::pair{tc.was, nullptr, tc.is});
      pairRefs_.push_back(&ref);
    }
    work_.push_back(w);
  }
  // The old records' held attributes, their slots asked for ahead.
  constexpr size_t kAhead = 8;
  if (!heldOf_.empty()) {
    for (size_t j = 0; j < std::min(kAhead, pairRefs_.size()); j++) heldOf_.prefetch(*pairRefs_[j]);
    for (size_t i = 0; i < pairs_.size(); i++) {
      if (i + kAhead < pairRefs_.size()) heldOf_.prefetch(*pairRefs_[i + kAhead]);
      pairs_[i].held = heldOf_.find(*pairRefs_[i]);
    }
  }
  reads_.same(pairs_);
  std::vector<pending*> stale;
  for (pending& w : work_) {
    if (w.pair != kNoPair) w.stale = !pairs_[w.pair].same;
    if (w.stale) stale.push_back(&w);
  }
  // The tables' slots are asked for a few refs ahead of their turn.
  for (size_t j = 0; j < std::min(kAhead, stale.size()); j++) keysOf_.prefetch(*stale[j]->ref);
  for (size_t at = 0; at < stale.size(); at++) {
    if (at + kAhead < stale.size()) {
      keysOf_.prefetch(*stale[at + kAhead]->ref);
      linked_.prefetch(*stale[at + kAhead]->ref);
    }
    // Half way there the slot has come: then the keys it holds.
    if (at + kAhead / 2 < stale.size()) {
      if (const std::vector<idKey>* k = keysOf_.find(*stale[at + kAhead / 2]->ref)) __builtin_prefetch(k->data());
    }
    rekey(*stale[at]->ref, stale[at]->is, stale[at]->changed);
    rehold(*stale[at]->ref, stale[at]->is);
  }
  const bool anyLinked = !linked_.empty();
  for (size_t i = 0; i < work_.size(); i++) {
    const pending& w = work_[i];
    if (anyLinked && i + kAhead < work_.size() && !work_[i + kAhead].stale) linked_.prefetch(*work_[i + kAhead].ref);
    // Links are symmetric and were whole after the last commit: a ref whose
    // keys stayed and that had no link can gain one only from a peer whose
    // keys changed, and that peer's turn links both ends.
    if (!w.changed && !linkedTo(*w.ref)) continue;
    const EntityRef& ref = *w.ref;
    const Entity* e = w.is;
    std::unordered_set<EntityRef> want = e ? peers(keysOf_.find(ref), e->Source) : std::unordered_set<EntityRef>{};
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
