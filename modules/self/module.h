#pragma once
// The module of kind "internal": the program itself as a source. Each tick
// reads the shared probe into series rings, a change set of the program's
// process, its event bus and its module instances, and events from the log
// and from reports.
//
// Threading: one mutex guards all state but the probe; Configure, the tick,
// QuerySeries and QueryEvents hold it throughout, Run only while emptying
// what was sent, Discover and Search while building the world. Health,
// Info and Metrics take no lock of mu_. The probe's hooks are called with
// mu_ held.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "sdk/data/health.h"
#include "sdk/data/series.h"
#include "sdk/module/eventlog.h"
#include "sdk/module/module.h"
#include "sdk/module/options.h"
#include "modules/self/probe.h"

namespace vantrel::self {

struct options {
  base::Duration interval = base::Second;
  base::Duration history = base::Hour;
  void Describe(module::Fields& f) {
    f.Field("interval", interval);
    f.Field("history", history);
  }
};
[[nodiscard]] base::Error validate(const options& o);

// The most points a ring holds, whatever history and interval ask for.
inline constexpr int kRingCap = 86'400;
// The event history's length.
inline constexpr size_t kEventHistory = 2000;

// The four readings of the process taken together on each tick.
struct runtimeReadings {
  uint64_t heap = 0;     // bytes of live heap objects
  uint64_t held = 0;     // bytes the process holds from the system
  uint64_t limit = 0;    // the address-space limit in force; INT64_MAX for none
  uint64_t tasks = 0;    // live threads
};
runtimeReadings readRuntime();

// The fifteen metrics, in table order.
const std::vector<module::Metric>& metricTable();

// The release version, or "(devel)" for a build that carries none; the
// program's version line says the same.
std::string version();

// One read log line.
struct logLine {
  model::TimePoint at{};  // zero when the line has none that reads
  model::Severity severity = model::Severity::Info;
  std::string message;
};
logLine parseLogLine(std::string_view line);
// The message part of a line: a leading quoted string unquoted, the rest
// appended, trimmed; anything else unchanged.
std::string message(std::string_view text);

class Module final : public module::Module, public module::SeriesQuerier, public module::EventQuerier {
 public:
  struct parts {
    Probe* probe = nullptr;            // SharedProbe when null
    base::Clock* clock = nullptr;      // the system clock when null
    std::function<runtimeReadings()> runtime;  // readRuntime when empty
  };

  Module();
  explicit Module(parts p);

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;

  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override;

  base::Result<model::ChangeSet> Discover(const base::Context& ctx);
  base::Result<std::vector<model::EntityRef>> Search(const base::Context& ctx, std::string_view query, int limit);

  // One tick at now: events, samples, and the change set against what was
  // sent.
  model::ChangeSet tick(model::TimePoint now);

 private:
  struct worldView {
    std::vector<model::Entity> entities;  // the process first, then by ref
    std::vector<model::Edge> edges;       // in entity order
  };

  // All below run with mu_ held.
  void sample(model::TimePoint now, uint64_t missed);
  void rate(const model::EntityRef& ref, const std::string& metric, model::TimePoint now, base::Duration elapsed,
            uint64_t value, bool first);
  void record(const model::EntityRef& ref, std::string_view metric, model::TimePoint now, double value);
  std::vector<data::SeriesRef> queried(const data::SeriesQuery& q) const;
  std::vector<const model::Entity*> matching(const data::SeriesQuery& q) const;
  worldView world() const;
  model::ChangeSet worldChanges(model::TimePoint now);
  std::pair<std::vector<model::Event>, uint64_t> logEvents(const LogSource& source, model::TimePoint now);
  std::pair<std::vector<model::Event>, uint64_t> newEvents(model::TimePoint now);
  model::EntityRef processRef() const;
  model::EntityRef busRef() const;

  Probe* probe_;
  base::Clock* clock_;
  std::function<runtimeReadings()> runtime_;

  mutable std::mutex pubMu_;  // guards note_ only
  std::string note_;

  mutable std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  std::unordered_map<data::SeriesRef, data::Ring> series_;
  std::map<model::EntityRef, model::Entity> sent_;  // in ref byte order
  module::EventLog events_{kEventHistory};
  uint64_t logNext_ = 0;
  uint64_t reportNext_ = 0;
  std::map<std::string, uint64_t, std::less<>> counters_;
  model::TimePoint last_{};
};

// The kind's factory as it is registered: a module on SharedProbe.
std::unique_ptr<module::Module> New();
// True once the kind is in the default registry; calling it also keeps the
// registration linked into a program.
bool Registered();

}  // namespace vantrel::self
