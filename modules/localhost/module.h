#pragma once
// The module of kind "localhost": this machine polled on an interval into
// one snapshot and then deltas, with series answered from rings.
//
// Threading: Run polls and sends on its own thread; Configure, Discover,
// Search, QuerySeries and QueryEvents may come from any thread and take mu_,
// which is never held across a send. Health and Metrics never wait for a poll.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "sdk/data/health.h"
#include "sdk/data/series.h"
#include "sdk/module/eventlog.h"
#include "sdk/module/module.h"
#include "sdk/module/options.h"
#include "sdk/module/tracker.h"
#include "modules/localhost/geoip.h"
#include "modules/localhost/journal.h"
#include "modules/localhost/reader.h"
#include "modules/localhost/series.h"
#include "modules/localhost/units.h"
#include "modules/localhost/world.h"

namespace vantrel::localhost {

struct geoipOptions {
  std::string city;
  std::string asn;
  void Describe(module::Fields& f) {
    f.Field("city", city);
    f.Field("asn", asn);
  }
};

struct placeOptions {
  std::optional<float> lat;
  std::optional<float> lon;
  void Describe(module::Fields& f) {
    f.Field("lat", lat);
    f.Field("lon", lon);
  }
  [[nodiscard]] base::Error validate() const;
  // Known only when both are set.
  model::Place place() const;
};

struct options {
  base::Duration interval = 2 * base::Second;
  base::Duration history = base::Hour;
  bool processes = true;
  base::Duration process_history = 5 * base::Minute;
  bool commands = true;
  std::string root = "/";
  std::vector<std::string> units = {"service", "socket", "timer", "target", "path"};
  std::string journal = "warning";
  int64_t journal_backlog = 100;
  base::Duration keep_stopped = base::Hour;
  bool connections = false;
  int64_t connection_limit = 500;
  base::Duration connection_keep = 60 * base::Second;
  geoipOptions geoip;
  placeOptions place;

  int priority = 4;  // derived from journal: -1 for off, else 0 (emerg) to 7 (debug)

  void Describe(module::Fields& f);
};

// Checks the options in their order, cleans root, expands "~/" in the GeoIP
// paths and sets priority; the first failure is returned.
[[nodiscard]] base::Error validate(options& o);

class Module final : public module::Module, public module::SeriesQuerier, public module::EventQuerier {
 public:
  // What the module reads the live machine with; tests give their own.
  struct parts {
    reader::statfsFunc statfs;
    reader::addrsFunc addrs;  // interface addresses; may be empty
    base::Clock* clock = nullptr;
    std::shared_ptr<system> sys;  // units and journal of the live machine; may be null
    base::Duration journalRetry = 30 * base::Second;
    reader::socketsFunc sockets;  // the live socket listing; may be empty
  };

  Module();
  explicit Module(parts p);
  ~Module() override;

  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;

  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override;

  base::Result<model::ChangeSet> Discover(const base::Context& ctx);
  base::Result<std::vector<model::EntityRef>> Search(const base::Context& ctx, std::string_view query, int limit);

  // One poll at wall time wall and steady time steady: the change set since
  // the previous one.
  model::ChangeSet poll(const base::Context& ctx, timePoint wall, std::chrono::steady_clock::time_point steady);
  // A tick of the run loop: polls and sends the change set as a delta,
  // except an empty one while readings fail.
  [[nodiscard]] base::Error tick(const base::Context& ctx, module::Sink& sink, timePoint wall,
                                 std::chrono::steady_clock::time_point steady);
  void stop();
  void setJournalNote(std::string note);

  // The journal: the follower's body, one run of the child (the cursor of
  // the last entry queued), and a batch of entries as a change set of events.
  void followJournal(const base::Context& ctx, system& sys, base::Queue<journalEntry>& q);
  std::string readJournal(const base::Context& ctx, system& sys, std::string cursor, base::Queue<journalEntry>& q);
  model::ChangeSet logged(const std::vector<journalEntry>& batch);

 private:
  base::Result<std::shared_ptr<sample>> readLocked(timePoint wall);
  std::string noteLocked() const;
  void setHealth(data::Health h);
  std::vector<model::EntityRef> sortedRefsLocked() const;
  buildInput buildInputLocked() const;
  // With the connection step: state, keep, limit and GeoIP.
  buildInput pollInputLocked();

  // The connection view of a sample, stored in it; its socket note becomes
  // the connection state's read text.
  void connectionView(const std::shared_ptr<sample>& s);
  std::vector<model::Event> listenEvents(const sample& s);

  void listUnitsLocked(const base::Context& ctx, sample& s);
  std::vector<model::Event> stateEventsLocked(const std::vector<unitChange>& changes) const;
  model::EntityRef eventEntityLocked(const journalEntry& e) const;

  parts parts_;

  mutable std::mutex pubMu_;  // guards health_ and metrics_ only
  data::Health health_;
  std::vector<module::Metric> metrics_;

  mutable std::mutex mu_;
  model::ModuleID name_;
  options opts_;
  bool configured_ = false;
  uint64_t pageSize_ = 4096;
  std::unique_ptr<reader> reader_;
  world world_;
  std::shared_ptr<sample> last_;
  module::Tracker tracker_;
  seriesStore series_;
  module::EventLog events_{1000};
  std::string journalNote_;
  std::unique_ptr<unitWatcher> units_;
  system* journal_ = nullptr;  // the followed journal's system; null when off
  std::unique_ptr<locator> geo_;  // GeoIP of remote addresses; null when not configured
  connState conns_;
  bool running_ = false;
};

// The kind's factory as it is registered.
std::unique_ptr<module::Module> New();
// True once the kind is in the default registry; calling it also keeps the
// registration linked into a program.
bool Registered();

}  // namespace vantrel::localhost
