#pragma once
// The module of kind "sql": one SQLite file or PostgreSQL database shown as
// a database entity with its schemas, tables and views, the built-in series
// table.rows and database.size, and the owner's read-only queries run on
// their own intervals as series or events.
//
// Threading: Run owns the database handle on its own thread and runs one
// read at a time, never holding mu_ across a read or a call into the sink.
// Health, Metrics, QuerySeries and QueryEvents come from the host's other
// threads and take mu_.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "sdk/data/series.h"
#include "sdk/module/eventlog.h"
#include "sdk/module/module.h"
#include "sdk/module/tracker.h"
#include "modules/sql/catalog.h"
#include "modules/sql/options.h"
#include "modules/sql/query.h"

namespace vantrel::sql {

// One entry of the run loop: the catalogue job (q null) or a query's.
struct job {
  const query* q = nullptr;
  base::Clock::WallTime next{};
};

class Module final : public module::Module, public module::SeriesQuerier, public module::EventQuerier {
 public:
  explicit Module(base::Clock* clock = nullptr);

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;

  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override;

  // Inner steps, open for tests.
  void reset();
  [[nodiscard]] base::Error tick(const base::Context& ctx, const database& d, std::vector<job>& jobs,
                                 module::Sink& sink);
  base::Duration refresh(const base::Context& ctx, const database& d, base::Clock::WallTime now);
  void runOne(const base::Context& ctx, const database& d, const query& q, base::Clock::WallTime now);
  [[nodiscard]] base::Error take(const query& q, const result& r, base::Clock::WallTime now);
  void setErr(const std::string& key, base::Error err);
  [[nodiscard]] base::Error send(const base::Context& ctx, module::Sink& sink, bool catalogRan,
                                 base::Clock::WallTime now);
  bool known();

 private:
  void put(const model::EntityRef& ref, const std::string& metric, int64_t t, double v);
  void recordCatalog(const catalog& c, base::Clock::WallTime now);

  base::Clock* clock_;
  std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  module::Tracker tracker_;
  world world_;
  model::EntityRef database_;
  bool sent_ = false;
  std::unordered_map<data::SeriesRef, data::Ring> series_;
  module::EventLog log_{1000};
  std::map<std::string, std::set<std::string>> lastIDs_;
  std::vector<model::Event> pending_;
  std::map<std::string, base::Error> errs_;
};

// The earliest next among the jobs that can run.
base::Clock::WallTime nextDue(const std::vector<job>& jobs, bool known);

std::unique_ptr<module::Module> New();
// True once the kind is in the default registry; calling it also keeps the
// registration linked into a program.
bool Registered();

}  // namespace vantrel::sql
