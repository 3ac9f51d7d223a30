#include "sdk/model/store.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <unordered_set>

#include "base/format.h"
#include "sdk/model/gazetteer.h"
#include "sdk/model/identity.h"
#include "sdk/model/txn.h"

namespace vantrel::model {

Store::Store(StoreOptions opts)
    : cur_(Snapshot::First()),
      events_(opts.EventCap),
      pendingCap_(opts.PendingPerSource ? opts.PendingPerSource : kDefaultPendingPerSource),
      places_(std::move(opts.Places)) {
  if (!opts.Identity.empty()) identity_ = std::make_unique<identity>(std::move(opts.Identity));
}

Store::~Store() = default;

const std::vector<IdentityRule>& Store::IdentityRules() const {
  static const std::vector<IdentityRule> none;
  return identity_ ? identity_->rules() : none;
}

std::shared_ptr<Store> NewStore(StoreOptions opts) { return std::make_shared<Store>(std::move(opts)); }

namespace {

// Asks the cache for what comparing an upsert with the stored record r
// reads outside r: its tag list and its attribute block, whose address is
// in r. EntityPtr::prefetchFreed asks for the same of a record it frees;
// this copy stays here: taken from a shared header, Apply's code came out
// slower (1.2 to 1.45 times the time of a 10,000-change commit).
[[gnu::always_inline]] inline void warmCompared(const Entity& r) {
  if (!r.Tags.empty()) __builtin_prefetch(r.Tags.data());
  r.Attrs.prefetch();
}

// The same for an incoming upsert, whose attribute block the digest reads
// a few upserts later: the block's first four lines (five attributes) are
// asked for without reading its size, which would wait for the block there
// and then (a third of the time spent in this loop's own code in a world
// of a million).
[[gnu::always_inline]] inline void warmIncoming(const Entity& e) {
  if (!e.Tags.empty()) __builtin_prefetch(e.Tags.data());
  e.Attrs.prefetchHead(4);
}

}  // namespace

std::pair<SnapshotPtr, base::Error> Store::Apply(const ChangeSet& cs) {
  ChangeSet copy = cs;
  return Apply(std::move(copy));
}

std::pair<SnapshotPtr, base::Error> Store::Apply(ChangeSet&& cs) {
  std::lock_guard g(mu_);
  txn t(cur_.Load(), &events_);
  t.reserveTouches(cs.Removes.size() + cs.Upserts.size());
  for (const EntityRef& ref : cs.Removes) removeEntity(t, ref);
  for (const EdgeKey& key : cs.RemoveEdges) removeEdge(t, key);
  std::vector<base::Error> errs;
  // The trie paths and records of the upserts are asked for a group at a
  // time, well ahead; the incoming entities' tag lists and attribute
  // blocks kFar upserts ahead, without waiting for them. Two ahead, the
  // incoming attributes' digest is taken; only a stored record with the
  // same digest is compared in full, so only its nodes are asked for.
  constexpr size_t kWarm = 32, kFar = 8, kRef = 12, kText = 10, kDigest = 2;
  const size_t n = cs.Upserts.size();
  size_t warmed = 0;
  // What the warm pass met of each upsert's stored record; the stored
  // records looked up ahead, and whether each was.
  std::vector<txn::met> met(n);
  const Entity* ahead[kFar] = {};
  bool looked[kFar] = {};
  // The hashes of the last kFar upserts' refs: only those can have touched
  // a ref since its look-up ahead.
  uint64_t recent[kFar] = {};
  // The digests of the upserts up to kDigest ahead, by position, and
  // whether its stored record has the same digest (so is compared in full).
  uint32_t digests[kFar] = {};
  bool alike[kFar] = {};
  size_t digested = 0;
  for (size_t i = 0; i < n; i++) {
    // This upsert's own look-up ahead, taken before its slot is reused.
    const Entity* stored = ahead[i % kFar];
    const uint64_t h = cs.Upserts[i].Ref.hash();
    bool known = i >= kFar && looked[i % kFar];
    if (known && std::find(std::begin(recent), std::end(recent), h) != std::end(recent)) {
      known = !t.touched(cs.Upserts[i].Ref);
    }
    recent[i % kFar] = h;
    if (warmed < std::min(n, i + kWarm / 2 + 1)) {
      size_t m = std::min(kWarm, n - warmed);
      t.warm(std::span<const Entity>(cs.Upserts.data() + warmed, m), met.data() + warmed);
      warmed += m;
    }
    // The stored ref, which the look-up below compares, in two steps: its
    // count and hash from the record the warm pass asked for, then its text.
    if (i + kRef < n) {
      if (const Entity* r = met[i + kRef].rec) r->Ref.prefetch();
    }
    if (i + kText < n) {
      if (const Entity* r = met[i + kText].rec) __builtin_prefetch(r->Ref.str().data());
    }
    if (i + kFar < n) {
      // A record of the base: it lives while the base is held, whatever
      // the upserts before it free.
      size_t k = (i + kFar) % kFar;
      const EntityRef& ref = cs.Upserts[i + kFar].Ref;
      looked[k] = !t.touched(ref);
      ahead[k] = nullptr;
      if (looked[k]) {
        if (const txn::met& m = met[i + kFar]; m.known) {
          if (m.rec && m.rec->Ref == ref) ahead[k] = m.rec;
        } else if (const EntityPtr* p = t.find(ref)) {
          ahead[k] = p->get();
        }
      }
      // Linking compares the stored record's name and the fields its rules
      // read: with rules, all of its lines are asked for.
      if (identity_ && ahead[k]) EntityPtr::prefetchRecord(ahead[k]);
      warmIncoming(cs.Upserts[i + kFar]);
    }
    for (; digested < std::min(n, i + kDigest + 1); digested++) {
      uint32_t d = attrDigest(cs.Upserts[digested].Attrs);
      size_t k = digested % kFar;
      digests[k] = d;
      // A look-up ahead is there from kFar on (see known above). The warm
      // pass asked only for the fields a changed record reads of it.
      alike[k] = false;
      if (digested >= kFar && digested > i) {
        if (const Entity* r = ahead[k]; r && EntityPtr::digestOf(r) == d) {
          EntityPtr::prefetchRecord(r);
          alike[k] = true;
        }
      }
    }
    if (i + 1 < n && alike[(i + 1) % kFar]) warmCompared(*ahead[(i + 1) % kFar]);
    if (base::Error err = upsertEntity(t, std::move(cs.Upserts[i]), known ? &stored : nullptr, digests[i % kFar])) {
      errs.push_back(std::move(err));
    }
  }
  for (Edge& e : cs.Edges) {
    if (base::Error err = upsertEdge(t, std::move(e))) errs.push_back(std::move(err));
  }
  link(t);
  for (Event& ev : cs.Events) {
    if (base::Error err = appendEvent(t, std::move(ev))) errs.push_back(std::move(err));
  }
  SnapshotPtr snap = publish(t, t.commit([&] { resolvePlaces(t); }));
  return {std::move(snap), base::Join(errs)};
}

std::shared_ptr<const Gazetteer> Store::Places() const {
  std::lock_guard g(mu_);
  return places_;
}

SnapshotPtr Store::SetPlaces(std::shared_ptr<const Gazetteer> places) {
  std::lock_guard g(mu_);
  places_ = std::move(places);
  txn t(cur_.Load(), &events_);
  t.base().Entities([&](const Entity& e) { placeAgain(t, t.base().EntityRecord(e.Ref)); });
  return publish(t, t.commit([&] { resolvePlaces(t); }));
}

// Makes snap current. Letting go of the replaced snapshot frees nothing
// here: its lineage's thread frees what the commit replaced once no older
// snapshot is held.
SnapshotPtr Store::publish(txn& t, SnapshotPtr snap) {
  SnapshotPtr base = t.releaseBase();
  SnapshotPtr prev = cur_.Exchange(snap);
  base.reset();
  prev.reset();
  return snap;
}

// Identity linking: reconciles every touched entity against the identity
// index, adding and removing same_as edges through the transaction.
void Store::link(txn& t) {
  if (identity_) identity_->reconcile(t);
}

// Re-applies the current gazetteer to one record; module places stay, and
// a membership place stays until membership decides otherwise.
void Store::placeAgain(txn& t, const EntityPtr& rec) {
  if (rec->Place.Known && rec->Place.From == PlaceSource::Module) return;
  Place p = places_ ? places_->Lookup(*rec).first : Place{};
  if (samePlace(p, rec->Place)) return;
  if (!p.Known && rec->Place.From == PlaceSource::Membership) return;
  Entity copy = *rec;
  copy.Place = p;
  t.putEntity(EntityPtr::make(std::move(copy)));
}

// Runs inside commit, after adjacency is compacted: places by membership
// the touched entities, the members of those whose own place changed, and
// the members at touched member_of edges.
void Store::resolvePlaces(txn& t) {
  // Placing adds touches, so the walk goes over a list of the ones there
  // are now (map entries stay where they are as others are added).
  std::vector<const entityTouchList::value_type*> refs;
  refs.reserve(t.entityTouches().size());
  for (const auto& entry : t.entityTouches()) refs.push_back(&entry);
  std::vector<EntityRef> members;
  for (const auto* entry : refs) {
    const EntityRef& ref = entry->first;
    // Placing by membership never changes an entity's own place, so the
    // record before it serves for the comparison below. The places come
    // from the touch: the records are seldom in the cache by now.
    const Entity* now = entry->second.is;
    Place at = entry->second.isPlace;
    Place own = ownPlaced(at);
    if (now) placeByMembership(t, ref, *now, at);
    if (samePlace(ownPlaced(entry->second.wasPlace), own)) continue;
    members.clear();
    t.next().In(ref, [&](const Edge& e) {
      if (e.Rel == "member_of") members.push_back(e.From);
    });
    for (const EntityRef& m : members) placeByMembership(t, m);
  }
  std::vector<EntityRef> ends;
  for (const auto& [key, _] : t.edgeTouches()) {
    if (key.Rel == "member_of") ends.push_back(key.From);
  }
  for (const EntityRef& m : ends) placeByMembership(t, m);
}

void Store::placeByMembership(txn& t, const EntityRef& ref) {
  if (const EntityPtr* rec = t.find(ref)) placeByMembership(t, **rec);
}

void Store::placeByMembership(txn& t, const Entity& rec) { placeByMembership(t, rec.Ref, rec, rec.Place); }

// rec is ref's record in next, at its place; it lives there until the
// putEntity that replaces it, its last use. rec is read only to be copied.
void Store::placeByMembership(txn& t, const EntityRef& ref, const Entity& rec, const Place& at) {
  if (ownPlaced(at).Known) return;
  Place p;
  t.next().Out(ref, [&](const Edge& e) {
    if (e.Rel != "member_of") return true;
    Place target = ownPlaced(t.next().Entity(e.To));
    if (!target.Known) return true;
    p = Place{target.Lat, target.Lon, true, PlaceSource::Membership};
    return false;
  });
  if (samePlace(p, at)) return;
  Entity copy = rec;
  copy.Place = p;
  t.putEntity(EntityPtr::make(std::move(copy)));
}

void Store::unlist(const EntityRef& ref, const EdgeKey& key) {
  auto it = danglingBy_.find(ref);
  if (it == danglingBy_.end()) return;
  auto& keys = it->second;
  auto k = std::find(keys.begin(), keys.end(), key);
  if (k != keys.end()) keys.erase(k);
  if (keys.empty()) danglingBy_.erase(it);
}

void Store::dropPending(const EdgeKey& key, const EntityRef* except) {
  auto d = dangling_.find(key);
  if (d == dangling_.end()) return;
  if (auto s = pendingBy_.find(d->second->Source); s != pendingBy_.end()) s->second.live--;
  dangling_.erase(d);
  if (!except || key.From != *except) unlist(key.From, key);
  if (!except || key.To != *except) unlist(key.To, key);
}

void Store::removeEntity(txn& t, const EntityRef& ref) {
  if (auto it = danglingBy_.find(ref); it != danglingBy_.end()) {
    std::vector<EdgeKey> keys = std::move(it->second);
    danglingBy_.erase(it);
    for (const EdgeKey& key : keys) dropPending(key, &ref);
  }
  t.removeEntity(ref);
}

void Store::removeEdge(txn& t, const EdgeKey& key) {
  if (t.next().Edge(key)) {
    t.removeEdge(key);
  } else if (dangling_.count(key)) {
    dropPending(key, nullptr);
  }
}

base::Error Store::upsertEntity(txn& t, Entity&& e, const Entity* const* stored, uint32_t digest) {
  const Entity* old;
  if (stored) {
    old = *stored;
  } else {
    const EntityPtr* oldp = t.find(e.Ref);
    old = oldp ? oldp->get() : nullptr;
  }
  // A stored record's ref was checked when it came and its kind and source
  // match it: a record with that ref and the same two needs only its place
  // checked. Anything else is checked in full.
  bool same = old && e.Kind == old->Kind && e.Source == old->Source;
  bool checked = same && !e.Place.Validate();
  if (!checked) {
    if (base::Error err = e.Validate()) return err;
  }
  e.Place = ownPlace(places_.get(), e);
  if (old && !e.Place.Known && old->Place.Known && old->Place.From == PlaceSource::Membership) {
    e.Place = old->Place;  // a place inherited through membership survives
  }
  if (old) {
    // The record takes the stored ref's text: one copy of it, and the maps
    // keyed by ref match it by pointer. The upsert's own copy goes with
    // what the commit replaced.
    t.dropLater(e.Ref);
    e.Ref = old->Ref;
    t.upsertEntity(std::move(e), old, same, digest);
    return {};
  }
  EntityRef ref = e.Ref;
  t.upsertEntity(std::move(e), nullptr, false, digest);
  promote(t, ref);
  return {};
}

base::Error Store::upsertEdge(txn& t, Edge&& e) {
  if (base::Error err = e.Validate()) return err;
  e.Attrs.seal();  // held while dangling, then stored: copies share the attributes
  EdgeKey key = e.Key();
  if (!t.next().Entity(e.From) || !t.next().Entity(e.To)) {
    ModuleID src = e.Source;
    auto d = dangling_.find(key);
    if (d == dangling_.end()) {
      dangling_.emplace(key, std::make_shared<const Edge>(std::move(e)));
      // Listed once under each end, however often it is sent again.
      danglingBy_[key.From].push_back(key);
      danglingBy_[key.To].push_back(key);
      holdPending(key, nullptr, src);
    } else {
      ModuleID was = d->second->Source;
      d->second = std::make_shared<const Edge>(std::move(e));
      if (was != src) holdPending(key, &was, src);
    }
    return {};
  }
  if (dangling_.count(key)) dropPending(key, nullptr);
  t.upsertEdge(std::move(e));
  return {};
}

void Store::promote(txn& t, const EntityRef& ref) {
  auto it = danglingBy_.find(ref);
  if (it == danglingBy_.end()) return;
  std::vector<EdgeKey> keys = std::move(it->second);
  danglingBy_.erase(it);
  size_t kept = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    auto d = dangling_.find(keys[i]);
    if (d == dangling_.end()) continue;
    const Edge& rec = *d->second;
    if (t.next().Entity(rec.From) && t.next().Entity(rec.To)) {
      EdgePtr p = d->second;
      dropPending(keys[i], &ref);
      t.addEdge(std::move(p));
      continue;
    }
    if (kept != i) keys[kept] = std::move(keys[i]);
    kept++;
  }
  keys.resize(kept);
  if (!keys.empty()) danglingBy_[ref] = std::move(keys);
}

// Counts key (now pending as src's, before as was's when not null) and drops
// src's oldest pending edges beyond the bound.
void Store::holdPending(const EdgeKey& key, const ModuleID* was, const ModuleID& src) {
  if (was) {
    if (auto s = pendingBy_.find(*was); s != pendingBy_.end()) s->second.live--;
  }
  sourcePending& sp = pendingBy_[src];
  sp.order.push_back(key);
  sp.live++;
  auto current = [&](const EdgeKey& k) {
    auto d = dangling_.find(k);
    return d != dangling_.end() && d->second->Source == src;
  };
  while (sp.live > pendingCap_ && !sp.order.empty()) {
    EdgeKey oldest = std::move(sp.order.front());
    sp.order.pop_front();
    if (!current(oldest)) continue;
    dropPending(oldest, nullptr);
    sp.dropped++;
  }
  if (sp.order.size() > 2 * sp.live + 1024) {
    // Keep the latest entry of each live key, in order.
    std::unordered_map<EdgeKey, size_t> last;
    for (size_t i = 0; i < sp.order.size(); i++)
      if (current(sp.order[i])) last[sp.order[i]] = i;
    std::deque<EdgeKey> kept;
    for (size_t i = 0; i < sp.order.size(); i++) {
      auto l = last.find(sp.order[i]);
      if (l != last.end() && l->second == i) kept.push_back(std::move(sp.order[i]));
    }
    sp.order = std::move(kept);
  }
}

base::Error Store::appendEvent(txn& t, Event&& ev) {
  if (!ev.Entity.empty()) {
    if (base::Error err = ev.Entity.Validate()) return base::Errorf("event %q: %w", ev.ID, err);
  }
  t.appendEvent(std::move(ev));
  return {};
}

std::vector<EdgeKey> Store::PendingOf(const ModuleID& src) const {
  std::lock_guard g(mu_);
  std::vector<EdgeKey> out;
  auto s = pendingBy_.find(src);
  if (s == pendingBy_.end()) return out;
  const sourcePending& sp = s->second;
  out.reserve(sp.live);
  auto current = [&](const EdgeKey& k) {
    auto d = dangling_.find(k);
    return d != dangling_.end() && d->second->Source == src;
  };
  if (sp.order.size() == sp.live) {
    // Every live key stands in order at least once: no stale or repeated one.
    out.assign(sp.order.begin(), sp.order.end());
    return out;
  }
  std::unordered_set<EdgeKey> seen;
  for (const EdgeKey& k : sp.order)
    if (current(k) && seen.insert(k).second) out.push_back(k);
  return out;
}

uint64_t Store::PendingDropped(const ModuleID& src) const {
  std::lock_guard g(mu_);
  auto s = pendingBy_.find(src);
  return s == pendingBy_.end() ? 0 : s->second.dropped;
}

ModuleID Store::PendingSource(const EdgeKey& key) const {
  std::lock_guard g(mu_);
  auto it = dangling_.find(key);
  return it == dangling_.end() ? ModuleID() : it->second->Source;
}

size_t Store::PendingLen() const {
  std::lock_guard g(mu_);
  return dangling_.size();
}

size_t Store::PendingListed(const EntityRef& ref) const {
  std::lock_guard g(mu_);
  auto it = danglingBy_.find(ref);
  return it == danglingBy_.end() ? 0 : it->second.size();
}

}  // namespace vantrel::model
