#pragma once
// The merge of every file's result into one state: entities, edges, series
// and events, the problem reports, and the failures of whole files.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "modules/file/load.h"

namespace vantrel::file {

struct report {
  model::Severity severity = model::Severity::Warn;
  std::string text;
  bool operator==(const report&) const = default;
};

// Rebuilt whole by every merge. The entity and edge maps point into the
// per-file results, which must outlive the state.
struct state {
  std::unordered_map<model::EntityRef, const model::Entity*> ents;
  std::unordered_map<model::EdgeKey, const model::Edge*> edges;
  seriesMapT points;
  std::vector<model::Event> events;  // by time, identifiers unique
  std::vector<report> reports;
  base::Error err;

  void addPoints(const seriesMapT& file);
  // The latest time of any point or event, Unix nanoseconds.
  bool newest(int64_t& t) const;
  void moveEvents(base::Duration d);
};

// The sources in configured order with their results in the same order.
state combine(const std::vector<source>& sources, const std::vector<loaded>& files);

// At most 20 problem lines of one file, in line order, and a count of the rest.
std::vector<report> reports(std::string_view path, std::vector<problem> probs);

// Sorted by time, repeated identifiers dropped (the first stays).
std::vector<model::Event> uniqueEvents(std::vector<model::Event> events);

inline constexpr size_t kReportsPerFile = 20;

// A map's keys in the order of less.
template <typename Map, typename Less>
std::vector<typename Map::key_type> sortedKeys(const Map& m, Less less) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end(), less);
  return keys;
}

}  // namespace vantrel::file
