/*
 * Converts one database cell, a kind with its payload, into a number, a time in nanoseconds, a
 * text, a model value or a severity. Where a cell has no such reading, number, timeOf and valueOf
 * return an empty optional instead of an error, while text and severityOf have an answer for each
 * cell. The functions build on each other: timeOf falls back to number, and severityOf works on
 * what text returns.
 */
#include "modules/sql/value.h"

#include <cctype>
#include <cmath>

#include "base/strconv.h"
#include "base/timefmt.h"

namespace vantrel::sql {

std::optional<double> number(const value& v) {
  switch (v.k) {
    case value::kind::integer: return double(v.i);
    case value::kind::real: return v.f;
    case value::kind::boolean: return v.b ? 1.0 : 0.0;
    case value::kind::text:
    case value::kind::bytes: {
      auto r = base::ParseFloat(v.s);
      if (!r) return std::nullopt;
      return *r;
    }
    default: return std::nullopt;
  }
}

namespace {

// Checks the shape only: "2024-99-99" passes here and is left to the RFC 3339 parser. The length
// is tested first, so the indexes are in range.
bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::optional<int64_t> rfc(const std::string& s) {
  auto r = base::ParseRFC3339(s);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::optional<int64_t> parseTextTime(std::string_view s) {
  if (s.size() >= 19 && isDate(s.substr(0, 10))) {
    if (s[10] == 'T') return rfc(std::string(s));
    if (s[10] == ' ') {
      std::string t(s);
      t[10] = 'T';
      // The text is tried as it stands first, so a zone written in it wins over the assumed UTC.
      if (auto r = rfc(t)) return r;
      return rfc(t + "Z");  // no zone: UTC
    }
    return std::nullopt;
  }
  if (isDate(s)) return rfc(std::string(s) + "T00:00:00Z");
  return std::nullopt;
}

std::optional<int64_t> timeOf(const value& v) {
  if (v.k == value::kind::time) return v.i;
  if (v.k == value::kind::text || v.k == value::kind::bytes) {
    // Text that is no date goes on to number below, so "1714521600" is read as seconds.
    if (auto t = parseTextTime(v.s)) return t;
  }
  if (v.k == value::kind::integer) {
    // Integers skip the double path and stay exact. 9223372036 seconds times 1000000000 still fits
    // in int64_t; one second more would overflow.
    if (v.i > 9223372036 || v.i < -9223372036) return std::nullopt;
    return v.i * 1000000000;
  }
  auto n = number(v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  double ns = *n * 1e9;
  // The bound lies just under the int64_t limit of about 9.223e18, so the cast below stays in
  // range. 1.5 seconds becomes 1500000000.
  if (std::fabs(ns) > 9.2e18) return std::nullopt;
  return int64_t(ns);
}

std::string text(const value& v) {
  switch (v.k) {
    case value::kind::null: return {};
    case value::kind::time: return base::FormatRFC3339Nano(v.i);
    case value::kind::bytes:
    case value::kind::text: return v.s;
    case value::kind::integer: return base::Itoa(v.i);
    case value::kind::boolean: return v.b ? "true" : "false";
    case value::kind::real: return base::FormatFloat(v.f, 'g', -1);
  }
  return {};
}

std::optional<model::Value> valueOf(const value& v) {
  switch (v.k) {
    case value::kind::null: return std::nullopt;
    case value::kind::boolean: return model::Bool(v.b);
    case value::kind::integer: return model::Number(double(v.i));
    case value::kind::real: return model::Number(v.f);
    case value::kind::time: return model::Time(model::TimePoint(model::TimePoint::duration(v.i)));
    default: return model::String(text(v));
  }
}

model::Severity severityOf(const value& v) {
  std::string s = text(v);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (s == "debug") return model::Severity::Debug;
  if (s == "warn" || s == "warning") return model::Severity::Warn;
  if (s == "error") return model::Severity::Error;
  if (s == "crit" || s == "critical") return model::Severity::Critical;
  return model::Severity::Info;
}

}  // namespace vantrel::sql
