#pragma once
// The one object through which the shell reaches the running world: the
// store, the coalescer, the module host, the live layout, the entity text
// index and finder, the trail store, the per-tick commit that feeds them,
// and the sources turned off with the "sources" task that starts and stops
// instances after start-up (sources.cpp).
//
// Threads: flush, settle, took, turn and everything fed from them belong to
// one thread (the main thread; in --dump-world, the body's thread). The
// instance list and the turned-off set are published values: instances,
// dots and moduleStates may be called on any thread. runSources is the body
// of the "sources" task.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/published.h"
#include "base/context.h"
#include "base/duration.h"
#include "internal/app/world/missing.h"
#include "internal/app/world/sources.h"
#include "internal/app/world/summary.h"
#include "internal/layout/layout.h"
#include "internal/module/host.h"
#include "internal/trail/trail.h"
#include "sdk/data/coalescer.h"
#include "sdk/model/store.h"

namespace vantrel::kernel {
class Bus;
class Logger;
class Service;
template <typename T>
class Topic;
}  // namespace vantrel::kernel

namespace vantrel::search {
class Index;
class Finder;
}  // namespace vantrel::search

namespace vantrel::signing {
struct Verifier;
}
namespace vantrel::packages {
struct held;
}
namespace vantrel::revocation {
class Store;
}

namespace vantrel::app {

class world {
 public:
  world(std::vector<modhost::Instance> instances, model::StoreOptions opts, kernel::Bus& bus,
        std::shared_ptr<kernel::Logger> log, base::Clock& clock);
  ~world();

  // The per-tick commit; true when a snapshot with a new version was taken up.
  bool flush();
  // Waits for a background commit, then commits everything queued.
  bool settle();
  bool took(model::SnapshotPtr snap, const base::Error& err);

  const model::SnapshotPtr& snap() const { return snap_; }
  data::Coalescer& coal() { return *coal_; }
  layout::Service& layout() { return *layout_; }
  search::Index& index() { return *index_; }
  std::shared_ptr<const search::Index> sharedIndex() const { return index_; }
  // The gazetteer in force; null for none.
  std::shared_ptr<const model::Gazetteer> places() const;
  search::Finder& finder() { return *finder_; }
  const trail::Store& trails() const { return trails_; }
  // The current instance list (one load); never null.
  std::shared_ptr<const std::vector<modhost::Instance>> instances() const;
  // A reload stores a new list.
  void setInstances(std::vector<modhost::Instance> list);
  modhost::Host& host() { return *host_; }
  const std::shared_ptr<kernel::Logger>& log() const { return log_; }

  // ---- sources turned off (sources.cpp) ----
  // Reads the remembered set; before the services are made.
  [[nodiscard]] base::Error loadSources(const std::string& path);
  // The instance of that exact name in the current list.
  std::optional<modhost::Instance> instance(std::string_view name) const;
  // Main thread: changes the set, queues the request, saves the file.
  [[nodiscard]] base::Error turn(const std::string& name, bool on);
  // Main thread: offers a request to the task without blocking; false when
  // the queue is full.
  bool request(sourceChange c) { return changes_.TrySend(std::move(c)); }
  // Main thread: the free room of the request queue.
  size_t room() const { return kChanges - std::min(kChanges, changes_.Len()); }
  // Main thread: a name no longer counts as turned off.
  void forgetOff(const std::string& name) { off_.set(name, false); }
  // The body of the service "sources".
  void runSources(const base::Context& ctx);
  [[nodiscard]] base::Error change(const std::string& name, bool on, const std::optional<modhost::Instance>& restart);
  // A finished request, without blocking.
  std::optional<sourceChange> finished() { return changed_.TryRecv(); }
  const offSet& off() const { return off_; }
  const std::string& sourcesPath() const { return sourcesPath_; }
  // Main thread: where the turned-off set is saved; empty saves nothing.
  void setSourcesPath(std::string path) { sourcesPath_ = std::move(path); }
  static constexpr size_t kChanges = 64;

  // The configured external modules whose package is missing (external.cpp).
  std::vector<missingModule> missingModules() const;
  // The one verifier of packages, given to every external instance before it
  // starts; set before the services start.
  void useVerifier(std::shared_ptr<const signing::Verifier> v);
  const std::shared_ptr<const signing::Verifier>& verifier() const { return verifier_; }
  // The revocation store the trust test asks (none: nothing is revoked);
  // set before the services start.
  void useRevocations(std::shared_ptr<revocation::Store> s);
  // The refusal set, the host's report queues, the store and the verifier
  // (external.cpp); never null.
  const std::shared_ptr<packages::held>& packages() const { return pkgs_; }
  // One dot per instance, written over out.
  void dots(std::vector<ui::ModuleDot>& out) const;

  // For tests: called with "layout", "search-index" and "trails" as each is
  // handed a taken-up snapshot.
  void onFeed(std::function<void(std::string_view)> f) { fed_ = std::move(f); }

  // What the runner starts, in order.
  std::vector<std::shared_ptr<kernel::Service>> services();

  std::vector<moduleRow> moduleRows();
  std::string summary();

 private:
  base::Published<std::vector<modhost::Instance>> mods_;
  offSet off_;
  std::string sourcesPath_;
  base::Chan<sourceChange> changes_{kChanges};
  base::Chan<sourceChange> changed_{kChanges};
  std::shared_ptr<model::Store> store_;
  std::shared_ptr<kernel::Topic<model::SnapshotPtr>> topic_;
  std::unique_ptr<data::Coalescer> coal_;
  model::SnapshotPtr snap_;
  std::shared_ptr<kernel::Logger> log_;
  base::Clock& clock_;
  std::shared_ptr<layout::Service> layout_;
  std::shared_ptr<search::Index> index_;
  std::shared_ptr<search::Finder> finder_;
  trail::Store trails_;
  std::function<void(std::string_view)> fed_;
  std::shared_ptr<const signing::Verifier> verifier_;
  std::shared_ptr<packages::held> pkgs_;
  std::unique_ptr<modhost::Host> host_;

  void prepare(const modhost::Instance& inst) const;
};

// --dump-world: commits every 100 ms for d (or until ctx ends), then settles
// and writes the summary to out.
[[nodiscard]] base::Error dumpWorld(const base::Context& ctx, world& w, base::Duration d, std::FILE* out);

// --bench-topology: the demo estate (seed 1, scale 5) as the whole state of
// the source "demo"; waits for room in the queue or for ctx to end.
[[nodiscard]] base::Error loadBenchWorld(const base::Context& ctx, world& w);

}  // namespace vantrel::app
