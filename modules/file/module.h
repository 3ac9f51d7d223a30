#pragma once
// The module of kind "file": the configured data files read into one world,
// sent once as a snapshot and then as deltas while the files are followed
// through change notification on their folders and a periodic rescan; with
// replay on, the recording is moved so that it ends when it was first loaded.
//
// Threading: Run and its following loop run on the host's thread for the
// instance; Configure, Discover, Search, QuerySeries and QueryEvents may come
// from any thread. mu_ serialises all of them, and reading and merging the
// files happens under it. Health is published whole and read without mu_;
// the catalogue is written by Configure only.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/published.h"
#include "modules/file/load.h"
#include "modules/file/options.h"
#include "modules/file/state.h"
#include "sdk/data/health.h"
#include "sdk/data/series.h"
#include "sdk/module/eventlog.h"
#include "sdk/module/module.h"
#include "sdk/module/tracker.h"

namespace vantrel::file {

class watcher;

// How long a burst of notifications is let settle before the files are read.
inline constexpr base::Duration kDebounce = 50 * base::Millisecond;
// The module's own event store keeps this many of the newest events.
inline constexpr size_t kEventCap = 10000;

class Module final : public module::Module, public module::SeriesQuerier, public module::EventQuerier {
 public:
  // clock: wall time of refreshes and replay; the system clock when null.
  explicit Module(base::Clock* clock = nullptr);
  ~Module() override;

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;

  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override;

  base::Result<model::ChangeSet> Discover(const base::Context& ctx);
  base::Result<std::vector<model::EntityRef>> Search(const base::Context& ctx, std::string_view text, int limit);

  // How many times a data file was read since configuration.
  uint64_t reads() const;
  // How many entity digests the run's change tracking has computed.
  uint64_t digests() const;
  // One periodic rescan as Run's timer makes it: rereads the files whose size
  // or time changed and gives what changed since the last refresh.
  model::ChangeSet Rescan();

 private:
  using pathSet = std::set<std::string>;

  [[nodiscard]] base::Error follow(const base::Context& ctx, module::Sink& sink, watcher* w);
  void watchDirs(watcher* w) const;
  model::ChangeSet refresh(const base::Context& ctx, model::TimePoint at, const pathSet& changed);
  // Under mu_.
  void reloadLocked(const base::Context& ctx, const pathSet& changed);
  void replayLocked(bool eventsMerged);
  std::vector<model::Event> newEventsLocked(model::TimePoint at);
  std::vector<model::EntityRef> sortedRefsLocked() const;
  model::TimePoint now() const;

  base::Clock* clock_;
  base::Published<data::Health> health_;
  std::vector<module::Metric> catalogue_;
  pathSet paths_;

  mutable std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  std::vector<loaded> files_;
  state world_;
  module::Tracker tracker_;
  // tracker_ has seen world_ as it is now: a refresh that reads no file has
  // nothing to send and skips the tracker.
  bool tracked_ = false;
  // Files read again since tracker_ last looked, by index: only their
  // entities are digested; the others keep their address and content.
  std::vector<bool> renewed_;
  // Since tracker_ last looked, every merge was of one file: only these
  // entries of world_ can differ, and tracker_ looks at them alone.
  bool partial_ = false;
  std::unordered_set<model::EntityRef> touchedRefs_;
  std::unordered_set<model::EdgeKey> touchedEdges_;
  // world_'s events or reports changed since the last refresh.
  bool news_ = false;
  std::unordered_set<std::string> reported_;
  std::unordered_set<std::string> sent_;
  module::EventLog events_{kEventCap};
  uint64_t seq_ = 0;
  std::optional<base::Duration> shift_;
  uint64_t reads_ = 0;
};

// The metrics the sources' series mappings carry, sorted by name.
std::vector<module::Metric> catalogue(const options& o);

// The kind's factory as it is registered.
std::unique_ptr<module::Module> New();
// True once the kind is in the default registry; calling it also keeps the
// registration linked into a program.
bool Registered();

}  // namespace vantrel::file
