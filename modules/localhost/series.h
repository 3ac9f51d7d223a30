#pragma once
// Machine series: the metric table, fixed-size rings of points and the
// recorder that turns two successive samples into one point per entity and
// metric.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "sdk/data/series.h"
#include "sdk/module/module.h"
#include "sdk/model/ref.h"
#include "sdk/model/value.h"
#include "modules/localhost/sample.h"
#include "modules/localhost/world.h"

namespace vantrel::localhost {

using metric = module::Metric;

// The kind's thirteen metrics.
const std::vector<metric>& metricTable();
// The table with net.receive and net.transmit also of processes and remotes,
// as the module holds it while it reads sockets.
std::vector<metric> connectionMetrics();
// Whether the first row named name lists kind.
bool applies(const std::vector<metric>& metrics, std::string_view name, std::string_view kind);
// The unit of the first row named name; empty when none.
model::Unit unitOf(const std::vector<metric>& metrics, std::string_view name);

using seriesStore = std::unordered_map<data::SeriesRef, data::Ring>;

// The most points a ring holds, whatever history and interval ask for.
inline constexpr int kMachineRingCap = 86'400;
inline constexpr int kProcessRingCap = 7'200;

struct seriesLimits {
  base::Duration interval;
  base::Duration history;
  base::Duration processHistory;
};
// Points kept for a series of an entity of that kind.
int ringCapacity(const seriesLimits& l, std::string_view kind);
// The health note's text when a cap shortens the history; empty otherwise.
std::string capNote(const seriesLimits& l);

// One poll's recording: world, current sample and the previous one.
class recorder {
 public:
  recorder(seriesStore& store, const std::vector<metric>& metrics, const seriesLimits& limits, uint64_t pageSize,
           const world& w, const sample& now, const sample* before);

  void record();
  void put(const model::EntityRef& entity, std::string_view metric, double v);
  // The same where the caller knows the entity's kind (no parse of the reference).
  void put(const model::EntityRef& entity, std::string_view kind, std::string_view metric, double v);

 private:
  void machine();
  void devices();
  void processes();
  void connections();  // net.receive and net.transmit of processes and remotes
  void prune();
  model::EntityRef ref(std::string_view kind, std::string_view native) const;

  seriesStore& store_;
  const std::vector<metric>& metrics_;
  const seriesLimits& limits_;
  uint64_t pageSize_;
  const world& w_;
  const sample& now_;
  const sample* before_;
  double elapsed_ = 0;  // seconds of steady time between the samples
  int64_t at_ = 0;      // the current sample's Unix nanoseconds
  std::string source_;
};

// CPU share in percent from two counter readings; 0 when total did not grow
// or busy went down.
double cpuShare(const cpuTimes& now, const cpuTimes& before);

}  // namespace vantrel::localhost
