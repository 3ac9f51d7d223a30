#include "sdk/model/snapshot.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "sdk/model/txn.h"

namespace vantrel::model {

namespace {

bool isSameAs(const EdgePtr& e) { return e->Rel == kSameAs; }

bool keyLess(const EdgeKey& a, const EdgeKey& b) { return compareEdgeKey(a, b) < 0; }

template <class K>
void setIndexIn(pmap<K, RefSet>& index, edit e, const K& key, const EntityRef& ref, bool add) {
  const RefSet* found = index.get(key);
  RefSet inner = found ? *found : RefSet(hashRef);
  inner = add ? inner.set(e, ref, Empty{}) : inner.del(e, ref);
  index = inner.len() > 0 ? index.set(e, key, std::move(inner)) : index.del(e, key);
}

// Lets go of a list of refs, asking for their counts a few ahead: each
// count's decrement is a locked write that otherwise waits for its line
// alone, and a commit's refs are seldom in the cache by the time its
// snapshot goes.
void dropRefs(std::vector<EntityRef>& refs) {
  constexpr size_t kAhead = 16;
  const size_t n = refs.size();
  for (size_t i = 0; i < n && i < kAhead; i++) refs[i].prefetch();
  for (size_t i = 0; i < n; i++) {
    if (i + kAhead < n) refs[i + kAhead].prefetch();
    EntityRef gone = std::move(refs[i]);
  }
  refs.clear();
}

// A dead snapshot's diff, let go of on the lineage's thread.
struct spentDiff {
  Diff d;
  ~spentDiff() {
    dropRefs(d.Added);
    dropRefs(d.Changed);
    dropRefs(d.Removed);
  }
};

}  // namespace

// One line of snapshots, from a First to the newest commit on it: which
// versions are held, what each commit retired, and the newest maps. Commit
// v's retired list can be freed once no snapshot older than v is held (only
// those reach what v replaced); the lineage's own thread frees it, and a
// release or a commit that finds kBacklog freeable lists queued frees one
// itself, so what waits is bounded by the oldest held snapshot plus a few
// commits. When the last snapshot goes, what is left goes with it: every
// list and the newest maps.
class generations {
 public:
  static constexpr size_t kBacklog = 4;
  // Blocks and values in a list freed as a batch thread: a commit of a few
  // hundred records.
  static constexpr size_t kLargeList = 2048;

  ~generations() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    work_.notify_one();
    if (th_.joinable()) th_.join();
    ready_.clear();
    waiting_.clear();
    spare_.clear();
    pmap<EntityRef, EntityPtr>::freeAll(newest_.entities_);
    pmap<EdgeKey, EdgePtr>::freeAll(newest_.edges_);
    pmap<EntityRef, AdjPtr>::freeAll(newest_.adj_);
    pmap<Kind, RefSet>::freeAll(newest_.byKind_);
    pmap<ModuleID, RefSet>::freeAll(newest_.bySource_);
    RefSet::freeAll(newest_.grouped_);
  }

  // An empty list with the room of one freed before, if there is one.
  trie::retired spare() {
    std::lock_guard g(mu_);
    if (spare_.empty()) return {};
    trie::retired r = std::move(spare_.back());
    spare_.pop_back();
    return r;
  }

  // One more snapshot of version v exists.
  void hold(uint64_t v) {
    std::lock_guard g(mu_);
    held_[v]++;
  }

  // A snapshot of version v is gone. Its diff's refs, when it has some,
  // go with a list still to be freed, if there is one, and are let go of
  // with it: a commit's refs are seldom in the cache when its snapshot goes,
  // and each is a locked write, which the thread that dropped the snapshot
  // (often a committer) does not wait for.
  void release(uint64_t v, Diff* diff = nullptr) {
    std::unique_lock l(mu_);
    auto it = held_.find(v);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
    uint64_t oldest = held_.empty() ? UINT64_MAX : held_.begin()->first;
    bool more = false;
    while (!waiting_.empty() && waiting_.front().first <= oldest) {
      ready_.push_back(std::move(waiting_.front().second));
      waiting_.pop_front();
      more = true;
    }
    if (diff && !stop_ && (!diff->Added.empty() || !diff->Changed.empty() || !diff->Removed.empty())) {
      trie::retired* with = !ready_.empty() ? &ready_.back() : !waiting_.empty() ? &waiting_.back().second : nullptr;
      if (with) {
        auto spent = std::make_unique<spentDiff>();
        spent->d.Added = std::move(diff->Added);
        spent->d.Changed = std::move(diff->Changed);
        spent->d.Removed = std::move(diff->Removed);
        with->own(spent);
        new (&spent) std::unique_ptr<spentDiff>();
      }
    }
    if (!more || stop_) return;
    if (!th_.joinable()) th_ = std::thread([this] { run(); });
    if (ready_.size() >= kBacklog) {
      // The thread is behind (as a batch thread it never preempts, so on a
      // core it shares with the committer it runs only when the
      // committer's slice ends): the newest list, whose records were just
      // replaced and are still in the cache, is freed here, and its room
      // serves the next commit.
      trie::retired list = std::move(ready_.back());
      ready_.pop_back();
      work_.notify_one();
      freeHere(l, std::move(list));
      return;
    }
    l.unlock();
    work_.notify_one();
  }

  // Records the commit of next on base: what it retired, and next as the
  // newest snapshot, held once. A second commit on one base would free
  // what the first one still reaches, so it stops the process.
  void committed(const Snapshot& base, const Snapshot& next, trie::retired&& r) {
    std::unique_lock l(mu_);
    if (base.version_ != head_) {
      std::fputs("vantrel: a snapshot that is not the newest of its line was committed on\n", stderr);
      std::abort();
    }
    head_ = next.version_;
    held_[next.version_]++;
    newest_.entities_ = next.entities_;
    newest_.edges_ = next.edges_;
    newest_.adj_ = next.adj_;
    newest_.byKind_ = next.byKind_;
    newest_.bySource_ = next.bySource_;
    newest_.grouped_ = next.grouped_;
    if (!r.empty()) waiting_.emplace_back(next.version_, std::move(r));
    // A full backlog is freed here, a list at a time, rather than waited
    // for: a batch thread never preempts a commit, so on a core it shares
    // with one a wait would cost two switches and its whole slice.
    while (ready_.size() >= kBacklog) {
      trie::retired list = std::move(ready_.front());
      ready_.pop_front();
      freeHere(l, std::move(list));
    }
  }

 private:
  // Frees list on this thread, outside the lock, and keeps its room for a
  // later commit.
  void freeHere(std::unique_lock<std::mutex>& l, trie::retired list) {
    l.unlock();
    list.free();
    l.lock();
    if (spare_.size() < 2) spare_.push_back(std::move(list));
  }

  void run() {
    bool batch = false;
    std::unique_lock l(mu_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || !ready_.empty(); });
      if (ready_.empty()) return;
      trie::retired r = std::move(ready_.front());
      ready_.pop_front();
      // After a large list the thread runs as a batch thread, which never
      // preempts the commit whose release wakes it: on a core it shares
      // with the committer, freeing the next large list inside that commit
      // would add a third to it. A small one is freed at once, while what
      // it holds is still in the cache.
      if (bool large = r.blocks() + r.values() >= kLargeList; large != batch) {
        sched_param none{};
        batch = pthread_setschedparam(pthread_self(), large ? SCHED_BATCH : SCHED_OTHER, &none) == 0 ? large : batch;
      }
      freeHere(l, std::move(r));
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::map<uint64_t, int> held_;                               // version: snapshots of it
  std::deque<std::pair<uint64_t, trie::retired>> waiting_;  // by commit version
  std::deque<trie::retired> ready_;
  std::vector<trie::retired> spare_;  // freed lists, kept for their room
  bool stop_ = false;
  std::thread th_;
  uint64_t head_ = 0;
  Snapshot newest_;  // only its maps are used
};

std::shared_ptr<const Snapshot> Snapshot::First() {
  auto s = std::make_shared<Snapshot>();
  s->shape_ = ShapeToken::fresh(0);
  s->graph_ = ShapeToken::fresh(0);
  s->gen_ = std::make_shared<generations>();
  s->gen_->hold(0);
  return s;
}

Snapshot::Snapshot(const Snapshot& o)
    : version_(o.version_),
      diff_(o.diff_),
      entities_(o.entities_),
      edges_(o.edges_),
      adj_(o.adj_),
      byKind_(o.byKind_),
      bySource_(o.bySource_),
      grouped_(o.grouped_),
      events_(o.events_),
      shape_(o.shape_),
      graph_(o.graph_),
      gen_(o.gen_) {
  if (gen_) gen_->hold(version_);
}

Snapshot::~Snapshot() {
  if (gen_) gen_->release(version_, &diff_);
  // What the lineage did not take.
  dropRefs(diff_.Added);
  dropRefs(diff_.Changed);
  dropRefs(diff_.Removed);
}

std::vector<EntityRef> Snapshot::SameAs(const EntityRef& ref) const {
  std::vector<EntityRef> list{ref};
  auto add = [&](const EntityRef& r) {
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
  };
  for (size_t i = 0; i < list.size(); i++) {
    const AdjPtr* a = adj_.get(list[i]);
    if (!a) continue;
    // Copy what is needed first: list may grow while it is walked.
    const adjacency& rec = **a;
    for (const EdgePtr& e : rec.out) {
      if (isSameAs(e)) add(e->To);
    }
    for (const EdgePtr& e : rec.in) {
      if (isSameAs(e)) add(e->From);
    }
  }
  sortRefs(list);
  return list;
}

namespace {

// The keys of mine that differ in other, or all of them without other.
template <class K, class V>
void appendChanged(std::vector<K>& out, const pmap<K, V>& mine, const pmap<K, V>* other) {
  if (other) return pmap<K, V>::appendChanged(out, *other, mine);
  mine.all([&](const K& k, const V&) {
    out.push_back(k);
    return true;
  });
}

}  // namespace

void Snapshot::AppendChanged(std::vector<EntityRef>& out, const Snapshot* other) const {
  appendChanged(out, entities_, other ? &other->entities_ : nullptr);
}

void Snapshot::AppendChangedEdges(std::vector<EdgeKey>& out, const Snapshot* other) const {
  appendChanged(out, edges_, other ? &other->edges_ : nullptr);
}

namespace {

generations& lineOf(const std::shared_ptr<generations>& gen) {
  if (!gen) {
    std::fputs("vantrel: a transaction's base must come from Snapshot::First or a commit\n", stderr);
    std::abort();
  }
  return *gen;
}

}  // namespace

txn::txn(SnapshotPtr base, eventLog* log)
    : base_(std::move(base)),
      log_(log),
      retired_(lineOf(base_->gen_).spare()),
      edit_(edit::fresh(&retired_)) {
  next_.version_ = base_->version_;
  next_.entities_ = base_->entities_;
  next_.edges_ = base_->edges_;
  next_.adj_ = base_->adj_;
  next_.byKind_ = base_->byKind_;
  next_.bySource_ = base_->bySource_;
  next_.grouped_ = base_->grouped_;
  next_.events_ = base_->events_;
  next_.shape_ = base_->shape_;
  next_.graph_ = base_->graph_;
}

void txn::warm(std::span<const Entity> upserts, met* out) const {
  next_.entities_.warm(
      upserts.size(), [&](size_t i) -> const EntityRef& { return upserts[i].Ref; },
      [&](size_t i, const pmap<EntityRef, EntityPtr>::L* leaf) {
        // The leaf asked for its record's lines that a changed record reads
        // (EntityPtr::prefetch); the rest only when it is compared in full.
        out[i] = met{leaf ? leaf->val.get() : nullptr, true};
      });
}

void txn::modifyEntity(const EntityRef& ref) {
  const EntityPtr* cur = next_.entities_.get(ref);
  touchEntity(ref, cur ? cur->get() : nullptr);
}

void txn::modifyEdge(const EdgeKey& key) { touchEdge(key, next_.edges_.get(key) != nullptr); }

entityTouchList::~entityTouchList() {
  for (size_t i = 0; i < n_; i++) item(i).~value_type();
}

void entityTouchList::reserve(size_t n) {
  size_t want = 64;
  while (want * 3 < n * 4 + 4) want *= 2;
  if (want > slots_.size()) grow(want);
  texts_.reserve(n);
  heads_.reserve(n);
  blocks_.reserve((n + kBlock - 1) / kBlock);
}

std::pair<entityTouchList::value_type*, bool> entityTouchList::try_emplace(const EntityRef& ref) {
  if ((n_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 64 : slots_.size() * 2);
  size_t mask = slots_.size() - 1;
  uint64_t h = ref.hash();
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (s.at == 0) {
      if ((n_ & (kBlock - 1)) == 0 && (n_ >> kBlockBits) == blocks_.size()) {
        blocks_.push_back(std::make_unique_for_overwrite<block>());
      }
      value_type* entry = reinterpret_cast<value_type*>(blocks_[n_ >> kBlockBits]->raw) + (n_ & (kBlock - 1));
      new (entry) value_type(std::piecewise_construct, std::forward_as_tuple(ref), std::forward_as_tuple());
      n_++;
      std::string_view text = entry->first.view();
      texts_.push_back(text);
      std::array<char, kHeadBytes>& head = heads_.emplace_back();
      std::copy_n(text.data(), std::min(text.size(), kHeadBytes), head.data());
      s = slot{h, static_cast<uint32_t>(n_)};
      return {entry, true};
    }
    if (s.h == h && item(s.at - 1).first == ref) return {&item(s.at - 1), false};
  }
}

bool entityTouchList::contains(const EntityRef& ref) const {
  if (slots_.empty()) return false;
  size_t mask = slots_.size() - 1;
  uint64_t h = ref.hash();
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.at == 0) return false;
    if (s.h == h && item(s.at - 1).first == ref) return true;
  }
}

void entityTouchList::grow(size_t slots) {
  std::vector<slot> old = std::move(slots_);
  slots_.assign(slots, slot{});
  size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (s.at == 0) continue;
    size_t i = s.h & mask;
    while (slots_[i].at != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

entityTouch& txn::touchEntity(const EntityRef& ref, const Entity* cur) {
  auto [it, fresh] = entityTouches_.try_emplace(ref);
  entityTouch& tc = it->second;
  Place at = cur ? cur->Place : Place{};
  if (fresh) {
    tc.before = cur != nullptr;
    tc.was = cur;
    tc.wasPlace = at;
  }
  tc.modified = true;
  tc.now = cur != nullptr;
  tc.is = cur;
  tc.isPlace = at;
  return tc;
}

touch& txn::touchEdge(const EdgeKey& key, bool inNext) {
  auto [it, fresh] = edgeTouches_.try_emplace(key);
  if (fresh) it->second.before = inNext;
  it->second.modified = true;
  it->second.now = inNext;
  return it->second;
}

void txn::setIndex(bool byKind, const std::string& key, const EntityRef& ref, bool add) {
  if (byKind) {
    setIndexIn(next_.byKind_, edit_, Kind(key), ref, add);
  } else {
    setIndexIn(next_.bySource_, edit_, ModuleID(key), ref, add);
  }
}

EntityPtr EntityPtr::make(Entity&& e) {
  uint32_t digest = attrDigest(e.Attrs);
  return make(std::move(e), digest);
}

EntityPtr EntityPtr::make(Entity&& e, uint32_t digest) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(block, e) == kRecordAt);
#pragma GCC diagnostic pop
  trie::keptAlloc<block> from;
  block* b = from.allocate(1);
  try {
    new (b) block{{1}, digest, std::move(e)};
    b->e.Attrs.seal();  // a stored record's attributes no longer change: copies share them
  } catch (...) {
    from.deallocate(b, 1);
    throw;
  }
  return EntityPtr(b);
}

void EntityPtr::prefetchFreed(int step) const {
  if (!b_) return;
  if (step == 0) {
    prefetchRecord(&b_->e);
    return;
  }
  if (b_->refs.load(std::memory_order_relaxed) != 1) return;
  if (step == 2) return;  // the attribute block has no links to follow
  const Entity& r = b_->e;
  r.Ref.prefetch();
  if (!r.Tags.empty()) __builtin_prefetch(r.Tags.data());
  r.Attrs.prefetch();
}

void EntityPtr::destroy(block* b) noexcept {
  b->~block();
  trie::keptAlloc<block>{}.deallocate(b, 1);
}

void txn::putEntity(EntityPtr rec) {
  const EntityPtr* old = next_.entities_.get(rec->Ref);
  putEntity(std::move(rec), old ? old->get() : nullptr);
}

void txn::putEntity(EntityPtr rec, const Entity* old) {
  bool isNew = old == nullptr;
  entityTouch& tc = touchEntity(rec->Ref, old);
  tc.now = true;
  tc.is = rec.get();
  tc.isPlace = rec->Place;
  if (isNew) {
    setIndex(true, rec->Kind.str(), rec->Ref, true);
    setIndex(false, rec->Source.str(), rec->Ref, true);
  }
  const EntityRef& ref = rec->Ref;  // the record's block stays where it is, inside the map
  if (isNew) {
    next_.entities_ = next_.entities_.set(edit_, ref, std::move(rec));
  } else {
    next_.entities_ = next_.entities_.replace(edit_, ref, std::move(rec));
  }
}

bool txn::upsertEntity(Entity e) {
  const EntityPtr* old = next_.entities_.get(e.Ref);
  return upsertEntity(std::move(e), old ? old->get() : nullptr);
}

bool txn::upsertEntity(Entity&& e, const Entity* old, bool sameKindAndSource) {
  uint32_t digest = attrDigest(e.Attrs);
  return upsertEntity(std::move(e), old, sameKindAndSource, digest);
}

bool txn::upsertEntity(Entity&& e, const Entity* old, bool sameKindAndSource, uint32_t digest) {
  // Records whose attribute digests differ are different: only equal
  // digests are compared in full.
  if (old && EntityPtr::digestOf(old) == digest &&
      (sameKindAndSource ? entityEqualOfKindAndSource(*old, e) : entityEqual(*old, e))) {
    return false;
  }
  // The record takes a block of one the lineage freed, when there is one.
  EntityPtr rec;
  {
    trie::retired::use from(&retired_);
    rec = EntityPtr::make(std::move(e), digest);
  }
  putEntity(std::move(rec), old);
  return true;
}

void txn::removeEntity(const EntityRef& ref) {
  const EntityPtr* found = next_.entities_.get(ref);
  if (!found) return;
  EntityPtr old = *found;
  entityTouch& tc = touchEntity(ref, old.get());
  tc.now = false;
  tc.is = nullptr;
  tc.isPlace = Place{};
  if (const AdjPtr* a = next_.adj_.get(ref)) {
    std::vector<EdgeKey> keys;
    keys.reserve((*a)->out.size() + (*a)->in.size());
    for (const EdgePtr& e : (*a)->out) keys.push_back(e->Key());
    for (const EdgePtr& e : (*a)->in) keys.push_back(e->Key());
    for (const EdgeKey& k : keys) removeEdge(k);
    next_.adj_ = next_.adj_.del(edit_, ref);
  }
  next_.entities_ = next_.entities_.del(edit_, ref);
  setIndex(true, old->Kind.str(), ref, false);
  setIndex(false, old->Source.str(), ref, false);
}

adjacency& txn::adjacencyOf(const EntityRef& ref) {
  const AdjPtr* found = next_.adj_.get(ref);
  if (found && (*found)->owner == edit_.id) return **found;
  auto rec = std::make_shared<adjacency>();
  rec->owner = edit_.id;
  if (found) {
    rec->out = (*found)->out;
    rec->in = (*found)->in;
  }
  adjacency& out = *rec;
  next_.adj_ = next_.adj_.set(edit_, ref, std::move(rec));
  return out;
}

void txn::addEdge(EdgePtr rec) {
  EdgeKey key = rec->Key();
  touchEdge(key, next_.edges_.get(key) != nullptr).now = true;
  adjacencyOf(rec->From).out.push_back(rec);
  adjacencyOf(rec->To).in.push_back(rec);
  for (const EntityRef* r : {&rec->From, &rec->To}) {
    if (dirty_.insert(*r).second) dirtyOrder_.push_back(*r);
  }
  next_.edges_ = next_.edges_.set(edit_, std::move(key), std::move(rec));
}

bool txn::upsertEdge(Edge e) {
  e.Attrs.seal();  // a stored edge's attributes no longer change: copies share them
  if (!next_.entities_.get(e.From) || !next_.entities_.get(e.To)) return false;
  const EdgePtr* old = next_.edges_.get(e.Key());
  if (!old) {
    addEdge(std::make_shared<const Edge>(std::move(e)));
    return true;
  }
  if (edgeEqual(**old, e)) return true;
  EdgeKey key = e.Key();
  touchEdge(key, true).now = true;
  for (const EntityRef* r : {&e.From, &e.To}) {
    if (dirty_.insert(*r).second) dirtyOrder_.push_back(*r);
  }
  next_.edges_ = next_.edges_.set(edit_, std::move(key), std::make_shared<const Edge>(std::move(e)));
  return true;
}

void txn::removeEdge(const EdgeKey& key) {
  const EdgePtr* found = next_.edges_.get(key);
  if (!found) return;
  touchEdge(key, true).now = false;
  for (const EntityRef* r : {&key.From, &key.To}) {
    if (dirty_.insert(*r).second) dirtyOrder_.push_back(*r);
  }
  next_.edges_ = next_.edges_.del(edit_, key);
}

void txn::appendEvent(Event ev) {
  ev.Fields.seal();
  log_->append(std::move(ev));
  next_.diff_.Events++;
}

void txn::markGrouped(const EntityRef& ref, bool flag) {
  bool in = next_.grouped_.get(ref) != nullptr;
  if (in == flag) return;
  next_.grouped_ = flag ? next_.grouped_.set(edit_, ref, Empty{}) : next_.grouped_.del(edit_, ref);
}

void txn::liveEdges(std::vector<EdgePtr>& list) {
  std::unordered_set<EdgeKey> seen;
  size_t w = 0;
  for (size_t i = 0; i < list.size(); i++) {
    EdgeKey key = list[i]->Key();
    const EdgePtr* cur = next_.edges_.get(key);
    if (!cur) continue;
    if (edgeTouches_.count(key) && !seen.insert(key).second) continue;
    list[w++] = *cur;
  }
  for (size_t i = w; i < list.size(); i++) list[i].reset();
  list.resize(w);
}

void txn::compactAdjacency() {
  for (const EntityRef& ref : dirtyOrder_) {
    if (next_.entities_.get(ref)) {
      adjacency& a = adjacencyOf(ref);
      liveEdges(a.out);
      liveEdges(a.in);
      bool grouped = std::any_of(a.out.begin(), a.out.end(), isSameAs) ||
                     std::any_of(a.in.begin(), a.in.end(), isSameAs);
      if (a.out.empty() && a.in.empty()) next_.adj_ = next_.adj_.del(edit_, ref);
      markGrouped(ref, grouped);
    } else {
      next_.adj_ = next_.adj_.del(edit_, ref);
      markGrouped(ref, false);
    }
  }
}

SnapshotPtr txn::commit(const std::function<void()>& placed) {
  compactAdjacency();
  if (placed) placed();
  next_.version_ = base_->version_ + 1;
  if (log_) next_.events_ = log_->view();
  model::Diff& d = next_.diff_;
  // The lists are sorted on the texts the touches kept, and the refs move
  // out of the touches, spent from here on: the refs' own shared parts are
  // not read again.
  std::vector<EntityRef>* lists[3] = {&d.Added, &d.Removed, &d.Changed};
  std::vector<std::string_view> texts[3], heads[3];
  std::vector<uint32_t> at[3];
  auto listOf = [](const entityTouch& t) {
    return !t.before && t.now ? 0 : t.before && !t.now ? 1 : t.before && t.now && t.modified ? 2 : -1;
  };
  // Counted first, so that each list is made once at its size.
  size_t count[3] = {};
  for (size_t i = 0; i < entityTouches_.size(); i++) {
    if (int list = listOf(entityTouches_.at(i).second); list >= 0) count[list]++;
  }
  for (int list = 0; list < 3; list++) {
    texts[list].reserve(count[list]);
    heads[list].reserve(count[list]);
    at[list].reserve(count[list]);
  }
  for (size_t i = 0; i < entityTouches_.size(); i++) {
    int list = listOf(entityTouches_.at(i).second);
    if (list < 0) continue;
    texts[list].push_back(entityTouches_.textAt(i));
    heads[list].push_back(entityTouches_.headAt(i));
    at[list].push_back(static_cast<uint32_t>(i));
  }
  for (int list = 0; list < 3; list++) {
    std::vector<EntityRef>& out = *lists[list];
    out.reserve(out.size() + at[list].size());
    for (uint32_t j : byteOrder(texts[list], heads[list])) {
      out.push_back(std::move(entityTouches_.at(at[list][j]).first));
    }
  }
  for (const auto& [key, t] : edgeTouches_) {
    bool now = t.now;
    if (!t.before && now) {
      d.EdgesAdded.push_back(key);
    } else if (t.before && !now) {
      d.EdgesRemoved.push_back(key);
    } else if (t.before && now && t.modified) {
      d.EdgesChanged.push_back(key);
    }
  }
  std::sort(d.EdgesAdded.begin(), d.EdgesAdded.end(), keyLess);
  std::sort(d.EdgesChanged.begin(), d.EdgesChanged.end(), keyLess);
  std::sort(d.EdgesRemoved.begin(), d.EdgesRemoved.end(), keyLess);
  bool graph = !d.Added.empty() || !d.Removed.empty() || !d.EdgesAdded.empty() || !d.EdgesRemoved.empty();
  if (graph || !d.Changed.empty() || !d.EdgesChanged.empty()) next_.shape_ = ShapeToken::fresh(next_.version_);
  if (graph) next_.graph_ = ShapeToken::fresh(next_.version_);
  auto out = std::make_shared<Snapshot>(std::move(next_));
  base_->gen_->committed(*base_, *out, std::move(retired_));
  out->gen_ = base_->gen_;
  edit_ = edit{};
  committed_ = true;
  return out;
}

// Given up without a commit (only an exception does that): the retired
// blocks are the base's, so they are forgotten, and what the transaction
// made is left to the process.
txn::~txn() {
  if (!committed_) retired_.forget();
}

}  // namespace vantrel::model
