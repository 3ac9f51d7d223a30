#pragma once
// The module of kind "proxmox": one cluster read every interval into a world
// of the cluster, its nodes, guests and storage, sent as a snapshot and then
// deltas, with guests that moved as events; RRD series of nodes and guests
// (cached for a minute, at most 8 requests in flight per query); and start,
// shutdown and reboot, each followed to the end of the cluster's task.
//
// Threading: Run works on its own thread. mu_ guards the configured state
// and the last read's results, held only to copy or replace them, never
// across a request. Health reads an atomically replaced record. QuerySeries
// and Do run on their callers' threads; the RRD cache has its own lock.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/published.h"
#include "modules/proxmox/client.h"
#include "modules/proxmox/options.h"
#include "modules/proxmox/world.h"
#include "sdk/data/health.h"
#include "sdk/data/series.h"
#include "sdk/module/module.h"

namespace vantrel::proxmox {

// One row of an rrddata answer; an absent value is told from a zero.
struct rrdPoint {
  int64_t Time = 0;
  std::optional<double> CPU, Mem, MemUsed, NetIn, NetOut, DiskRead, DiskWrite;
};
using rrdRows = std::shared_ptr<const std::vector<rrdPoint>>;
bool decodeRRD(const nlohmann::json& data, std::vector<rrdPoint>& out);

// RRD answers by (base URL + path, timeframe), fresh for 60 s.
class rrdCache {
 public:
  static bool fresh(model::TimePoint stored, model::TimePoint now);
  std::optional<rrdRows> get(const std::string& key, model::TimePoint now);
  void put(const std::string& key, rrdRows rows, model::TimePoint now);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<model::TimePoint, rrdRows>> m_;
  std::optional<model::TimePoint> pruned_;
};

struct target {
  model::EntityRef ref;
  sample s;
};

// "hour", "day", "week", "month" or "year" for a window starting at from.
std::string timeframeFor(model::TimePoint from, model::TimePoint now);
bool applies(std::string_view metric, const model::Kind& kind);
// Cuts to 200 bytes with control characters as spaces, invalid UTF-8 as U+FFFD.
std::string printable(std::string_view s);


class Module final : public module::Module, public module::SeriesQuerier, public module::Actor {
 public:
  explicit Module(base::Clock* clock = nullptr);
  ~Module() override;

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;

  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;

  std::vector<module::Action> Actions() override;
  base::Result<module::ActionResult> Do(const base::Context& ctx, const module::ActionRequest& req) override;

  // Stores a successful read's results.
  void keep(std::shared_ptr<const built> w, model::TimePoint at);

  // Test seams: the task wait's bounds.
  base::Duration taskTimeout = 5 * base::Minute;
  base::Duration taskPoll = base::Second;

  // The rows of every target, or the first failed target's error after all
  // requests ended.
  base::Result<std::vector<rrdRows>> rrds(const base::Context& ctx, const client& c, const std::vector<target>& ts,
                                          const std::string& timeframe, model::TimePoint now);

 private:
  void setHealth(data::Health h);
  model::TimePoint now() const;
  std::vector<target> targets(const data::SeriesQuery& q);
  struct guestInfo {
    std::string name, node, path;
    std::shared_ptr<const client> c;
  };
  base::Result<guestInfo> guest(const model::EntityRef& ref);
  base::Error await(const base::Context& ctx, const client& c, const std::string& node, const std::string& task);

  base::Clock* clock_;
  base::Published<data::Health> health_;
  rrdCache cache_;

  std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  std::shared_ptr<const client> client_;
  std::shared_ptr<const built> last_;  // ents, samples and placement of the last successful read
  model::TimePoint readAt_{};
};

std::unique_ptr<module::Module> New();
bool Registered();

}  // namespace vantrel::proxmox
