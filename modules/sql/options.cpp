#include "modules/sql/options.h"

#include "base/format.h"
#include "sdk/model/value.h"
#include "sdk/secret/secret.h"

namespace vantrel::sql {
namespace {

constexpr base::Duration kMinInterval = 100 * base::Millisecond;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

base::Error checkSource(options& o) {
  if (o.driver == "sqlite") {
    if (o.path.empty()) return base::New("sqlite needs path");
    if (o.secret.Set()) return base::New("sqlite reads path; leave out secret_file, secret_env and secret_keyring");
    if (!o.schemas) o.schemas = std::vector<std::string>{"main"};
    return {};
  }
  if (o.driver == "postgres") {
    if (base::Error err = o.secret.Validate()) return err;
    constexpr std::string_view msg = "postgres reads its DSN from secret_file, secret_env or secret_keyring";
    if (!o.secret.Set()) return base::New(std::string(msg));
    if (!o.path.empty()) return base::New(std::string(msg) + "; leave out path");
    return {};
  }
  return base::Errorf("driver must be sqlite or postgres, not %q", o.driver);
}

base::Error checkMetric(const std::string& name, const metricMap& m, const std::string& timeCol,
                        std::map<std::string, bool>& used) {
  if (name == "table.rows" || name == "database.size") return base::Errorf("metric %s is the module's own", name);
  if (used.contains(name)) return base::Errorf("metric %s is also in another query", name);
  if (!validName(name)) {
    return base::Errorf("metric %s: a name must be lowercase letters, digits, '_', '-' or '.'", name);
  }
  if (m.field.empty()) return base::Errorf("metric %s: no field", name);
  if (m.field == timeCol) return base::Errorf("metric %s: %s is the time column", name, m.field);
  if (base::Error err = model::Unit(m.unit).Validate()) return base::Errorf("metric %s: %w", name, err);
  return {};
}

}  // namespace

bool validName(std::string_view s) {
  if (s.empty()) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(s[0])) return false;
  for (char c : s) {
    if (!lowerDigit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool isQualified(std::string_view s) {
  size_t dot = s.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < s.size();
}

std::string query::label(size_t i) const {
  if (name.empty()) return base::Sprintf("queries[%d]", i);
  return base::Sprintf("queries[%d] (%s)", i, name);
}

base::Error query::validate(std::map<std::string, bool>& usedMetrics) const {
  if (!validName(name)) return base::New("name must be lowercase letters, digits, '_', '-' or '.'");
  if (blank(sql)) return base::New("no sql");
  if (interval < kMinInterval) return base::Errorf("interval %v is below %v", interval, kMinInterval);
  if (!table.empty() && !isQualified(table)) return base::Errorf("table %q must be schema.table", table);
  if (!series && !events) return base::New("give series or events");
  if (series && events) return base::New("give series or events, not both");
  if (events && (events->time.empty() || events->message.empty())) {
    return base::New("events: time and message are both needed");
  }
  if (series) {
    if (series->metrics.empty()) return base::New("series: no metrics");
    for (const std::string& m : sortedKeys(series->metrics)) {
      if (base::Error err = checkMetric(m, series->metrics.at(m), series->time, usedMetrics)) return err;
      usedMetrics[m] = true;
    }
  }
  return {};
}

base::Error options::validate() {
  if (base::Error err = checkSource(*this)) return err;
  if (timeout < kMinInterval || timeout > 5 * base::Minute) {
    return base::Errorf("timeout %v must be between 100ms and 5m", timeout);
  }
  if (interval < kMinInterval) return base::Errorf("interval %v is below %v", interval, kMinInterval);
  if (schemas) {
    for (const std::string& s : *schemas) {
      if (s.empty()) return base::New("schemas: an empty name");
    }
  }
  std::map<std::string, bool> metrics{{"table.rows", true}, {"database.size", true}};
  std::map<std::string, bool> names;
  for (size_t i = 0; i < queries.size(); i++) {
    query& q = queries[i];
    if (q.interval == base::Duration()) q.interval = interval;
    base::Error err = q.validate(metrics);
    if (!err && names.contains(q.name)) err = base::Errorf("name %s is used twice", q.name);
    if (err) return base::Errorf("%s: %w", q.label(i), err);
    names[q.name] = true;
  }
  return {};
}

}  // namespace vantrel::sql
