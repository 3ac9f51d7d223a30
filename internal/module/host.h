#pragma once
// The module host: builds the configured instances, runs each as a kernel
// service that supervises it (restarts with back-off, health every
// HealthEvery, a stop deadline), hands what the modules send to the world's
// Target, keeps modules to their kind namespaces and routes actions.
//
// Threads: one supervising thread per started instance and one more per run
// attempt. The host's lock guards only its tables and is never held across
// a call into a module, a callback or the target. A run that ignores its
// stop keeps its thread; the thread stays owned by the host and is joined
// when the host is destroyed, and its sink refuses everything meanwhile.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/kernel/config.h"
#include "internal/kernel/service.h"
#include "sdk/data/target.h"
#include "sdk/model/snapshot.h"
#include "sdk/module/action.h"
#include "sdk/module/module.h"
#include "sdk/module/registry.h"
#include "sdk/module/scrub.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::modhost {

using Target = data::Target;

// The contract's names the rest of the program uses.
using module::CheckAllowed;
using module::KeepDeclared;
using module::NotOffered;
using module::Register;
using module::ValidateActions;
inline const base::Error& ErrNoSuchParam = module::ErrNoSuchParam;
inline const base::Error& ErrMissing = module::ErrMissing;
inline const base::Error& ErrInvalidValue = module::ErrInvalidValue;
inline const base::Error& ErrOutOfBounds = module::ErrOutOfBounds;

// Restart pacing after a failed run.
struct Backoff {
  base::Duration Min, Max, Reset;
  // The wait after an attempt that lasted `lasted`, the previous wait being
  // prev: Min after a reset or a first failure, else twice prev, at most Max.
  base::Duration next(base::Duration prev, base::Duration lasted) const;
};

struct Instance {
  model::ModuleID Name;
  std::string Kind;
  std::shared_ptr<module::Module> Module;  // configured
  std::vector<std::string> Actions;        // allowed action IDs; empty allows none
  std::vector<std::string> Paths;          // ConfiguredPaths of its options: kept by Scrub
};

// A run must not be retried until the instance is started anew.
struct Refused {
  std::string Reason;
  std::string State;  // optional
  std::string Text() const { return State.empty() ? Reason : State + ": " + Reason; }
};
base::Error NewRefused(Refused r);

// What a caught exception in module code becomes: "panic: <what>".
struct PanicError {
  std::string Value;
  std::string Stack;
};

extern const base::Error ErrNotRunning;  // "not running"
// The four routing refusals.
extern const base::Error ErrNotAllowed;        // "the config does not allow that action on this instance"
extern const base::Error ErrActionNotOffered;  // "the entity does not offer that action"
extern const base::Error ErrNotInWorld;        // "the entity is not in the world"
extern const base::Error ErrOtherInstance;     // "the entity belongs to another instance"
// "another signer's module uses its namespace", a Refused.
extern const base::Error ErrNamespaceTaken;

struct HostOptions {
  data::Target* Target = nullptr;  // required; outlives the host
  std::shared_ptr<kernel::Logger> Log;    // required
  modhost::Backoff Backoff;               // all zero: 1s, 60s, 60s
  base::Duration HealthEvery;             // <= 0: 1s
  base::Duration StopWithin;              // <= 0: 5s
  module::WorldFunc World;  // may be empty: modules get no resolver (see WorldOf)
  std::function<void(const Instance&)> Prepare;
  std::function<void(const model::ModuleID&, const modhost::Refused&)> Refused;
  std::function<void(const model::ModuleID&, const std::vector<std::string>&)> Undeclared;
};

struct Offer {
  model::ModuleID Instance;
  module::Action Action;
};

struct Built {
  std::vector<Instance> Instances;
  base::Error Err;  // one line per failed entry, in file order
};
// Builds every entry it can; a failing one becomes "line %d: module %s: %w".
Built Build(const base::Context& ctx, const module::Registry& registry,
            const std::vector<kernel::ModuleConfig>& entries);

using module::ConfiguredPaths;
using module::Redact;
using module::Scrub;

class service;

class Host {
 public:
  explicit Host(HostOptions o);
  // Cancels every run still going and joins every thread the host made,
  // including those of runs that ignored their stop.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostOptions& options() const { return o_; }

  // Registers inst (UseLog, UseWorld, Prepare) and gives its service, named
  // "module <name>".
  std::shared_ptr<kernel::Service> Service(const Instance& inst);
  // The host's own service, "module host": its start lets Start work, its
  // stop stops every instance still running.
  std::shared_ptr<kernel::Service> Runner();

  bool Running(const model::ModuleID& name) const;
  [[nodiscard]] base::Error Start(const Instance& inst);
  // Stops the instance and removes its data from the world.
  [[nodiscard]] base::Error Stop(const model::ModuleID& name);
  // Stops it when it runs and starts it from inst; its data stays until the
  // new run's snapshot replaces it.
  [[nodiscard]] base::Error Restart(const Instance& inst);

  // The actions offered on an entity, in the module's order.
  std::vector<Offer> Offered(const model::Entity& entity);
  // Checks the request against the snapshot and runs it on the owner.
  base::Result<module::ActionResult> Do(const base::Context& ctx, const model::Snapshot& snap,
                                        module::ActionRequest req);

 private:
  friend class service;
  friend class hostSink;
  friend class hostRunner;
  struct claim {
    std::string owner;
    std::set<model::ModuleID> insts;
  };

  std::shared_ptr<service> makeService(const Instance& inst);
  void registerInstance(const Instance& inst);
  std::optional<Instance> instance(const model::ModuleID& name) const;
  std::vector<module::Action> actions(const Instance& inst);
  void tell(const model::ModuleID& name, const std::vector<std::string>& dropped);
  base::Error stop(const model::ModuleID& name);
  base::Error stopRunner(const base::Context& ctx);
  base::Error claimNamespace(const model::ModuleID& inst, std::string_view ns, std::string_view owner);
  void release(const model::ModuleID& inst);

  HostOptions o_;
  mutable std::mutex mu_;
  std::map<model::ModuleID, Instance> insts_;
  std::map<model::ModuleID, std::shared_ptr<service>> running_;
  std::optional<base::Context> run_;
  std::shared_ptr<kernel::Service> runner_;
  std::map<model::ModuleID, std::string> told_;
  std::map<std::string, claim, std::less<>> owners_;
  // Every service that was started: their threads are joined here at the
  // latest, at destruction. Services whose supervision ended are pruned.
  std::vector<std::shared_ptr<service>> started_;
};

// A resolver source over the world: each call gives a fresh matcher over
// current() (the snapshot as last committed) with the store's identity rules.
module::WorldFunc WorldOf(std::function<model::SnapshotPtr()> current, std::vector<model::IdentityRule> rules);

}  // namespace vantrel::modhost
