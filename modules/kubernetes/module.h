#pragma once
// The module of kind "kubernetes": one cluster's nodes, namespaces,
// deployments, replica sets, pods and services, kept current by an informer
// per resource and scope and sent as a snapshot at once and every 10
// minutes, a delta 100 ms after changes and every 10 s while every list is
// healthy; the cluster's events, metrics-server usage of nodes and pods, and
// restart, scale and delete actions.
//
// Threading: Run's thread connects, follows and sends; every informer and
// the metrics poller has a thread of its own, all joined before Run
// returns. mu_ guards the options, client, tracker, world, event log and
// metric rings, and is never held across a request. Health reads atomic
// pointers only. Informer handlers only queue and signal, never wait.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/published.h"
#include "base/wakeup.h"
#include "modules/kubernetes/client.h"
#include "modules/kubernetes/explain.h"
#include "modules/kubernetes/informer.h"
#include "modules/kubernetes/kubeconfig.h"
#include "modules/kubernetes/options.h"
#include "modules/kubernetes/world.h"
#include "sdk/data/freshness.h"
#include "sdk/data/series.h"
#include "sdk/module/eventlog.h"
#include "sdk/module/module.h"
#include "sdk/module/tracker.h"

namespace vantrel::kubernetes {

struct lister {
  std::shared_ptr<api> cs;
  std::vector<std::string> namespaces;
  std::string host;
  base::Duration timeout;
  std::vector<std::string> scopes() const { return namespaces.empty() ? std::vector<std::string>{""} : namespaces; }
  // A one-item list: true when refused (403).
  [[nodiscard]] base::Result<bool> forbidden(const base::Context& ctx, const resource& r, const std::string& ns) const;
  [[nodiscard]] base::Result<std::vector<objPtr>> named(const base::Context& ctx) const;
  [[nodiscard]] base::Result<cluster> list(const base::Context& ctx) const;
};

struct session {
  model::ModuleID src;
  lister l;
  std::shared_ptr<watchHealth> health;
  std::vector<std::unique_ptr<informer>> watches;
  std::vector<objPtr> named;
  bool configuredNamespaces = false;
  bool noNodes = false, noEvents = false;
  base::Wakeup changed;
  std::mutex mu;
  std::vector<model::Event> events;

  cluster snapshot() const;
  objPtr node(const std::string& name) const;
  data::Health healthNow() const;
  // A cluster event added (old empty) or updated.
  void received(const objPtr& old, const objPtr& nu);
  std::vector<model::Event> take();
};

// A cluster event as a world event.
model::Event toEvent(const model::ModuleID& src, const eventObj& e);
int64_t occurrences(const eventObj& e);

struct actionTargetOf {
  const resource* r = nullptr;
  actionTarget t;
};
[[nodiscard]] base::Result<actionTargetOf> targetOf(const model::EntityRef& ref, const std::vector<model::Kind>& kinds);
std::string restartPatch(int64_t unixNano);

// One metrics sample's items.
struct usageItem {
  std::string name, ns;
  int64_t at = 0;
  double cpu = 0, memory = 0;
};
[[nodiscard]] base::Result<std::vector<usageItem>> readUsage(std::string_view body, bool pods);

class Module final : public module::Module,
                     public module::SeriesQuerier,
                     public module::EventQuerier,
                     public module::Actor {
 public:
  explicit Module(base::Clock* clock = nullptr, clientFactory f = newClientset);
  ~Module() override;

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;
  [[nodiscard]] base::Result<model::ChangeSet> Discover(const base::Context& ctx);

  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override;
  std::vector<module::Action> Actions() override;
  base::Result<module::ActionResult> Do(const base::Context& ctx, const module::ActionRequest& req) override;

  [[nodiscard]] base::Result<std::pair<lister, model::ModuleID>> getLister(const base::Context& ctx);
  // One metrics sample within limit; whether it succeeded.
  bool sampleMetrics(const base::Context& ctx, session& s, base::Duration limit);
  // Informer timing for the next sessions (tests shorten the watch).
  void setTiming(informerTiming t) { timing_ = t; }

 private:
  void reset();
  [[nodiscard]] base::Result<std::shared_ptr<session>> connect(const base::Context& ctx);
  [[nodiscard]] base::Error watch(const base::Context& ctx, std::shared_ptr<session> s, module::Sink& sink);
  [[nodiscard]] base::Error follow(const base::Context& ctx, session& s, module::Sink& sink);
  [[nodiscard]] base::Error send(const base::Context& ctx, session& s, module::Sink& sink, bool snapshot);
  void put(const model::EntityRef& r, const std::string& metric, int64_t at, double v);
  std::string who();

  base::Clock* clock_;
  clientFactory factory_;
  informerTiming timing_;
  base::Published<data::Health> health_;
  base::Published<session> session_;  // the live session, for Health

  std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  std::shared_ptr<api> client_;
  std::string host_;
  module::Tracker tracker_;
  std::optional<world> world_;
  std::unique_ptr<module::EventLog> log_;
  std::map<std::pair<model::EntityRef, std::string>, data::Ring> series_;
  bool metricsOK_ = false;
};

std::unique_ptr<module::Module> New();
bool Registered();

}  // namespace vantrel::kubernetes
