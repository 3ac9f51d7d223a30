#pragma once
// The Alertmanager's alerts: each pinned to the entity it is about (a target,
// a host, a job or the server), shown as an alert entity that raises that
// entity's status, with events for what changed between two readings; and
// the silence and unsilence actions.
//
// Threading: pure functions over their arguments; the module calls them on
// the refresh thread (reading) or the caller's (actions), never sending
// under its lock.
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/model/record.h"
#include "sdk/module/action.h"
#include "modules/prometheus/world.h"

namespace vantrel::prometheus {

struct amAlert {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  int64_t startsAt = 0;  // Unix nanoseconds
  std::string fingerprint;
  std::string state;
  std::vector<std::string> silencedBy;
  std::vector<std::string> inhibitedBy;
};

struct alertOn {
  amAlert a;
  model::EntityRef on;
};

using alertMap = std::map<std::string, alertOn>;  // by fingerprint

// The alerts of a raw answer, read without building a document; on a
// malformed answer none and the error.
[[nodiscard]] base::Error readAlertList(std::string_view body, std::vector<amAlert>& out);
std::string alertName(const amAlert& a);
// "silenced", "inhibited", "muted", or empty when it fires.
std::string mutedReason(const amAlert& a);
model::StatusLevel alertLevel(const amAlert& a);
model::Severity alertSeverity(const amAlert& a);

// The target entity of each scrape key (scraped turned round).
struct scrapeKeyHash {
  size_t operator()(const scrapeKey& k) const noexcept {
    return std::hash<std::string>{}(k.job) * 1000003u ^ std::hash<std::string>{}(k.instance);
  }
};
using targetIndex = std::unordered_map<scrapeKey, model::EntityRef, scrapeKeyHash>;
targetIndex indexTargets(const world& w);
model::EntityRef alertTarget(const world& w, const targetIndex& idx, const std::map<std::string, std::string>& labels);
model::EntityRef alertTarget(const world& w, const std::map<std::string, std::string>& labels);
alertMap matched(const world& w, std::vector<amAlert> alerts);
alertMap rematched(const world& w, const alertMap& held);
std::vector<model::Event> alertEvents(const model::ModuleID& id, const alertMap& held, const alertMap& now,
                                      model::TimePoint at);
// Adds the alert entities with their member_of edges, and marks the
// entities they are pinned to.
void showAlerts(world& w, const alertMap& alerts);

// The two actions on alert entities.
std::vector<module::Action> alertActions();
// 1h, 1h30m, 15m, 2h15m30s.
std::string shortSpan(base::Duration d);
// "Tue 09:30" in local time, with English weekday names.
std::string weekdayTime(int64_t unixNano);
// The silence body of a new silence for an alert.
std::string silenceBody(const amAlert& a, const model::ModuleID& id, int64_t from, int64_t to);

}  // namespace vantrel::prometheus
