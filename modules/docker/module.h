#pragma once
// The module of kind "docker": one Docker or Podman engine read every
// interval (and 250 ms after an engine event) into a world of its host,
// containers, images, networks, volumes and compose projects, sent as a
// snapshot and then deltas; engine events as world events; and sampled
// statistics of the running containers that queries ask about.
//
// Threading: Run owns the loop's reader and starts two threads of its own
// (the event watcher and the sampler), joined before it returns. mu_ guards
// the configured state and the last world, held only to copy or replace
// them, never across a request. Health reads an atomically replaced record.
// QuerySeries runs on the caller's thread; the sampler has a lock of its own
// that is never taken while mu_ is held.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/published.h"
#include "base/wakeup.h"
#include "modules/docker/client.h"
#include "modules/docker/options.h"
#include "modules/docker/world.h"
#include "sdk/data/health.h"
#include "sdk/data/series.h"
#include "sdk/module/module.h"
#include "sdk/module/tracker.h"

namespace vantrel::docker {

using runningMap = std::map<model::EntityRef, std::string>;

// One sample of a container's counters.
struct reading {
  model::TimePoint at{};
  double cpu = 0, rx = 0, tx = 0, read = 0, write = 0, memUsed = 0;
};
// A one-shot statistics answer turned into a reading taken at t.
reading readingOf(const nlohmann::json& stats, model::TimePoint t);

inline constexpr int kMetricCount = 6;
inline constexpr int kRingPoints = 360;

// The histories of the containers somebody asked about.
class sampler {
 public:
  sampler(int max, base::Duration keep, base::Clock* clock) : max_(max), keep_(keep), clock_(clock) {}

  // Refreshes the asked time of every known target, then adds new ones while
  // there is room; the newly watched ones.
  runningMap watch(const runningMap& targets);
  bool watched(const model::EntityRef& r);
  // Keeps the histories of running containers asked for within keep.
  runningMap prune(const runningMap& running);
  // Samples one after another; a reading is stamped no later than latest
  // when that lies at most 10 s before the clock.
  void sampleAll(const base::Context& ctx, client& c, const runningMap& containers,
                 std::optional<model::TimePoint> latest = std::nullopt);
  void record(const model::EntityRef& r, const reading& x);
  std::vector<data::Point> points(const model::EntityRef& r, int metric, const data::SeriesQuery& q);
  // Every interval (not at once): prune with the running containers, then
  // sample what is left; until ctx ends.
  void run(const base::Context& ctx, client& c, base::Duration interval, const std::function<runningMap()>& running);
  size_t size();

 private:
  struct history {
    std::string id;
    model::TimePoint asked{};
    std::optional<reading> last;
    std::array<std::optional<data::Ring>, kMetricCount> rings;
    void add(int metric, data::Point p);
  };
  bool evictLocked(model::TimePoint now);

  int max_;
  base::Duration keep_;
  base::Clock* clock_;
  std::mutex mu_;
  std::map<model::EntityRef, history> hist_;
};

// An engine event as a world event, when it is one.
std::optional<model::Event> toEvent(const model::ModuleID& instance, const nlohmann::json& ev);
// Waits for the timer's deadline or a wake (then 250 ms more); false when ctx ends.
bool waitFor(const base::Context& ctx, base::Clock& clock, base::Clock::SteadyTime deadline, base::Wakeup& wake);

class Module final : public module::Module, public module::SeriesQuerier {
 public:
  explicit Module(base::Clock* clock = nullptr);
  ~Module() override;

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;

  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;

  // The last world's entities and running containers, stored for queries.
  void keep(module::EntityMap ents, runningMap running);
  runningMap runningNow();
  options optionsNow();

 private:
  void setHealth(data::Health h);
  runningMap targets(const data::SeriesQuery& q);

  base::Clock* clock_;
  base::Published<data::Health> health_;

  std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  std::shared_ptr<client> client_;
  module::EntityMap ents_;
  runningMap running_;
  std::shared_ptr<sampler> stats_;
};

// The engine's event stream until it ends; whether it connected.
bool streamEvents(const base::Context& ctx, client& c, const model::ModuleID& instance,
                  base::Chan<model::Event>& events, base::Wakeup& wake);
// Follows the stream, reconnecting with back-off, until ctx ends.
void watchEvents(const base::Context& ctx, base::Clock& clock, client& c, const model::ModuleID& instance,
                 base::Chan<model::Event>& events, base::Wakeup& wake);

std::unique_ptr<module::Module> New();
bool Registered();

}  // namespace vantrel::docker
