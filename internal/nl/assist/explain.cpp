// Explain: the target (the focus, else the selection, else the view), the
// package of its entities, links and neighbours built on the main thread,
// and the events and series statistics fetched on the request's task.
#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/timefmt.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/series.h"
#include "sdk/units/units.h"

namespace vantrel::assist {

namespace {

// The package text has its own cap of the same size, kExplained, so raising this one alone would
// gather entities that the text then leaves out.
constexpr size_t kTargets = 10;
constexpr int64_t kEventsEach = 20;
constexpr int64_t kPoints = 120;

nl::SceneEntity ownLine(const model::Entity& e) {
  return nl::SceneEntity{std::string(e.Ref.view()), e.Kind.str(), e.Name, model::String(e.Status.Level),
                         e.Status.Reason, "", {}};
}

// Outgoing links come before incoming ones, then relation and ref decide, so the same edges give
// the same text in whatever order the world reports them. This order also settles which links
// survive the cap of 20.
bool byLink(const nl::Link& a, const nl::Link& b) {
  if (a.In != b.In) return !a.In;
  if (a.Rel != b.Rel) return a.Rel < b.Rel;
  return a.Ref < b.Ref;
}

}  // namespace

// The first source with something in it wins: a focus hides the selection, and a selection hides
// the view.
explainTarget targetOf(Host& h) {
  explainTarget t;
  model::EntityRef focus = h.focus();
  if (!focus.empty()) {
    t.subject = "entity " + std::string(focus.view());
    t.title = "Explain " + h.entityName(focus);
    t.refs = {focus};
    return t;
  }
  std::vector<model::EntityRef> sel = h.selection();
  if (!sel.empty()) {
    t.subject = "the selection";
    t.title = "Explain the selection";
    if (sel.size() > kTargets) sel.resize(kTargets);
    t.refs = std::move(sel);
    return t;
  }
  t.refs = h.viewed(kTargets);
  t.subject = "the view: " + toolPlace(h.now(), h.here());
  t.title = "Explain the view";
  return t;
}

std::string windowText(model::TimePoint from, model::TimePoint to) {
  std::string out;
  timewin::AppendSpan(out, base::Duration((to - from).count()));
  out += " to ";
  out += base::FormatRFC3339(std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count());
  return out;
}

// All tags share one line, so they take one of the 20 places the package allows an entity's
// attributes, and as the first item they aren't lost to that cap.
std::vector<std::string> attrLines(const model::Entity& e) {
  std::vector<std::string> out;
  if (!e.Tags.empty()) {
    std::string tags = "tags: ";
    for (size_t i = 0; i < e.Tags.size(); i++) tags += (i ? ", " : "") + e.Tags[i];
    out.push_back(std::move(tags));
  }
  for (const auto& [key, value] : e.Attrs) out.push_back(key + ": " + units::ValueString(value));
  return out;
}

// Adds the entity at the other end of an edge once. A ref the lookup doesn't know, or one that is
// itself a target, is passed over, though the caller has already recorded its link. The list
// borrows pointers from the lookup and finds repeats by address, so it must not outlive the
// lookup.
void appendNear(const lookup::Lookup& l, std::vector<const model::Entity*>& list, const model::EntityRef& ref,
                const std::vector<model::EntityRef>& targets) {
  const model::Entity* e = l.entity(ref.view());
  if (!e) return;
  if (std::find(targets.begin(), targets.end(), ref) != targets.end()) return;
  if (std::find(list.begin(), list.end(), e) != list.end()) return;
  list.push_back(e);
}

// Builds the part that needs no module calls; explainData fills in Events and Series later. One
// pass over the edges of each target collects both its links and the neighbours. All refs go to
// appendNear, so a target linked to another target stays out of the neighbours even when the other
// comes later in the list.
nl::Explanation explanation(const lookup::Lookup& l, std::string subject, const std::vector<model::EntityRef>& refs) {
  nl::Explanation x;
  x.Subject = std::move(subject);
  x.Window = windowText(l.win.From, l.win.To);
  std::vector<const model::Entity*> near;
  for (const model::EntityRef& ref : refs) {
    const model::Entity* e = l.entity(ref.view());
    // Without a world no entity is added, and explainData then finds an empty list and asks the
    // modules nothing.
    if (!e || !l.world) continue;
    nl::ExplainedEntity x1;
    static_cast<nl::SceneEntity&>(x1) = ownLine(*e);
    x1.Attrs = attrLines(*e);
    l.world->Out(e->Ref, [&](const model::Edge& edge) {
      x1.Links.push_back(nl::Link{edge.Rel.str(), std::string(edge.To.view()), false});
      appendNear(l, near, edge.To, refs);
    });
    l.world->In(e->Ref, [&](const model::Edge& edge) {
      x1.Links.push_back(nl::Link{edge.Rel.str(), std::string(edge.From.view()), true});
      appendNear(l, near, edge.From, refs);
    });
    std::stable_sort(x1.Links.begin(), x1.Links.end(), byLink);
    x.Entities.push_back(std::move(x1));
  }
  std::stable_sort(near.begin(), near.end(),
                   [](const model::Entity* a, const model::Entity* b) { return lookup::worstFirst(*a, *b) < 0; });
  for (const model::Entity* e : near) x.Neighbours.push_back(ownLine(*e));
  return x;
}

// Asks each module that can answer event queries and merges the answers, at most 20 from each. A
// module that reports ErrNotOffered is skipped, but another error ends the whole fetch and drops
// the events gathered so far.
base::Result<std::vector<nl::ExplainEvent>> explainEvents(const base::Context& ctx, const lookup::Lookup& l,
                                                          const std::vector<model::EntityRef>& refs) {
  module::EventQuery q;
  q.Entities = refs;
  q.Window = l.win;
  q.Limit = kEventsEach;
  std::vector<model::Event> all;
  for (const modhost::Instance& inst : l.mods) {
    auto* eq = dynamic_cast<module::EventQuerier*>(inst.Module.get());
    if (!eq) continue;
    auto got = eq->QueryEvents(ctx, q);
    if (!got) {
      if (base::Is(got.error(), module::ErrNotOffered)) continue;
      return base::Fail(lookup::moduleError(inst.Name, got.error()));
    }
    size_t n = std::min(got->size(), static_cast<size_t>(kEventsEach));
    all.insert(all.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->begin() + n));
  }
  // Newest first across modules; being stable, the sort leaves events of the same instant in
  // module order.
  std::stable_sort(all.begin(), all.end(), [](const model::Event& a, const model::Event& b) { return a.At > b.At; });
  std::vector<nl::ExplainEvent> out;
  out.reserve(all.size());
  for (const model::Event& e : all)
    out.push_back(nl::ExplainEvent{e.At, model::String(e.Severity), e.Kind, std::string(e.Entity.view()), e.Message});
  return out;
}

// Keeps a ref only when the instance that answers this metric for it is the one m belongs to, so a
// metric listed by two instances is asked of one of them.
std::vector<model::EntityRef> offering(const lookup::Lookup& l, const std::vector<model::EntityRef>& refs,
                                       const lookup::toolMetric& m) {
  std::vector<model::EntityRef> out;
  for (const model::EntityRef& r : refs) {
    if (!l.entity(r.view())) continue;
    const lookup::toolMetric* a = lookup::answerer(l.metrics, r.view(), m.metric.Name);
    if (a && a->instance == m.instance) out.push_back(r);
  }
  return out;
}

nl::SeriesStats stats(const data::Series& s, std::string_view metric, std::string_view unit) {
  std::vector<double> values;
  values.reserve(s.Points.size());
  for (const data::Point& p : s.Points) values.push_back(p.V);
  nl::Summary sum = nl::Summarise(values);
  nl::SeriesStats out;
  out.Ref = std::string(s.Ref.Entity.view());
  out.Metric = s.Ref.Metric.empty() ? std::string(metric) : s.Ref.Metric;
  out.Trend = sum.Trend;
  out.Samples = sum.Samples;
  if (sum.Samples > 0) {
    units::Append(out.Min, unit, sum.Min);
    units::Append(out.Mean, unit, sum.Mean);
    units::Append(out.Max, unit, sum.Max);
    units::Append(out.Last, unit, sum.Last);
  }
  return out;
}

// Sends one query per listed metric for the refs it is offered for, with the same window and step
// throughout. A metric without refs or a querier is skipped, and so is ErrNotOffered; another
// error fails the whole fetch.
base::Result<std::vector<nl::SeriesStats>> explainSeries(const base::Context& ctx, const lookup::Lookup& l,
                                                         const std::vector<model::EntityRef>& refs) {
  base::Duration step = data::StepFor(l.win, kPoints);
  std::vector<nl::SeriesStats> out;
  for (const lookup::toolMetric& m : l.metrics) {
    std::vector<model::EntityRef> asked = offering(l, refs, m);
    if (asked.empty()) continue;
    auto q = l.querier(m.instance, m.metric.Name);
    if (!q) continue;
    data::SeriesQuery query;
    query.Entities = asked;
    query.Metrics = {m.metric.Name};
    query.Window = l.win;
    query.Step = step;
    auto got = q->q->QuerySeries(ctx, query);
    if (!got) {
      if (base::Is(got.error(), module::ErrNotOffered)) continue;
      return base::Fail(lookup::moduleError(model::ModuleID(m.instance), got.error()));
    }
    for (const data::Series& s : *got)
      out.push_back(stats(s, m.metric.Name, s.Unit.empty() ? q->unit.view() : s.Unit.view()));
  }
  // The position of a ref among the explained entities. A series of an entity that isn't among
  // them gets -1 and sorts ahead of the rest.
  auto at = [&](const std::string& ref) -> ptrdiff_t {
    for (size_t i = 0; i < refs.size(); i++)
      if (refs[i].view() == ref) return static_cast<ptrdiff_t>(i);
    return -1;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const nl::SeriesStats& a, const nl::SeriesStats& b) { return at(a.Ref) < at(b.Ref); });
  return out;
}

// Fills x in place. Events and series share one deadline, so time spent on the first leaves less
// for the second. When the series fail, x already holds the events, but the caller returns the
// error and builds no question.
base::Error explainData(const base::Context& call, const lookup::Lookup& l, nl::Explanation& x) {
  std::vector<model::EntityRef> refs;
  // Taken from the package and not from the target, so refs the lookup didn't know aren't queried.
  for (const nl::ExplainedEntity& e : x.Entities) refs.push_back(model::EntityRef(e.Ref));
  if (refs.empty()) return {};
  auto [ctx, cancel] = base::WithTimeout(call, std::chrono::nanoseconds(l.deadline.Nanoseconds()));
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } done{cancel};
  auto events = explainEvents(ctx, l, refs);
  if (!events) return events.error();
  x.Events = std::move(*events);
  auto series = explainSeries(ctx, l, refs);
  if (!series) return series.error();
  x.Series = std::move(*series);
  return {};
}

// The callback holds the lookup by shared pointer so that it stays alive while the task runs; x is
// shared too, because the task writes to it.
void asking::explain() {
  explainTarget t = targetOf(h_);
  std::shared_ptr<const lookup::Lookup> l = h_.lookup();
  auto x = std::make_shared<nl::Explanation>(explanation(*l, t.subject, t.refs));
  // Read before askWith, because from then on the task may be writing Events and Series into x.
  std::vector<std::string> cited = x->Refs();
  base::Error err = askWith(t.title, [l, x](const base::Context& ctx) -> base::Result<std::string> {
    if (base::Error err = explainData(ctx, *l, *x)) return base::Fail(err);
    return x->Question(nl::kPackage);
  });
  if (err) {
    h_.setNote(failure(err));
    return;
  }
  explaining_ = true;
  h_.citeOnly(std::move(cited));
}

}  // namespace vantrel::assist
