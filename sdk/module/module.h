#pragma once
// The contract between a data source and the host that runs it: the one
// required interface (Module), what a run writes to (Sink), and optional
// capabilities a module offers by also deriving from them. The host finds a
// capability with dynamic_cast.
//
// Threading: Run runs on a thread of its own; Health on the host's
// supervising thread; Actions, Do, Metrics, QuerySeries, QueryEvents and
// RanksTop on any thread at any time while the instance exists. A module
// guards the state those share with its own lock or atomically replaced
// records.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/data/freshness.h"
#include "sdk/data/window.h"
#include "sdk/model/record.h"
#include "sdk/model/ref.h"
#include "sdk/model/vocab.h"
#include "sdk/module/action.h"
#include "sdk/module/options.h"

namespace vantrel::kernel {
class Logger;
}
namespace vantrel::data {
struct SeriesQuery;
struct Series;
}  // namespace vantrel::data

namespace vantrel::module {

// What a kind is.
struct Info {
  std::string Kind;
  std::string Version;
  std::string Description;
};

// One instance's configuration as Configure receives it.
struct Config {
  model::ModuleID Name;
  int Line = 0;
  yaml::Node Options;  // absent when the entry has no options

  // Strict decoding of Options into a record already holding its defaults;
  // see options.h.
  template <typename T>
  [[nodiscard]] base::Error Decode(T& out) const {
    return DecodeOptions(Options, out);
  }
};

// One metric a module answers series for.
struct Metric {
  std::string Name;
  model::Unit Unit;
  std::string Description;
  std::vector<model::Kind> Kinds;  // empty: every kind among the instance's entities
  std::string Native;
  bool Extra = false;
  bool Joined = false;
};

struct ActionResult {
  std::string Message;
};

// A question to a module's event store (matching: eventlog.h).
struct EventQuery {
  std::vector<model::EntityRef> Entities;  // empty: any entity
  data::TimeWindow Window;                 // both ends zero: any time
  model::Severity MinSeverity = model::Severity::Debug;
  std::vector<std::string> Kinds;  // empty: any kind
  int Limit = 0;                   // 0: no limit; below 0: none; else the newest that many

  bool Matches(const model::Event& e) const;
};

class Module;
using Factory = std::function<std::unique_ptr<Module>()>;

// The not-offered error: "the module does not offer <what>". Every one wraps
// ErrNotOffered, so Is(err, ErrNotOffered) finds any of them; a plain error
// with the same text is a different error.
extern const base::Error ErrNotOffered;  // "the module does not offer that"
base::Error NotOffered(std::string_view what);

class Sink {
 public:
  virtual ~Sink() = default;
  // The whole of this instance's entities and edges, replacing what it held.
  [[nodiscard]] virtual base::Error Snapshot(const base::Context& ctx, model::ChangeSet changes) = 0;
  // Changes; "delta before the first snapshot" until a Snapshot succeeded.
  [[nodiscard]] virtual base::Error Delta(const base::Context& ctx, model::ChangeSet changes) = 0;
};

class Module {
 public:
  virtual ~Module() = default;
  // Once, right after the factory made the object.
  [[nodiscard]] virtual base::Error Configure(const base::Context& ctx, const Config& cfg) = 0;
  // About once a second while the instance runs; returns at once.
  virtual data::Health Health() = 0;
  virtual module::Info Info() const = 0;
  // Once per attempt, until ctx ends or it fails.
  [[nodiscard]] virtual base::Error Run(const base::Context& ctx, Sink& sink) = 0;
};

// ---- optional capabilities ----

class Actor {
 public:
  virtual ~Actor() = default;
  virtual std::vector<Action> Actions() = 0;
  virtual base::Result<ActionResult> Do(const base::Context& ctx, const ActionRequest& req) = 0;
};

// An actor whose actions are known only once it runs: it is given the
// configured allowed IDs when built and tests them itself later.
class LateActor : public Actor {
 public:
  virtual void AllowActions(std::vector<std::string> ids) = 0;
};

// The actions the module's package declares, and whether that declaration
// is at hand yet.
struct Declared {
  std::vector<Action> Actions;
  bool Available = false;
};
class Declarer {
 public:
  virtual ~Declarer() = default;
  virtual Declared DeclaredActions() = 0;
};

// Implemented by the host's sink: claims a kind namespace for an owner.
class Confiner {
 public:
  virtual ~Confiner() = default;
  [[nodiscard]] virtual base::Error Confine(std::string_view ns, std::string_view owner) = 0;
};

class LogUser {
 public:
  virtual ~LogUser() = default;
  // The host's logger carrying module=<instance>; once, before the first run.
  virtual void UseLog(std::shared_ptr<kernel::Logger> log) = 0;
};

// Finds the one entity of a kind that a text names.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<model::EntityRef> Match(const model::Kind& kind, std::string_view name) = 0;
  virtual base::Result<model::EntityRef> MatchExcept(const model::Kind& kind, std::string_view name,
                                                     const std::function<bool(const model::EntityRef&)>& skip) = 0;
};
using WorldFunc = std::function<std::shared_ptr<Resolver>()>;

class WorldUser {
 public:
  virtual ~WorldUser() = default;
  virtual void UseWorld(WorldFunc world) = 0;
};

class EventQuerier {
 public:
  virtual ~EventQuerier() = default;
  virtual base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const EventQuery& q) = 0;
};

class SeriesQuerier {
 public:
  virtual ~SeriesQuerier() = default;
  virtual std::vector<Metric> Metrics() = 0;
  virtual base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx,
                                                              const data::SeriesQuery& q) = 0;
};

class TopRanker {
 public:
  virtual ~TopRanker() = default;
  virtual bool RanksTop() = 0;
};

}  // namespace vantrel::module
