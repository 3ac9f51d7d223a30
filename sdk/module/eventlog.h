#pragma once
// A module's bounded store of recent events: the newest Cap are kept, and a
// query gives the newest matching ones, oldest first (none for a negative
// limit). No lock of its own: the module keeps it under the lock that guards
// its other state.
#include <cstddef>
#include <vector>

#include "sdk/model/record.h"
#include "sdk/module/module.h"

namespace vantrel::module {

class EventLog {
 public:
  // cap is a positive count.
  explicit EventLog(size_t cap) : cap_(cap) {}

  void Add(const std::vector<model::Event>& events);
  void Add(const model::Event& e) { Add(std::vector<model::Event>{e}); }
  std::vector<model::Event> Query(const EventQuery& q) const;

  size_t Len() const { return events_.size(); }
  size_t Cap() const { return cap_; }

 private:
  std::vector<model::Event> events_;  // first added first
  size_t cap_;
};

EventLog NewEventLog(size_t cap);

// A log that was never made answers with nothing.
std::vector<model::Event> Query(const EventLog* log, const EventQuery& q);

}  // namespace vantrel::module
