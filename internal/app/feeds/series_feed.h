#pragma once
// Metric series asked for what a lens shows: a feed follows a list of
// series references, turns the window and the drawn width into a step,
// groups the references into as few module queries as it can (at most 100
// entities a query; a ranking instance's list whole), runs up to four of
// them at once off the main thread, thins every answer to the width, keeps
// it in the process's one series cache and hands it over at a later poll.
// Partial results flow while a follow list loads for the first time; a
// live or failed result is asked again every 5 s.
//
// Threads: a feed and everything it shares with its siblings (instances,
// the turned-off view) belong to the main thread. A fetch runs on a task of
// its own with up to four workers; they read only the jobs resolved before
// it started, the clock, the cache (which locks itself), the logger and the
// feed's results queue.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "internal/app/feeds/catalogue.h"
#include "internal/app/world/sources.h"
#include "internal/app/feeds/tasks.h"
#include "sdk/data/cache.h"
#include "sdk/data/series.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::app {

// What a result answers: the follow list's generation, the aligned window
// and the step. All zero: nothing.
struct seriesView {
  uint64_t set = 0;
  data::TimeWindow win;
  base::Duration step;
  bool operator==(const seriesView& o) const {
    return set == o.set && win.From == o.win.From && win.To == o.win.To && step == o.step;
  }
};

// A series result as a feed hands it to a lens.
struct fetched {
  uint64_t id = 0;  // 0: served from the cache
  seriesView view;
  bool live = false;
  bool failed = false;   // a query failed, or the fetch was cancelled
  bool partial = false;  // more of the same fetch follows
  bool ranked = false;   // a query asked for the top entities
  std::vector<data::SeriesPtr> series;
};

// One query to one instance.
struct seriesJob {
  std::string mod;
  std::shared_ptr<module::Module> owner;  // keeps q alive
  module::SeriesQuerier* q = nullptr;
  data::SeriesQuery query;
};

class seriesFeed {
 public:
  static constexpr int kCachePoints = 1'048'576;
  static constexpr int64_t kMaxPoints = 11'000;
  static constexpr int kChunk = 100;
  static constexpr int kWorkers = 4;
  static constexpr auto kRefresh = std::chrono::seconds(5);
  static constexpr base::Duration kKeep = 10 * base::Minute;

  // The application's feed: the instances by name, a new cache of
  // kCachePoints, time-out 5 s. clock (wall time for windows and the cache,
  // steady time for refreshes) and log outlive the feed and its siblings.
  seriesFeed(const std::vector<modhost::Instance>& instances, std::shared_ptr<kernel::Logger> log, base::Clock& clock);
  // Stops the running fetch and waits for every fetch task.
  ~seriesFeed();
  seriesFeed(const seriesFeed&) = delete;
  seriesFeed& operator=(const seriesFeed&) = delete;

  // A feed sharing the instances, the turned-off view, cache, logger, clock
  // and time-out, with a results queue of its own.
  std::unique_ptr<seriesFeed> sibling() const;
  // Refills the shared instances; every sibling sees them.
  void use(const std::vector<modhost::Instance>& instances);
  // The turned-off sources, never asked nor offered (every sibling).
  void hold(heldBack held);
  void setTimeout(base::Duration d);

  // ---- what is followed (main thread) ----
  void open(std::span<const model::EntityRef> entities);
  void openHeadlines(std::span<const model::EntityRef> entities);
  void follow(std::vector<data::SeriesRef> refs);
  void setTop(int64_t n);
  void close();
  void stop();
  // Stops, then waits for every fetch task to end.
  void drain();

  // Once per tick: the lens's data window, its point budget (0 while not
  // shown) and whether the window is live. A result that arrived or was
  // served from the cache; nothing otherwise.
  std::optional<fetched> poll(model::TimePoint from, model::TimePoint to, int64_t px, bool live);

  // The offered metrics answering for the entity, without the extra ones.
  std::vector<module::Metric> metrics(const model::EntityRef& entity) const;
  // One entry per offered metric, then each joined metric once more for
  // every instance (by name, not turned off) that lacks it.
  std::vector<grid::Metric> catalogue() const;
  // The instances sorted by name.
  std::vector<modhost::Instance> instances() const;
  // What the instances that answer series offer, by instance name, then in
  // each module's order; the turned-off ones left out.
  std::vector<toolMetric> offered() const;
  // The queries that fetch the followed references for a view.
  std::vector<seriesJob> queries(const seriesView& v) const;

  // The turned-off view and the logger every sibling shares.
  heldBack held() const { return sh_->held; }
  std::shared_ptr<kernel::Logger> logger() const { return sh_->log; }
  data::Cache& cache() const { return *sh_->cache; }
  std::shared_ptr<data::Cache> sharedCache() const { return sh_->cache; }
  bool on() const { return on_; }
  bool running() const { return running_.has_value(); }
  uint64_t fetches() const { return fetches_; }
  const seriesView& want() const { return want_; }
  const seriesView& shown() const { return shown_; }
  const std::vector<data::SeriesRef>& refs() const { return refs_; }
  int64_t top() const { return top_; }

 private:
  struct shared {
    std::map<std::string, modhost::Instance, std::less<>> mods;
    heldBack held;
    std::shared_ptr<data::Cache> cache;
    std::shared_ptr<kernel::Logger> log;
    base::Clock* clock = nullptr;
    base::Duration timeout = 5 * base::Second;
  };
  struct inflight {
    uint64_t id = 0;
    seriesView view;
    bool live = false;
    base::CancelFunc cancel;
  };
  explicit seriesFeed(std::shared_ptr<shared> sh);

  void track(model::TimePoint from, model::TimePoint to, int64_t px, bool live);
  std::optional<fetched> arrived();
  void deliver(const fetched& r);
  bool cached(fetched& out);
  void fetch();

  std::shared_ptr<shared> sh_;
  int64_t top_ = 0;
  bool ranked_ = false;
  std::shared_ptr<base::Chan<fetched>> done_;
  bool on_ = false;
  std::vector<data::SeriesRef> refs_;
  uint64_t set_ = 0;
  std::vector<model::EntityRef> ents_;
  seriesView want_;
  int64_t px_ = 0;
  bool live_ = false;
  seriesView shown_;
  base::Clock::SteadyTime due_{};
  bool failed_ = false;
  uint64_t fetches_ = 0;
  std::optional<inflight> running_;
  taskGroup fetching_;
};

// The first metric of the lowest unit rank ("seconds"; then "ratio" and
// "percent"; then the rest); null for none.
const module::Metric* headline(std::span<const module::Metric> metrics);

}  // namespace vantrel::app
