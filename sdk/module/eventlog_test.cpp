/*
 * Checks the event log's bound and its query filters against small hand-made events whose IDs
 * stand for them in the expected lists. The helpers place events at fixed hours from the clock's
 * epoch, so no result depends on the current time, and reduce an answer to its IDs, so that order
 * and membership are compared at once.
 */
#include "sdk/module/eventlog.h"

#include <gtest/gtest.h>

namespace vantrel::module {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

model::TimePoint at(int hour, int minute = 0) { return model::TimePoint(hours(hour) + minutes(minute)); }

model::Event ev(std::string id, model::Severity sev = model::Severity::Info, std::string entity = "",
                model::TimePoint t = at(10), std::string kind = "unit") {
  return model::Event{std::move(id), model::EntityRef(entity), t, sev, std::move(kind), "", {}, "web"};
}

std::vector<std::string> ids(const std::vector<model::Event>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.ID);
  return out;
}

TEST(EventLog, KeepsTheNewest) {
  EventLog log = NewEventLog(3);
  // The whole batch of five goes in before the cut to 3, so one call both fills the log and drops
  // 1 and 2.
  log.Add({ev("1"), ev("2"), ev("3"), ev("4"), ev("5")});
  EXPECT_EQ(ids(log.Query({})), (std::vector<std::string>{"3", "4", "5"}));
  log.Add(ev("6"));
  EXPECT_EQ(ids(log.Query({})), (std::vector<std::string>{"4", "5", "6"}));
}

TEST(EventLog, Queries) {
  using S = model::Severity;
  // A cap far above five events, so nothing is dropped and the cases differ by query alone. early
  // is added last though its time is 9:59: the log keeps the order of adding, so a limit of 2
  // gives crit and early.
  EventLog log(100);
  log.Add({ev("debug", S::Debug, "web/host/a"), ev("info", S::Info, "web/host/b"), ev("warn", S::Warn),
           ev("crit", S::Critical, "web/host/a", at(11), "alert"), ev("early", S::Error, "", at(9, 59))});
  struct Case {
    EventQuery q;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"debug", "info", "warn", "crit", "early"}},
      {{.Limit = 2}, {"crit", "early"}},
      {{.Limit = -1}, {}},
      {{.MinSeverity = S::Warn}, {"warn", "crit", "early"}},
      {{.Entities = {"web/host/a"}}, {"debug", "crit"}},  // events without an entity are left out
      {{.Kinds = {"alert"}}, {"crit"}},
      {{.Window = {at(10), at(11)}}, {"debug", "info", "warn"}},  // 10:00 in, 11:00 out
      {{.Window = {at(10), at(11)}, .MinSeverity = S::Info, .Limit = 1}, {"warn"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(ids(log.Query(tc.q)), tc.want);
  EXPECT_TRUE(Query(nullptr, {}).empty());
}

}  // namespace
}  // namespace vantrel::module
