#pragma once
// The phrase router: common phrasings typed as a question ("last 6h",
// "hosts", "open the database", "compare with yesterday", "where is
// frankfurt") turned into one command with its arguments and a label, by a
// fixed list of rules and without the model. Text no rule fits stays a
// question.
//
// Threads: the patterns are compiled once; Route keeps no state and runs
// where its finders may run (the main thread).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/command/command.h"
#include "internal/timeaxis/timeaxis.h"
#include "sdk/model/value.h"

namespace vantrel::nl {

// The longest text routed; a longer one stays a question.
inline constexpr size_t kMaxRouted = 4096;

// The application clock's time and the zone it is read in.
struct ClockTime {
  model::TimePoint At{};
  timeaxis::Location Loc;  // UTC when unset
};

// An entity a text clearly names: its ref and display name.
struct FoundEntity {
  std::string Ref, Name;
};

struct Routed {
  std::string Command;
  command::Args Args;
  std::string Label;
};

struct Router {
  std::function<ClockTime()> Clock;  // required
  // Each may be empty; a rule needing an empty one does not fit. They get
  // the text lower-cased.
  std::function<std::optional<FoundEntity>(std::string_view)> FindEntity;
  std::function<std::optional<std::string>(std::string_view)> FindMeasure;
  std::function<std::optional<std::string>(std::string_view)> FindPlace;
  std::function<std::optional<std::string>(std::string_view)> FindFlowSource;

  // The first rule that fits, or none.
  std::optional<Routed> Route(std::string_view text) const;
};

}  // namespace vantrel::nl
