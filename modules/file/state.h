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

// One definition of a reference: a row of a file's entities, or the file's
// implied entity. Merge order: rows by file and row, then implied entities by
// file; the first definition wins.
struct def {
  uint32_t file = 0;
  uint32_t row : 31 = 0;  // index into ents, or into implied
  uint32_t implied : 1 = 0;
  bool operator==(const def&) const = default;
};

// The merge of all files. The entity and edge maps point into the per-file
// results, which must outlive the state.
struct state {
  std::unordered_map<model::EntityRef, const model::Entity*> ents;
  std::unordered_map<model::EdgeKey, const model::Edge*> edges;
  seriesMapT points;
  std::vector<model::Event> events;  // by time, identifiers unique
  std::vector<report> reports;
  base::Error err;

  // What lets one file's change be merged without the others: the winning
  // definition of every reference in ents, every definition (winner first)
  // of the references defined more than once, and the number of reports of
  // each file. Not kept for a single file, which is always merged whole.
  bool indexed = false;
  std::unordered_map<model::EntityRef, def> owner;
  std::unordered_map<model::EntityRef, std::vector<def>> defs;
  std::vector<uint32_t> reportCount;

  void addPoints(const seriesMapT& file);
  // The latest time of any point or event, Unix nanoseconds.
  bool newest(int64_t& t) const;
  void moveEvents(base::Duration d);
};

// The sources in configured order with their results in the same order.
state combine(const std::vector<source>& sources, const std::vector<loaded>& files);

// What a partial merge changed.
struct touched {
  std::vector<model::EntityRef> refs;  // entries of ents that may differ
  std::vector<model::EdgeKey> edges;   // entries of edges that may differ
  bool events = false;                 // events merged again
  bool reports = false;                // reports differ
};

// Whether merging file k alone (its result having been old) is cheaper than
// merging all files.
bool worthUpdating(const state& st, const std::vector<loaded>& files, size_t k, const loaded& old);

// Brings st, an indexed merge over files with old at k, to what combine over
// files gives; old must live until this returns.
touched update(state& st, const std::vector<source>& sources, const std::vector<loaded>& files, size_t k,
               const loaded& old);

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
