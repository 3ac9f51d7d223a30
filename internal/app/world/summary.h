#pragma once
// The world summary that --dump-world prints.
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::model {
class Snapshot;
}

namespace vantrel::app {

struct kindCount {
  std::string kind;
  int64_t n = 0;
};
struct placeCount {
  std::string from;
  int64_t n = 0;
};
struct relationCount {
  std::string rel;
  int64_t n = 0;
  int64_t traffic = 0;
};

// One row of the module table.
struct moduleRow {
  std::string name, kind, freshness;
  int64_t entities = 0;
  std::string note;
};

std::vector<kindCount> kindCounts(const model::Snapshot& s);
std::vector<placeCount> placeCounts(const model::Snapshot& s);
std::vector<relationCount> relationCounts(const model::Snapshot& s);

// The summary text; groups and grouped are the same-as groups and the
// entities in them (no same-as line when groups is 0).
std::string summary(const model::Snapshot& s, int64_t events, int64_t groups, int64_t grouped,
                    const std::vector<moduleRow>& modules);

}  // namespace vantrel::app
