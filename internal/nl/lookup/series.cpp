// query_series and query_events: the modules asked when the tool runs,
// under one deadline per call.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "base/format.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/nl/lookup/series.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/series.h"
#include "sdk/model/groups.h"
#include "sdk/units/units.h"

namespace vantrel::lookup {

namespace {

// Fetches metric series and events from modules and turns them into text. For series, the entities
// are chosen first, then grouped by the instance that answers for them, fetched, and reduced to
// one summary row per series, which is either listed by ref or ranked. Events are asked of each
// module that can supply them and merged by time. In both, a module that reports ErrNotOffered is
// passed over, while another error ends the whole call.
constexpr int64_t kListed = 20;
constexpr int kTop = 10;
constexpr int kPoints = 120;
constexpr int kEvents = 20;

// Names other than last and mean fall through to the maximum.
double stat(const seriesRow& r, std::string_view by) {
  if (by == "last") return r.last;
  if (by == "mean") return r.mean;
  return r.hi;
}

std::string value(std::string_view unit, double x) {
  std::string s;
  units::Append(s, unit, x);
  return s;
}

std::string toolArgs(std::string_view name, std::string_view value) { return base::Sprintf("{%q:%q}", name, value); }

// Builds follow-up commands that reproduce the ranking, leaving out filter and span when they
// weren't given. A span of 1h adds set_time_window {"span":"1h"}. The metric argument must be
// present, as it is read unchecked.
std::string showRanking(const command::Args& args) {
  std::vector<std::string> parts{"show_metric " + toolArgs("metric", *args.Get("metric"))};
  if (const std::string* f = args.Get("filter")) parts.push_back("set_filter " + toolArgs("text", *f));
  if (const std::string* s = args.Get("span")) parts.push_back("set_time_window " + toolArgs("span", *s));
  std::string out = "Grid shows this ranking after: ";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

seriesRow summarise(const data::Series& s, const model::Unit& unit) {
  seriesRow r{s.Ref.Entity, unit, 0, 0, 0, 0, static_cast<int64_t>(s.Points.size())};
  // Without points there is no front to read and the mean would divide by zero; samples = 0 tells
  // readers of the row to ignore its zeros.
  if (s.Points.empty()) return r;
  r.lo = r.hi = s.Points.front().V;
  double sum = 0;
  for (const data::Point& p : s.Points) {
    // One NaN makes both bounds NaN for good, since later rounds test r.lo as well; min and max
    // alone would give results that depend on argument order. Points 1, NaN, 3 give NaN for min,
    // mean and max, but last is 3.
    if (std::isnan(p.V) || std::isnan(r.lo)) {
      r.lo = r.hi = std::nan("");
    } else {
      r.lo = std::min(r.lo, p.V);
      r.hi = std::max(r.hi, p.V);
    }
    sum += p.V;
  }
  r.mean = sum / static_cast<double>(s.Points.size());
  r.last = s.Points.back().V;
  return r;
}

std::string seriesRow::line() const {
  if (samples == 0) return base::Sprintf("%s: no samples", ref.view());
  return base::Sprintf("%s: min %s, mean %s, max %s, last %s (%d samples)", ref.view(), value(unit.view(), lo),
                       value(unit.view(), mean), value(unit.view(), hi), value(unit.view(), last), samples);
}

// Puts NaN after every number and treats two NaNs as equal. A plain a > b would make NaN equal to
// everything, which breaks the ordering std::sort needs.
bool higherFirst(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Continues a line the caller has left open, hence the leading semicolon. Rows without samples go
// first, so they aren't in the ranked count, and ties keep their incoming order.
void writeRanked(std::string& out, std::vector<seriesRow> rows, std::string_view by, int top) {
  std::erase_if(rows, [](const seriesRow& r) { return r.samples == 0; });
  std::stable_sort(rows.begin(), rows.end(),
                   [by](const seriesRow& a, const seriesRow& b) { return higherFirst(stat(a, by), stat(b, by)); });
  // A negative top is raised to 0 before the cast, where it would otherwise turn into a huge
  // count.
  size_t n = std::min(rows.size(), static_cast<size_t>(std::max(top, 0)));
  out += base::Sprintf("; ranked %d entities by %s, top %d:\n", rows.size(), by, n);
  for (size_t i = 0; i < n; i++) out += rows[i].line() + "\n";
}

base::Result<chosenRefs> Lookup::chosen(const base::Context& ctx, const command::Args& args, int64_t limit) const {
  chosenRefs out;
  // An explicit ref wins over any filter and is passed on without checking that the world has it.
  if (const std::string* ref = args.Get("ref")) {
    out.refs.push_back(model::EntityRef(*ref));
    return out;
  }
  // Declared outside the block because f may point into it until matching is done.
  std::optional<data::Filter> parsed;
  const data::Filter* f = filter.get();
  if (const std::string* text = args.Get("filter")) {
    auto p = data::ParseFilter(*text);
    if (!p) return base::Fail(p.error());
    parsed = std::move(*p);
    parsed->Offers = offers;
    parsed->Linked = model::SameAsIn([w = world] { return w; });
    f = &*parsed;
  }
  auto all = matching(ctx, world.get(), f);
  if (!all) return base::Fail(all.error());
  size_t n = all->size();
  // A negative limit means all. With 50 matches and a limit of 20, the 20 worst are kept and more
  // becomes 30.
  if (limit >= 0 && static_cast<size_t>(limit) < n) {
    out.more = static_cast<int64_t>(n) - limit;
    n = static_cast<size_t>(limit);
  }
  for (size_t i = 0; i < n; i++) out.refs.push_back((*all)[i]->Ref);
  return out;
}

base::Result<std::vector<seriesRow>> Lookup::fetchSeries(const base::Context& call,
                                                         const std::vector<model::EntityRef>& refs,
                                                         std::string_view metric, const data::TimeWindow& w) const {
  auto [ctx, cancel] = base::WithTimeout(call, std::chrono::nanoseconds(deadline.Nanoseconds()));
  // Runs cancel on every return path, so the timeout context is released on errors too.
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } done{cancel};
  // Grouping lets each instance be asked once for all its entities. Refs for which no metric
  // answers are left out and get no row.
  std::map<std::string, std::vector<model::EntityRef>, std::less<>> groups;
  for (const model::EntityRef& r : refs)
    if (const toolMetric* m = answerer(metrics, r.view(), metric)) groups[m->instance].push_back(r);
  base::Duration step = data::StepFor(w, kPoints);
  std::vector<seriesRow> rows;
  for (const auto& [instance, asked] : groups) {
    auto q = querier(instance, metric);
    if (!q) continue;
    data::SeriesQuery query;
    query.Entities = asked;
    query.Metrics = {std::string(metric)};
    query.Window = w;
    query.Step = step;
    auto got = q->q->QuerySeries(ctx, query);
    if (!got) {
      if (base::Is(got.error(), module::ErrNotOffered)) continue;
      return base::Fail(moduleError(model::ModuleID(instance), got.error()));
    }
    std::unordered_set<model::EntityRef> wanted(asked.begin(), asked.end());
    for (const data::Series& s : *got) {
      if (!wanted.count(s.Ref.Entity)) continue;  // not asked for
      // The unit sent with the series wins; the querier's fills in when that is empty.
      rows.push_back(summarise(s, s.Unit.empty() ? q->unit : s.Unit));
    }
  }
  // Rows arrive grouped by instance, so sorting by ref hides which module answered. Several series
  // for one entity keep their order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const seriesRow& a, const seriesRow& b) { return a.ref.view() < b.ref.view(); });
  return rows;
}

base::Result<std::string> Lookup::querySeries(const base::Context& ctx, const command::Args& args) const {
  const std::string* rank = args.Get("rank");
  // Ranking needs every match, because the highest value may belong to an entity far down the
  // worst-first list; a plain listing stops at kListed.
  auto picked = chosen(ctx, args, rank ? -1 : kListed);
  if (!picked) return base::Fail(picked.error());
  if (picked->refs.empty()) return std::string("no entity matches");
  const std::string metric = *args.Get("metric");
  data::TimeWindow w = window(args);
  auto rows = fetchSeries(ctx, picked->refs, metric, w);
  if (!rows) return base::Fail(rows.error());
  std::string span;
  timewin::AppendSpan(span, w.Span());
  std::string out = base::Sprintf("%s over %s to %s", metric, span, utcSecond(w.To));
  // The newline is added just for the listing, as writeRanked goes on with the same line.
  if (!rank) {
    out += "\n";
    for (const seriesRow& r : *rows) out += r.line() + "\n";
    if (picked->more > 0) out += base::Sprintf("(%d more entities matched)\n", picked->more);
    return out;
  }
  int top = kTop;
  if (const std::string* t = args.Get("top")) top = std::atoi(t->c_str());
  writeRanked(out, std::move(*rows), *rank, top);
  out += showRanking(args) + "\n";
  return out;
}

base::Result<std::string> Lookup::queryEvents(const base::Context& call, const command::Args& args) const {
  module::EventQuery q;
  q.Window = window(args);
  if (const std::string* ref = args.Get("ref")) q.Entities.push_back(model::EntityRef(*ref));
  // A severity that matches none of the names leaves MinSeverity at its default.
  if (const std::string* sev = args.Get("severity")) {
    for (auto s : {model::Severity::Debug, model::Severity::Info, model::Severity::Warn, model::Severity::Error,
                   model::Severity::Critical})
      if (model::String(s) == *sev) q.MinSeverity = s;
  }
  q.Limit = kEvents;
  auto [ctx, cancel] = base::WithTimeout(call, std::chrono::nanoseconds(deadline.Nanoseconds()));
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } done{cancel};
  std::vector<model::Event> all;
  for (const modhost::Instance& inst : mods) {
    auto* eq = dynamic_cast<module::EventQuerier*>(inst.Module.get());
    if (!eq) continue;
    auto got = eq->QueryEvents(ctx, q);
    if (!got) {
      if (base::Is(got.error(), module::ErrNotOffered)) continue;
      return base::Fail(moduleError(inst.Name, got.error()));
    }
    // Each module contributes at most its first 20 events, so one that ignores q.Limit can't flood
    // the merge.
    size_t n = std::min(got->size(), static_cast<size_t>(kEvents));
    all.insert(all.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->begin() + n));
  }
  // Newest first, with ties in module order. The final cut comes after merging: three modules with
  // 20 events each give 60, of which the newest 20 are printed.
  std::stable_sort(all.begin(), all.end(), [](const model::Event& a, const model::Event& b) { return a.At > b.At; });
  if (all.empty()) return std::string("no events");
  std::string out;
  for (size_t i = 0; i < all.size() && i < static_cast<size_t>(kEvents); i++) {
    const model::Event& e = all[i];
    out += base::Sprintf("%s %s %s %s: %s\n", utcSecond(e.At), model::String(e.Severity), e.Kind,
                         e.Entity.empty() ? std::string_view("global") : e.Entity.view(), e.Message);
  }
  return out;
}

}  // namespace vantrel::lookup
