#pragma once
// The options of a "sql" instance: which database (a SQLite file or a
// PostgreSQL DSN read from a secret source), the schemas shown, the timings
// and the owner's queries, with every check and its message.
//
// Threading: plain records; validate runs once in Configure.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/module/options.h"
#include "sdk/secret_options.h"

namespace vantrel::sql {

struct metricMap {
  std::string field;
  std::string unit;
  void Describe(module::Fields& f) {
    f.Field("field", field);
    f.Field("unit", unit);
  }
};

struct seriesMap {
  std::string time;
  std::map<std::string, metricMap> metrics;
  void Describe(module::Fields& f) {
    f.Field("time", time);
    f.Field("metrics", metrics);
  }
};

struct eventMap {
  std::string id;
  std::string time;
  std::string message;
  std::string severity;
  void Describe(module::Fields& f) {
    f.Field("id", id);
    f.Field("time", time);
    f.Field("message", message);
    f.Field("severity", severity);
  }
};

struct query {
  std::string name;
  std::string sql;
  base::Duration interval;
  std::string table;
  std::optional<seriesMap> series;
  std::optional<eventMap> events;
  void Describe(module::Fields& f) {
    f.Field("name", name);
    f.Field("sql", sql);
    f.Field("interval", interval);
    f.Field("table", table);
    f.Field("series", series);
    f.Field("events", events);
  }
  [[nodiscard]] base::Error validate(std::map<std::string, bool>& usedMetrics) const;
  // "queries[%d] (%s)", or "queries[%d]" without a name.
  std::string label(size_t i) const;
};

struct options {
  std::string driver;
  std::string path;
  sdk::SecretOptions secret;
  std::optional<std::vector<std::string>> schemas;
  base::Duration interval = base::Minute;
  base::Duration timeout = 5 * base::Second;
  std::vector<query> queries;

  void Describe(module::Fields& f) {
    f.Field("driver", driver);
    f.Field("path", path);
    f.Inline(secret);
    f.Field("schemas", schemas);
    f.Field("interval", interval);
    f.Field("timeout", timeout);
    f.Field("queries", queries);
  }
  // Every check in order, the first failure returned; fills schemas for
  // SQLite and each query's interval.
  [[nodiscard]] base::Error validate();
};

// ^[a-z0-9][a-z0-9_.-]*$
bool validName(std::string_view s);
// Cut at the first "."; both sides non-empty.
bool isQualified(std::string_view s);
// The keys of a map keyed by text, in ascending byte order.
template <typename M>
std::vector<std::string> sortedKeys(const M& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;  // std::map keeps its keys in byte order
}

}  // namespace vantrel::sql
