#pragma once
// The only road from module instances into the world store. Any thread
// submits change sets, which are checked and queued; the main loop drains
// the queue once per tick (Flush), folds the drain into one batch and has
// the store commit it. A drain of `aside` items or more is committed on a
// background task whose snapshot is taken up by a later Flush.
//
// Threads: Submit, SubmitSnapshot, RemoveSource, Confine, Stats and
// Freshness from any thread; Flush, Settle and SetPlaces from one thread
// only, which also runs publish and the freshness updates of a landing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "sdk/data/freshness.h"
#include "sdk/data/target.h"
#include "sdk/model/batch.h"
#include "sdk/model/store.h"

namespace vantrel::data {

extern const base::Error ErrNotOwned;     // "change to another module's data"
extern const base::Error ErrForeignKind;  // "kind outside the module's namespace"

// A namespace violation; found with base::As<ForeignKindError>, wraps
// ErrForeignKind.
struct ForeignKindError {
  model::ModuleID Source;
  model::Kind Kind;
};

struct CoalescerStats {
  uint64_t Submitted = 0;  // entered the queue
  uint64_t Rejected = 0;   // refused by the checks
  uint64_t Waits = 0;      // found the queue full
  uint64_t Abandoned = 0;  // context ended while waiting
  uint64_t Commits = 0;    // snapshots published
};

inline constexpr int kDefaultQueue = 4096;

class Coalescer final : public Target {
 public:
  using Publish = std::function<void(const model::SnapshotPtr&)>;

  // queue <= 0: 4096; staleAfter <= 0: 30s; no publish: none; no clock: the
  // system clock; aside <= 0: never in the background.
  Coalescer(std::shared_ptr<model::Store> store, int queue, Publish publish, base::Clock* now,
            base::Duration staleAfter, int aside);
  // Waits for a running background apply; whatever is queued is dropped.
  ~Coalescer() override;
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  void Confine(const model::ModuleID& src, std::string_view ns) override;
  data::Freshness& Freshness() override { return fresh_; }
  base::Error RemoveSource(const base::Context& ctx, const model::ModuleID& src) override;
  base::Error Submit(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) override;
  base::Error SubmitSnapshot(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) override;

  // One tick's drain and commit. The snapshot is never null: the new one,
  // the current one when nothing was committed, or the one current when a
  // running background apply started.
  std::pair<model::SnapshotPtr, base::Error> Flush();
  // Takes up a running background apply, then commits everything queued
  // now within the call.
  std::pair<model::SnapshotPtr, base::Error> Settle();
  // Re-places the world with a new gazetteer; the snapshot is published.
  model::SnapshotPtr SetPlaces(std::shared_ptr<const model::Gazetteer> places);

  CoalescerStats Stats() const;

 private:
  struct delta {
    model::ModuleID src;
    model::ChangeSet cs;
    bool replace = false;
    bool remove = false;
  };
  using deltaPtr = std::shared_ptr<delta>;
  struct applied {
    model::SnapshotPtr snap;
    base::Error err;
  };

  base::Error enqueue(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet&& cs, bool replace,
                      bool remove);
  base::Error checkOwned(const model::ModuleID& src, const model::ChangeSet& cs) const;
  base::Error checkKinds(const model::ModuleID& src, const model::ChangeSet& cs) const;
  int64_t size(const delta& d, const model::Snapshot& cur) const;
  std::pair<model::SnapshotPtr, base::Error> flush();
  applied apply();
  bool foreignEdge(const model::ModuleID& src, const model::EdgeKey& key, const model::Snapshot& cur) const;
  std::pair<model::SnapshotPtr, base::Error> landed(applied r);
  std::optional<applied> awaitBackground();
  void markSeen();

  std::shared_ptr<model::Store> store_;
  base::Chan<deltaPtr> in_;
  Publish publish_;
  base::Clock* now_;
  data::Freshness fresh_;
  model::Batch batch_;
  // Each source ever drained, and what its deltas since the last
  // sighting said; kept, so that a sighting allocates nothing once a source
  // is known.
  enum class sighting : uint8_t { none, live, gone };
  std::unordered_map<model::ModuleID, sighting> seen_;
  std::vector<model::ModuleID> seenNow_, goneNow_;  // markSeen's lists, kept
  std::unordered_map<model::ModuleID, uint64_t> dropped_;  // pending edges dropped, as last noted
  std::vector<deltaPtr> queued_;
  int aside_;
  std::unique_ptr<base::Chan<applied>> applied_;
  std::jthread bg_;
  model::SnapshotPtr before_;
  base::Error late_;

  mutable std::mutex kindsMu_;
  std::unordered_map<model::ModuleID, std::string> kinds_;

  std::atomic<uint64_t> submitted_{0}, rejected_{0}, waits_{0}, abandoned_{0}, commits_{0};
};

std::unique_ptr<Coalescer> NewCoalescer(std::shared_ptr<model::Store> store, int queue = 0,
                                        Coalescer::Publish publish = {}, base::Clock* now = nullptr,
                                        base::Duration staleAfter = {}, int aside = 0);

}  // namespace vantrel::data
