#pragma once
// The flow lens's shared values: a choice of traffic source and unit, its
// text form "source/unit" ("*" for every source summed) and label, the
// count of flows a choice has in a world, and the writer of traffic rates
// that the lens, its cards and the assistant share. The lens itself is in
// lens.h.
//
// Threads: pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/model/record.h"

namespace vantrel::flow {

// One traffic source (a module instance) in one unit; an empty source is
// every source summed. The zero choice (no source, no unit) is no choice.
struct Choice {
  model::ModuleID Source;
  model::TrafficUnit Unit = model::TrafficUnit::None;

  bool Combined() const { return Source.view().empty(); }
  bool Zero() const { return Combined() && Unit == model::TrafficUnit::None; }
  // "source/unit", "*/unit" when combined.
  std::string String() const;
  // "source · unit", "all sources · unit" when combined.
  std::string Label() const;
  bool operator==(const Choice& o) const { return Unit == o.Unit && Source == o.Source; }
};

// A choice and how many flows (edges) of it a world has; for a combined
// choice the sum over its unit's sources.
struct ChoiceCount : Choice {
  int64_t Flows = 0;
};

// Reads "source/unit" or "*/unit"; the units are requests, bytes and
// messages.
[[nodiscard]] base::Result<Choice> ParseChoice(std::string_view text);

// Appends the rate for the unit: a byte rate for bytes, otherwise a rate
// per second.
void AppendRate(std::string& buf, model::TrafficUnit unit, double rate);

}  // namespace vantrel::flow
