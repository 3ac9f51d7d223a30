#pragma once
// The explain package: the entities of one subject with their attributes
// and links, their neighbours, events and series statistics over a window,
// rendered as text for the model within a byte budget and framed as
// application data, then the instructions that ask for the explanation.
//
// Threads: plain values and pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nl/scene.h"
#include "sdk/model/value.h"

namespace vantrel::nl {

inline constexpr size_t kPackage = 12288;

// One edge of an explained entity; In when it points at the entity.
struct Link {
  std::string Rel, Ref;
  bool In = false;
  // "ref rel it" for an incoming link, "rel ref" for an outgoing one.
  std::string String() const;
};

struct ExplainedEntity : SceneEntity {
  std::vector<std::string> Attrs;
  std::vector<nl::Link> Links;
  // The entity line, then its attributes and links lines when it has them.
  std::string lines() const;
};

struct ExplainEvent {
  model::TimePoint At{};  // zero when unknown
  std::string Severity, Kind, Ref, Message;
  std::string line() const;
};

// "flat", "rising" or "falling".
using Trend = std::string;

struct SeriesStats {
  std::string Ref, Metric;
  std::string Min, Mean, Max, Last;  // empty without samples
  nl::Trend Trend = "flat";
  int64_t Samples = 0;
  std::string line() const;
};

struct Summary {
  double Min = 0, Max = 0, Mean = 0, Last = 0;
  nl::Trend Trend = "flat";
  int64_t Samples = 0;
};

// Min, max (NaN when a value is), mean, last, and the trend of the
// least-squares slope against half the range.
Summary Summarise(const std::vector<double>& values);

struct Explanation {
  std::string Subject;
  std::string Window;
  std::vector<ExplainedEntity> Entities;
  std::vector<SceneEntity> Neighbours;
  std::vector<ExplainEvent> Events;
  std::vector<SeriesStats> Series;

  // The package, at most budget bytes, never ending inside a line.
  std::string Package(size_t budget) const;
  // The package, then the instructions.
  std::string Question(size_t budget) const;
  // Every ref the package can show, sorted, each once.
  std::vector<std::string> Refs() const;
};

}  // namespace vantrel::nl
