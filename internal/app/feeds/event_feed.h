#pragma once
// The events of a paused time window, asked of the module instances that
// answer event queries, off the main thread, one window at a time; the
// gathered events are handed over at a later poll. A live window is never
// asked.
//
// Threads: the feed belongs to the main thread. Each fetch runs on a task of
// its own that reads only its context, the source list (fixed at
// construction), the turned-off view, the logger and the results queue.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "internal/app/world/sources.h"
#include "internal/app/feeds/tasks.h"
#include "sdk/data/window.h"
#include "sdk/module/module.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::app {

struct eventSource {
  std::string name;
  std::shared_ptr<module::Module> owner;  // keeps q alive
  module::EventQuerier* q = nullptr;
};

struct eventsFetched {
  uint64_t id = 0;
  data::TimeWindow win;
  std::vector<model::Event> events;
};

class eventFeed {
 public:
  static constexpr int kLimit = 5000;
  static constexpr auto kDeadline = std::chrono::seconds(5);

  // One source per instance whose module answers event queries, in order.
  eventFeed(const std::vector<modhost::Instance>& instances, heldBack held, std::shared_ptr<kernel::Logger> log);
  ~eventFeed();
  eventFeed(const eventFeed&) = delete;
  eventFeed& operator=(const eventFeed&) = delete;

  // Once per tick: the caller's data window and whether events are wanted.
  std::pair<std::vector<model::Event>, bool> poll(model::TimePoint from, model::TimePoint to, bool wanted);
  // Cancels and forgets the running fetch.
  void stop();
  // stop, then waits for every fetch task to end.
  void drain();
  size_t sources() const { return mods_.size(); }

 private:
  struct fetch {
    uint64_t id = 0;
    base::CancelFunc cancel;
  };
  void start();

  std::vector<eventSource> mods_;
  heldBack held_;
  std::shared_ptr<kernel::Logger> log_;
  std::shared_ptr<base::Chan<eventsFetched>> done_;
  data::TimeWindow want_;
  std::optional<fetch> running_;
  uint64_t fetches_ = 0;
  taskGroup fetching_;
};

}  // namespace vantrel::app
