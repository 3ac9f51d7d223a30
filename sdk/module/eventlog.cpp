#include "sdk/module/eventlog.h"

#include <algorithm>

namespace vantrel::module {

void EventLog::Add(const std::vector<model::Event>& events) {
  events_.insert(events_.end(), events.begin(), events.end());
  if (events_.size() > cap_) {
    // Erasing from the front moves the newest cap_ down and destroys the
    // freed slots, so no dropped event stays reachable.
    events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(cap_));
  }
}

std::vector<model::Event> EventLog::Query(const EventQuery& q) const {
  std::vector<model::Event> out;
  if (q.Limit < 0) return out;
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (q.Limit != 0 && out.size() >= static_cast<size_t>(q.Limit)) break;
    if (q.Matches(*it)) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

EventLog NewEventLog(size_t cap) { return EventLog(cap); }

std::vector<model::Event> Query(const EventLog* log, const EventQuery& q) {
  if (log == nullptr) return {};
  return log->Query(q);
}

}  // namespace vantrel::module
