/*
 * Gathers events on a background task and hands them to a later poll. A change of window makes
 * poll cancel the running fetch and start another; the task answers through a queue it shares with
 * the feed. Each fetch has its own id, so a result that arrives after its fetch was replaced is
 * recognised and dropped.
 */
#include "internal/app/feeds/event_feed.h"

#include "internal/kernel/log.h"

namespace vantrel::app {

eventFeed::eventFeed(const std::vector<modhost::Instance>& instances, heldBack held,
                     std::shared_ptr<kernel::Logger> log)
    : held_(held), log_(std::move(log)), done_(std::make_shared<base::Chan<eventsFetched>>(8)) {
  for (const auto& inst : instances)
    if (auto* q = dynamic_cast<module::EventQuerier*>(inst.Module.get()))
      mods_.push_back(eventSource{inst.Name.str(), inst.Module, q});
}

eventFeed::~eventFeed() { drain(); }

std::pair<std::vector<model::Event>, bool> eventFeed::poll(model::TimePoint from, model::TimePoint to, bool wanted) {
  fetching_.prune();
  data::TimeWindow win = wanted ? data::TimeWindow{from, to} : data::TimeWindow{};
  // The window is remembered after its fetch ends, so an unchanged one is not asked again, even if
  // queries failed.
  if (win.From != want_.From || win.To != want_.To) {
    stop();
    want_ = win;
    if (wanted) start();
  }
  while (auto r = done_->TryRecv()) {
    if (!running_ || r->id != running_->id) continue;
    running_.reset();
    return {std::move(r->events), true};
  }
  return {{}, false};
}

void eventFeed::stop() {
  if (!running_) return;
  running_->cancel();
  running_.reset();
}

void eventFeed::drain() {
  stop();
  fetching_.wait();
}

void eventFeed::start() {
  uint64_t id = ++fetches_;
  // Stopping cancels `live`; the deadline bounds only the questions, so the
  // final send waits for room or for a stop, never longer.
  auto [live, cancel] = base::WithCancel(base::Background());
  running_ = fetch{id, cancel};
  // Everything is captured by copy, so the task never touches the feed's own members.
  fetching_.start([id, live = live, cancel = cancel, win = want_, mods = mods_, held = held_, log = log_,
                    done = done_] {
    auto [ctx, release] = base::WithTimeout(live, kDeadline);
    module::EventQuery q;
    q.Window = win;
    q.Limit = kLimit;
    eventsFetched out{id, win, {}};
    for (const auto& s : mods) {
      if (held.Has(s.name)) continue;
      auto got = s.q->QueryEvents(ctx, q);
      // Tests live rather than ctx: a stop discards everything, while a passed deadline keeps what
      // was already gathered.
      if (base::Is(live.Err(), base::ErrCanceled)) {
        out.events.clear();
        break;
      }
      if (!got) {
        if (!base::Is(got.error(), module::ErrNotOffered))
          log->Warn("event query failed", {{"module", s.name}, {"err", modhost::Scrub(got.error().Text())}});
        continue;
      }
      // At most kLimit from one instance, the newest when it sent more.
      size_t skip = got->size() > size_t(kLimit) ? got->size() - size_t(kLimit) : 0;
      // With 5200 events from one source, skip is 200 and the last 5000 are kept.
      for (size_t i = skip; i < got->size(); i++) out.events.push_back(std::move((*got)[i]));
    }
    release();
    (void)done->Send(live, std::move(out));
    // Must follow the send, which gives up once live is cancelled.
    cancel();
  });
}

}  // namespace vantrel::app
