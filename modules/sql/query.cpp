/*
 * Runs an owner's query inside the database's read call and turns the kept rows into series points
 * or events. Both readers resolve the configured column names through result::column before
 * reading those cells, so a name the query did not return fails the whole call. An unreadable cell
 * costs less: it drops one point or, if it is an event's time, one event. Events without an ID
 * column get their ID from hashID.
 */
#include "modules/sql/query.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strconv.h"
#include "modules/sql/catalog.h"
#include "modules/sql/value.h"

namespace vantrel::sql {
namespace {

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

base::Result<size_t> result::column(std::string_view name) const {
  for (size_t i = 0; i < cols.size(); i++) {
    if (sameFold(cols[i], name)) return i;
  }
  std::string all;
  for (const std::string& c : cols) {
    if (!all.empty()) all += ", ";
    all += c;
  }
  return base::Fail(base::Errorf("no column %s in the results (%s)", name, all));
}

base::Result<result> runQuery(const base::Context& ctx, const database& d, const query& q) {
  result out;
  base::Error err = d.read(ctx, [&](const base::Context& c, tx& t) -> base::Error {
    // Start from an empty result on each call, or rows from an earlier call would stay in front of
    // the new ones.
    out = {};
    return t.each(c, q.sql, {}, [&](const row& r) {
      out.rows.push_back(r);
      // The row is stored before the count is tested, so the 1000th row is kept and the walk stops
      // right after it.
      return out.rows.size() >= kMaxRows ? errStop : base::Error();
    }, &out.cols);
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<point>> points(const seriesMap& s, const result& r, int64_t now) {
  std::optional<size_t> timeCol;
  if (!s.time.empty()) {
    auto c = r.column(s.time);
    if (!c) return base::Fail(c.error());
    timeCol = *c;
  }
  // Without a time column each point would get the same time, now, so one row at most is read: 3
  // rows give 1, 0 rows give 0.
  size_t considered = timeCol ? r.rows.size() : std::min<size_t>(1, r.rows.size());
  std::vector<point> out;
  for (const std::string& name : sortedKeys(s.metrics)) {
    auto f = r.column(s.metrics.at(name).field);
    if (!f) return base::Fail(f.error());
    for (size_t i = 0; i < considered; i++) {
      const row& rw = r.rows[i];
      auto v = number(rw[*f]);
      std::optional<int64_t> t = timeCol ? timeOf(rw[*timeCol]) : std::optional<int64_t>(now);
      if (v && t) out.push_back(point{name, data::Point{*t, *v}});
    }
  }
  return out;
}

std::string hashID(int64_t at, std::string_view message) {
  uint64_t h = 14695981039346656037ull;
  auto feed = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (char c : base::Itoa(at)) feed(static_cast<unsigned char>(c));
  // The zero byte keeps time and message apart: without it, time 1 with "23" and time 12 with "3"
  // would both hash "123".
  feed(0);
  for (char c : message) feed(static_cast<unsigned char>(c));
  std::string out;
  base::AppendUint(out, h, 36);
  return out;
}

base::Result<std::vector<model::Event>> events(const eventMap& m, const model::ModuleID& id,
                                               const std::string& queryName, const model::EntityRef& ent,
                                               const result& r) {
  auto tc = r.column(m.time);
  if (!tc) return base::Fail(tc.error());
  auto mc = r.column(m.message);
  if (!mc) return base::Fail(mc.error());
  std::optional<size_t> ic, sc;
  if (!m.id.empty()) {
    auto c = r.column(m.id);
    if (!c) return base::Fail(c.error());
    ic = *c;
  }
  if (!m.severity.empty()) {
    auto c = r.column(m.severity);
    if (!c) return base::Fail(c.error());
    sc = *c;
  }
  std::vector<model::Event> out;
  for (const row& rw : r.rows) {
    auto at = timeOf(rw[*tc]);
    if (!at) continue;
    model::Event e;
    e.Kind = "query";
    e.Source = id;
    e.Entity = ent;
    e.At = model::TimePoint(model::TimePoint::duration(*at));
    e.Severity = sc ? severityOf(rw[*sc]) : model::Severity::Info;
    e.Message = text(rw[*mc]);
    for (size_t c = 0; c < r.cols.size(); c++) {
      if (c == *tc || c == *mc || (ic && c == *ic) || (sc && c == *sc)) continue;
      if (auto v = valueOf(rw[c])) e.Fields[r.cols[c]] = *v;
    }
    // Set after the column loop, so the query's name replaces the value of a column that is itself
    // called "query".
    e.Fields["query"] = model::String(queryName);
    // Rows with the same time and message get the same hashed ID, also when they are read again
    // later.
    e.ID = queryName + "/" + (ic ? text(rw[*ic]) : hashID(*at, e.Message));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vantrel::sql
