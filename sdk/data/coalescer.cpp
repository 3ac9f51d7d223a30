/*
 * Checks change sets from many threads, queues them, and commits them to the store in batches. A
 * submission passes the ownership and kind checks in enqueue and then waits in in_. Flush drains
 * the queue into queued_, apply folds it through batch_ into one store commit, and landed
 * publishes the result and updates the freshness records. While applied_ is set, a background task
 * owns queued_ and batch_, so every path that needs them must first take up its result and join
 * the thread.
 */
#include "sdk/data/coalescer.h"

#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "sdk/model/ref.h"

namespace vantrel::data {

const base::Error ErrNotOwned = base::New("change to another module's data");
const base::Error ErrForeignKind = base::New("kind outside the module's namespace");

namespace {

// An edge key in the default form of a record: {from to rel}.
std::string keyText(const model::EdgeKey& k) { return base::Sprintf("{%s %s %s}", k.From, k.To, k.Rel); }

// Sets entry i of a kept list, reusing the room of the name there.
void keep(std::vector<model::ModuleID>& list, size_t i, const model::ModuleID& m) {
  // The index is at most the size, since markSeen counts up from 0, so push_back lands exactly at
  // i.
  if (i < list.size()) list[i] = m;
  else list.push_back(m);
}

}  // namespace

// An empty publish becomes a function that does nothing, so landed and SetPlaces can call it
// without a test.
Coalescer::Coalescer(std::shared_ptr<model::Store> store, int queue, Publish publish, base::Clock* now,
                     base::Duration staleAfter, int aside)
    : store_(std::move(store)),
      in_(queue > 0 ? static_cast<size_t>(queue) : kDefaultQueue),
      publish_(publish ? std::move(publish) : Publish([](const model::SnapshotPtr&) {})),
      now_(now ? now : &base::SystemClock()),
      fresh_(staleAfter),
      aside_(aside) {}

// The task works on members of this object and must end before they are destroyed. Its result is
// not taken up, so nothing is published for it.
Coalescer::~Coalescer() {
  if (bg_.joinable()) bg_.join();
}

std::unique_ptr<Coalescer> NewCoalescer(std::shared_ptr<model::Store> store, int queue, Coalescer::Publish publish,
                                        base::Clock* now, base::Duration staleAfter, int aside) {
  return std::make_unique<Coalescer>(std::move(store), queue, std::move(publish), now, staleAfter, aside);
}

void Coalescer::Confine(const model::ModuleID& src, std::string_view ns) {
  std::lock_guard g(kindsMu_);
  kinds_[src] = std::string(ns);
}

base::Error Coalescer::Submit(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) {
  return enqueue(ctx, src, std::move(cs), false, false);
}

base::Error Coalescer::SubmitSnapshot(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) {
  return enqueue(ctx, src, std::move(cs), true, false);
}

// An empty replacement takes away what the source had reported, and the remove flag makes the next
// landing treat the source as gone. The lock is released first because checkKinds takes the same
// mutex inside enqueue.
base::Error Coalescer::RemoveSource(const base::Context& ctx, const model::ModuleID& src) {
  {
    std::lock_guard g(kindsMu_);
    kinds_.erase(src);
  }
  return enqueue(ctx, src, model::ChangeSet{}, true, true);
}

CoalescerStats Coalescer::Stats() const {
  return CoalescerStats{
      .Submitted = submitted_.load(),
      .Rejected = rejected_.load(),
      .Waits = waits_.load(),
      .Abandoned = abandoned_.load(),
      .Commits = commits_.load(),
  };
}

base::Error Coalescer::enqueue(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet&& cs,
                               bool replace, bool remove) {
  // Both checks run, so one error can carry the findings of each. A single bad record refuses the
  // whole change set.
  if (base::Error err = base::JoinErrors(checkOwned(src, cs), checkKinds(src, cs))) {
    rejected_++;
    return err;
  }
  // Held by a named pointer, so that a failed try can still hand the same delta to the waiting
  // Send.
  auto d = std::make_shared<delta>(delta{src, std::move(cs), replace, remove});
  if (in_.TrySend(d)) {
    submitted_++;
    return {};
  }
  waits_++;
  if (base::Error err = in_.Send(ctx, std::move(d))) {
    abandoned_++;
    return err;
  }
  submitted_++;
  return {};
}

// Collects every violation instead of stopping at the first. Removes carry only a ref, so their
// owner is read from its instance part; upserts, edges and events are judged by their Source
// field.
base::Error Coalescer::checkOwned(const model::ModuleID& src, const model::ChangeSet& cs) const {
  std::vector<base::Error> errs;
  if (src == model::kIdentitySource) {
    errs.push_back(base::Errorf("%w: %s is the source of identity links", ErrNotOwned, src));
  }
  for (const model::EntityRef& ref : cs.Removes) {
    auto parts = model::ParseEntityRef(ref.view());
    if (!parts) {
      errs.push_back(parts.error());
    } else if (parts->Instance() != src.view()) {
      errs.push_back(base::Errorf("%w: %s removes %s", ErrNotOwned, src, ref));
    }
  }
  if (!cs.RemoveEdges.empty()) {
    // Only the module that reports an edge may remove it.
    model::SnapshotPtr cur = store_->Current();
    for (const model::EdgeKey& key : cs.RemoveEdges) {
      // An edge that the snapshot does not have passes here; foreignEdge looks again at commit
      // time and also sees edges that are still pending.
      const model::Edge* e = cur->Edge(key);
      if (e && e->Source != src) {
        errs.push_back(base::Errorf("%w: %s removes edge %s", ErrNotOwned, src, keyText(key)));
      }
    }
  }
  for (const model::Entity& e : cs.Upserts) {
    if (base::Error err = e.Validate()) errs.push_back(std::move(err));
    if (e.Source != src) errs.push_back(base::Errorf("%w: %s upserts %s", ErrNotOwned, src, e.Ref));
  }
  for (const model::Edge& e : cs.Edges) {
    if (base::Error err = e.Validate()) errs.push_back(std::move(err));
    if (e.Source != src) errs.push_back(base::Errorf("%w: %s writes edge %s", ErrNotOwned, src, keyText(e.Key())));
  }
  for (const model::Event& ev : cs.Events) {
    if (ev.Source != src) errs.push_back(base::Errorf("%w: %s emits event %q", ErrNotOwned, src, ev.ID));
  }
  return base::Join(errs);
}

// A source that was never confined may send any kind. One confined to "prom" may send core kinds
// and kinds of namespace "prom"; one confined to an empty namespace only core kinds. The first
// offending entity ends the check.
base::Error Coalescer::checkKinds(const model::ModuleID& src, const model::ChangeSet& cs) const {
  std::string ns;
  {
    std::lock_guard g(kindsMu_);
    auto it = kinds_.find(src);
    if (it == kinds_.end()) return {};
    // Copied, so the entities are walked without holding the lock.
    ns = it->second;
  }
  for (const model::Entity& e : cs.Upserts) {
    if (e.Kind.IsCore()) continue;
    if (!ns.empty() && e.Kind.Namespace() == ns) continue;
    return base::NewTyped(ForeignKindError{src, e.Kind},
                          base::Sprintf("%s: %s sends kind %s", ErrForeignKind.Text(), src, e.Kind),
                          {ErrForeignKind});
  }
  return {};
}

// Estimates the work of a delta, which decides between an inline and a background commit. A
// replacement also counts what the source already has: 3 upserts over a SourceLen of 40 weigh 43.
// Events are not counted.
int64_t Coalescer::size(const delta& d, const model::Snapshot& cur) const {
  int64_t n = static_cast<int64_t>(d.cs.Upserts.size() + d.cs.Removes.size() + d.cs.Edges.size() +
                                   d.cs.RemoveEdges.size());
  if (d.replace) n += cur.SourceLen(d.src);
  return n;
}

std::pair<model::SnapshotPtr, base::Error> Coalescer::Flush() {
  auto [snap, err] = flush();
  // late_ holds errors of a background apply that SetPlaces landed; they are reported here once
  // and then cleared.
  base::Error out = base::JoinErrors(late_, err);
  late_ = {};
  return {std::move(snap), std::move(out)};
}

std::pair<model::SnapshotPtr, base::Error> Coalescer::flush() {
  // Nothing is drained while the task runs. The task may change the store at any moment, so
  // callers keep getting before_ until the result is landed.
  if (applied_) {
    std::optional<applied> r = applied_->TryRecv();
    if (!r) return {before_, {}};
    bg_.join();
    return landed(std::move(*r));
  }
  // The count is taken once, so that producers who keep adding cannot prolong this drain.
  size_t n = in_.Len();
  if (n == 0) return {store_->Current(), {}};
  in_.Drain(queued_, n);
  model::SnapshotPtr cur = store_->Current();
  int64_t sum = 0;
  for (const deltaPtr& d : queued_) {
    // The last delta of a source wins: a submission followed by a removal leaves it gone, the
    // reverse order leaves it live.
    seen_[d->src] = d->remove ? sighting::gone : sighting::live;
    sum += size(*d, *cur);
  }
  // With aside at 32, a sum of 31 is committed here and a sum of 32 goes to the background.
  if (aside_ <= 0 || sum < aside_) {
    // Held across the commit, it would be freed here on return rather than
    // by the store's reclaimer.
    cur.reset();
    return landed(apply());
  }
  // Room for one result lets the task deliver it and end without a receiver. The channel must
  // exist before the thread starts, since the task sends into it.
  applied_ = std::make_unique<base::Chan<applied>>(1);
  before_ = std::move(cur);
  bg_ = std::jthread([this] { applied_->TrySend(apply()); });
  return {before_, {}};
}

// Asks the newest knowledge first: the batch being built, then the snapshot, then the store's
// pending edges. An edge known to none of them is not foreign, so its removal is kept.
bool Coalescer::foreignEdge(const model::ModuleID& src, const model::EdgeKey& key,
                            const model::Snapshot& cur) const {
  if (const model::Edge* e = batch_.PendingEdge(key)) return e->Source != src;
  if (const model::Edge* e = cur.Edge(key)) return e->Source != src;
  model::ModuleID pending = store_->PendingSource(key);
  return !pending.empty() && pending != src;
}

Coalescer::applied Coalescer::apply() {
  {
    // Let go before the commit, so that the store hands the snapshot it
    // replaces to its reclaimer.
    model::SnapshotPtr cur = store_->Current();
    // Goes in queue order, so a later delta is judged against what earlier ones have already put
    // into the batch.
    for (const deltaPtr& d : queued_) {
      if (d->replace) {
        batch_.Replace(d->src, *cur, d->cs, store_->PendingOf(d->src));
        continue;
      }
      // The world may have moved since the submit-time check: a removal of an
      // edge that another module now reports is not honoured.
      std::erase_if(d->cs.RemoveEdges, [&](const model::EdgeKey& k) { return foreignEdge(d->src, k, *cur); });
      batch_.Add(d->cs);
    }
  }
  // The batch points into the queued change sets: merge before they go,
  // moving their records out, since nothing reads them afterwards.
  // The merged set is moved out first, since a Reset above the keep bound
  // releases the batch's storage, its merged lists included.
  model::ChangeSet merged = std::move(batch_.TakeChangeSet());
  batch_.Reset();
  queued_.clear();
  applied r;
  // An empty merge skips the store and leaves r.snap null, which tells landed that there is
  // nothing to publish.
  if (!merged.Empty()) std::tie(r.snap, r.err) = store_->Apply(std::move(merged));
  batch_.Recycle(std::move(merged));
  return r;
}

// Runs on the caller's thread for inline and background commits alike. Clearing applied_ allows
// the next drain. Sources are marked seen even without a new snapshot, since a delta that changes
// nothing is still a sign of life.
std::pair<model::SnapshotPtr, base::Error> Coalescer::landed(applied r) {
  applied_.reset();
  before_.reset();
  markSeen();
  if (!r.snap) return {store_->Current(), {}};
  commits_++;
  publish_(r.snap);
  return {std::move(r.snap), std::move(r.err)};
}

void Coalescer::markSeen() {
  size_t nSeen = 0, nGone = 0;
  for (auto& [m, how] : seen_) {
    if (how == sighting::live) keep(seenNow_, nSeen++, m);
    else if (how == sighting::gone) keep(goneNow_, nGone++, m);
    // Reset to none, so that the next landing reports only sources that were drained after this
    // one.
    how = sighting::none;
  }
  seenNow_.resize(nSeen);
  goneNow_.resize(nGone);
  const std::vector<model::ModuleID>& seen = seenNow_;
  const std::vector<model::ModuleID>& gone = goneNow_;
  if (!seen.empty()) fresh_.Seen(now_->Steady(), seen);
  fresh_.Forget(gone);
  // A source that goes takes its note along; drops before it went are not
  // noted again when it comes back.
  for (const model::ModuleID& m : gone) dropped_[m] = store_->PendingDropped(m);
  for (const model::ModuleID& m : seen) {
    uint64_t n = store_->PendingDropped(m);
    uint64_t& noted = dropped_[m];
    // Starts from 0, so a source without drops gets no note. A count of 3 is noted once and not
    // again until it changes.
    if (n == noted) continue;
    noted = n;
    fresh_.SetStoreNote(m, base::Sprintf("%d links dropped whose ends never arrived (%d wait at most)", n,
                                         store_->PendingPerSource()));
  }
}

// Blocks until the result is there, and returns nothing when no task was started. The join makes
// batch_ and queued_ free for this thread again.
std::optional<Coalescer::applied> Coalescer::awaitBackground() {
  if (!applied_) return std::nullopt;
  base::Result<applied> r = applied_->Recv(base::Background());
  bg_.join();
  if (!r) return applied{};
  return std::move(*r);
}

// The running apply has to land first, or Flush could return before_ without draining. Setting
// aside_ to 0 then forces an inline commit of any size, and the old value is restored afterwards.
std::pair<model::SnapshotPtr, base::Error> Coalescer::Settle() {
  base::Error first;
  if (std::optional<applied> r = awaitBackground()) first = landed(std::move(*r)).second;
  int keep = aside_;
  aside_ = 0;
  auto [snap, err] = Flush();
  aside_ = keep;
  return {std::move(snap), base::JoinErrors(first, err)};
}

// Landing the running apply first keeps snapshots published in the order they were made. Its error
// has no way out through this return value, so it waits in late_ for the next Flush.
model::SnapshotPtr Coalescer::SetPlaces(std::shared_ptr<const model::Gazetteer> places) {
  if (std::optional<applied> r = awaitBackground()) late_ = base::JoinErrors(late_, landed(std::move(*r)).second);
  model::SnapshotPtr snap = store_->SetPlaces(std::move(places));
  commits_++;
  publish_(snap);
  return snap;
}

}  // namespace vantrel::data
