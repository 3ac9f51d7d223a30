#pragma once
// What one reading of the server's active targets becomes: the server, its
// jobs, a target entity per target (a host, or the job's kind) and the hosts
// the targets run on, joined by member_of and runs_on, each with a status
// from the targets' health.
//
// Threading: pure functions over their arguments.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "sdk/model/record.h"
#include "sdk/module/tracker.h"

namespace vantrel::prometheus {

// The identity of one target.
struct scrapeKey {
  std::string job;
  std::string instance;
  auto operator<=>(const scrapeKey&) const = default;
};

// One entry of the targets answer's activeTargets.
struct target {
  std::map<std::string, std::string> labels;
  std::string scrapeUrl;
  std::string lastError;
  double lastScrapeDuration = 0;
  std::string health;
  std::string scrapeInterval;
};

struct world {
  module::EntityMap ents;
  module::EdgeMap edges;
  model::ModuleID src;
  model::EntityRef server;
  std::map<std::string, std::string> hostNames;               // host part of an instance -> node name
  std::unordered_map<model::EntityRef, scrapeKey> scraped;    // target entity -> the target it stands for
  base::Duration interval;                                     // longest scrape interval; zero when none read
};

using nodeNames = std::map<scrapeKey, std::string>;

world buildWorld(const model::ModuleID& id, const std::string& serverHost,
                 const std::map<std::string, model::Kind>& kinds, const nodeNames& names,
                 const std::vector<target>& targets);

// The host part of "host:port" (IPv6 without brackets), else the instance
// with "[" and "]" trimmed from both ends.
std::string hostOf(std::string_view instance);
model::Status targetStatus(const target& t);
model::AttrMap targetAttrs(const target& t);
model::Status hostStatus(const std::vector<const target*>& on);
model::Status jobStatus(const std::vector<std::string>& health);
// The non-empty texts joined by "; ".
std::string notes(const std::vector<std::string>& texts);

}  // namespace vantrel::prometheus
