#pragma once
// The options of one file-source instance: which data files, in which format,
// and how their columns map onto entities, edges, series and events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/model/record.h"
#include "sdk/model/vocab.h"

namespace vantrel::yaml {
class ErrorList;
class Node;
}  // namespace vantrel::yaml
namespace vantrel::module {
class Fields;
}

namespace vantrel::file {

// A kind or relation term as options write it.
template <typename T>
struct termOption : T {
  using T::T;
  bool DecodeYAML(const yaml::Node& n, yaml::ErrorList& errs);
};
using kindOption = termOption<model::Kind>;
using relationOption = termOption<model::Relation>;

// A traffic unit by name: "requests", "bytes" or "messages".
struct trafficUnitOption {
  model::TrafficUnit unit = model::TrafficUnit::None;
  bool DecodeYAML(const yaml::Node& n, yaml::ErrorList& errs);
};

// One edge mapping of an entity mapping.
struct edgeMap {
  relationOption rel;
  std::string to;  // column: the other ends' identifiers, a list
  kindOption kind;
  std::string rate;  // column: one rate per identifier, a list
  trafficUnitOption unit;

  [[nodiscard]] base::Error validateRate(int index) const;
  void Describe(module::Fields& f);
};

struct entityMap {
  kindOption kind;
  std::string id, name, status, reason;
  std::vector<std::string> attrs;
  std::map<std::string, std::string> units;  // attribute column -> unit name
  std::string tags;
  std::vector<edgeMap> edges;

  [[nodiscard]] base::Error validate() const;
  void Describe(module::Fields& f);
};

struct metricMap {
  std::string field;
  std::string unit;
  void Describe(module::Fields& f);
};

// Metric name -> unit, shared by all sources of one instance.
using metricUnits = std::map<std::string, std::string, std::less<>>;

struct seriesMap {
  kindOption kind;
  std::string id, time;
  std::map<std::string, metricMap> metrics;

  [[nodiscard]] base::Error validate(metricUnits& units) const;
  void Describe(module::Fields& f);
};

struct eventMap {
  kindOption kind;
  std::string id, time, severity, type, message;
  std::vector<std::string> fields;

  [[nodiscard]] base::Error validate() const;
  void Describe(module::Fields& f);
};

// One data file. `abs` and `delim` are filled by prepare; afterwards
// `format` is "csv" (also for a tab-separated file) or "json".
struct source {
  std::string path, format, delimiter, records;
  std::optional<entityMap> entities;
  std::optional<seriesMap> series;
  std::optional<eventMap> events;

  std::string abs;
  char32_t delim = 0;

  [[nodiscard]] base::Error prepare(metricUnits& units);
  [[nodiscard]] base::Error prepareFormat();
  [[nodiscard]] base::Error prepareDelimiter();
  // The columns a CSV header must hold, in the order of the mappings;
  // empty names left out.
  std::vector<std::string> fields() const;
  void Describe(module::Fields& f);
};

struct options {
  std::vector<source> files;
  base::Duration rescan = 5 * base::Second;
  bool replay = false;

  [[nodiscard]] base::Error prepare();
  void Describe(module::Fields& f);
};

inline constexpr base::Duration kMinRescan = 100 * base::Millisecond;

[[nodiscard]] base::Error validKindAndID(std::string_view label, const model::Kind& kind, std::string_view id);

// A leading "~/" replaced by the home folder.
std::string expandHome(std::string_view path);

// The options node decoded strictly onto the defaults above (the module
// contract's option decoding); null or absent options leave the defaults.
[[nodiscard]] base::Result<options> decodeOptions(const yaml::Node& node);

}  // namespace vantrel::file
