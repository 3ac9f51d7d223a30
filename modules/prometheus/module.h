#pragma once
// The module of kind "prometheus": one Prometheus server's active scrape
// targets read every interval into a world of the server, its jobs, the
// targets and the hosts they run on, sent as a snapshot and then deltas.
//
// Threading: Run refreshes on its own thread; Configure and Discover may come
// from any thread and take mu_ for the fields they touch, never across a
// request (state is copied under it, the request sent without it, the
// result stored under it). Health reads an atomically replaced record and
// never waits for mu_.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/http.h"
#include "base/published.h"
#include "modules/prometheus/alerts.h"
#include "modules/prometheus/catalogue.h"
#include "modules/prometheus/client.h"
#include "modules/prometheus/options.h"
#include "modules/prometheus/world.h"
#include "sdk/data/health.h"
#include "sdk/module/module.h"
#include "sdk/module/tracker.h"

namespace vantrel::prometheus {

// Results of an owner's series that named no entity, or several.
struct seriesCount {
  int unknown = 0;
  int ambiguous = 0;
};

class Module final : public module::Module,
                     public module::SeriesQuerier,
                     public module::TopRanker,
                     public module::WorldUser,
                     public module::Actor {
 public:
  explicit Module(base::Clock* clock = nullptr);
  ~Module() override;

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;

  // The catalogue's metrics, in catalogue order.
  std::vector<module::Metric> Metrics() override;
  // Series of the module's target entities, fetched by range queries on the
  // caller's thread (chunks of 100 targets, at most 6 in flight).
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;
  // The module answers only the query's Top highest series itself.
  bool RanksTop() override { return true; }

  // The source of resolvers over the world as last committed, by which the
  // owner's series, recipes and flows find entities of any module.
  void UseWorld(module::WorldFunc world) override;

  // silence and unsilence on alert entities (alerts.cpp); on the caller's
  // thread, never sending under mu_.
  std::vector<module::Action> Actions() override;
  base::Result<module::ActionResult> Do(const base::Context& ctx, const module::ActionRequest& req) override;
  // One reading of the Alertmanager's alerts, pinned to w: the events of
  // what changed. On the refresh thread.
  std::vector<model::Event> readAlerts(const base::Context& ctx, const world& w, model::TimePoint now);

  // The whole world as one change set, without changing the module's state.
  base::Result<model::ChangeSet> Discover(const base::Context& ctx);

  // One refresh: the change set since the last one sent, or the failure.
  base::Result<model::ChangeSet> refresh(const base::Context& ctx);
  base::Result<world> readWorld(const base::Context& ctx);
  void readCatalogue(const base::Context& ctx);

  // Owner's series and recipes (owner.cpp): the queries that bear a name,
  // their series over entities of any module, one query's points by entity.
  std::vector<seriesQuery> seriesFor(const std::string& name);
  base::Result<std::vector<data::Series>> querySeriesOf(const base::Context& ctx, const std::vector<seriesQuery>& qs,
                                                        const data::SeriesQuery& q);
  base::Result<std::map<model::EntityRef, std::vector<data::Point>>> seriesPoints(const base::Context& ctx,
                                                                                  const seriesQuery& sq,
                                                                                  const data::SeriesQuery& q);
  // The counts of the last run of each owner's series as a note; the caller
  // holds mu_.
  std::string seriesNote() const;

  // Flows (flows.cpp): puts the flows' edges and made entities into w and
  // returns their note. On the refresh thread, mu_ not held.
  std::string readFlows(const base::Context& ctx, world& w);

 private:
  void setHealth(data::Health h);

  base::Clock* clock_;
  std::shared_ptr<http::Client> transport_;
  base::Error transportErr_;
  base::Published<data::Health> health_;

  std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  std::shared_ptr<const client> client_;
  std::shared_ptr<const client> am_;
  std::shared_ptr<const world> world_ = std::make_shared<const world>();
  bool read_ = false;
  module::Tracker tracker_;
  std::shared_ptr<const std::vector<metric>> metrics_ = std::make_shared<const std::vector<metric>>();
  std::vector<seriesQuery> recipes_;
  bool catalogRead_ = false;
  base::Clock::SteadyTime catalogAt_{};
  std::string catNote_;
  std::string amNote_;
  alertMap alerts_;
  module::WorldFunc resolve_;  // kept across Configure
  std::map<std::string, seriesCount> seriesCounts_;
  std::vector<std::vector<model::Edge>> flowEdges_;   // per flow, at the last refresh
  std::vector<std::vector<model::Entity>> flowMade_;  // per flow, at the last refresh
};

// Owner's series helpers (owner.cpp).
// Every "$range" becomes the window's whole seconds and "s".
std::string withRange(std::string_view text, base::Duration window);
base::Result<model::EntityRef> matchEntity(const seriesEntity& e, module::Resolver& r,
                                           const std::map<std::string, std::string>& labels);
base::Result<model::EntityRef> matchOne(module::Resolver& r, const model::Kind& kind,
                                        const std::vector<std::string>& names);
// Two time-ordered lists merged; points at one time add up.
std::vector<data::Point> addPoints(std::vector<data::Point> a, std::vector<data::Point> b);
// A refusal by the server as its kind alone, else the error's text.
std::string queryError(const base::Error& err);

// Flows helpers (flows.cpp).
extern const base::Error ErrPastMaxMade;  // "past max_made"
struct flowCount {
  int unknown = 0;    // an end naming no entity
  int ambiguous = 0;  // an end naming several
  std::string note() const;
};
// A flow end with its label's value to an entity; several calls may share one.
using endResolver = std::function<base::Result<model::EntityRef>(const flowEnd&, const std::string&)>;
// The state of one reading of the flows: the entities made into w.
class maker {
 public:
  maker(world& w, const model::ModuleID& id, int64_t max);
  base::Result<model::EntityRef> resolve(module::Resolver& r, const flowEnd& end, const std::string& value);
  base::Result<model::EntityRef> find(module::Resolver& r, const flowEnd& end, const std::string& value);
  base::Result<model::EntityRef> make(const flowEnd& end, const std::string& value);
  bool skip(const model::EntityRef& r) const;

  std::set<model::EntityRef> made;  // made or kept in this reading
  std::set<model::EntityRef> left;  // would have been made past the limit

 private:
  world& w_;
  model::ModuleID id_;
  int64_t max_;
  std::function<bool(const model::EntityRef&)> skipFn_;
  std::map<std::string, base::Result<model::EntityRef>> known_;
};
// Usable traffic: a JSON string holding a finite number, 0 or more.
bool sampleValue(const nlohmann::json& raw, double& v);
std::vector<model::Edge> flowEdgesOf(const model::ModuleID& id, const nlohmann::json& answer,
                                     const endResolver& resolve, flowCount& counts, const flowQuery& f);

// Target series: the wanted targets of a query, ranking and chunked range
// requests (series.cpp).
using wanted = std::map<scrapeKey, model::EntityRef>;
wanted wantedTargets(const world& w, const data::SeriesQuery& q);
int compareKeys(const scrapeKey& a, const scrapeKey& b);
double rankValue(const nlohmann::json& pair);
// Sorts keys and runs fn on each chunk of 100 of them (its index, its keys),
// at most 6 at a time on a bounded pool of threads; every chunk runs, and
// the first failure in chunk order is the answer.
inline constexpr size_t kChunk = 100;
inline constexpr size_t kInFlight = 6;
[[nodiscard]] base::Error inChunks(std::vector<scrapeKey>& keys,
                                   const std::function<base::Error(size_t, const std::vector<scrapeKey>&)>& fn,
                                   size_t* chunks = nullptr);

// The kinds' node names from the node exporter's uname metric; none on a
// failure.
nodeNames nodeExporters(const base::Context& ctx, const client& c);
// The targets of a targets answer's data.
std::vector<target> decodeTargets(const nlohmann::json& data);

std::unique_ptr<module::Module> New();
// True once the kind is in the default registry; calling it also keeps the
// registration linked into a program.
bool Registered();

}  // namespace vantrel::prometheus
