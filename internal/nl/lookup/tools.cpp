// The lookup's look-ups and the table of its eight tools.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/command/checks.h"
#include "internal/timewin/timewin.h"

namespace vantrel::lookup {

namespace {

// The check on a ref parameter gives this error whenever entity returns null, so a missing world
// and an unknown ref read the same to the caller.
const base::Error kNotInWorld = base::New("not in the world");

// Accepts everything, the empty text included. Parameters that use it leave it to the tool's own
// method to deal with words or names that match nothing.
base::Error anyText(std::string_view) { return {}; }


// Parses only to learn whether the text parses: the filter is dropped and the parser's own error
// is passed on, so the caller reads the exact reason.
base::Error checkFilter(std::string_view text) {
  auto f = data::ParseFilter(text);
  if (!f) return f.error();
  return {};
}

command::Param param(std::string name, std::string doc, bool required, command::Values v) {
  return command::Param{std::move(name), std::move(doc), required, std::move(v)};
}

}  // namespace

// Null when there is no world as well as when the lookup finds nothing, so callers need one test
// for both.
const model::Entity* Lookup::entity(std::string_view ref) const {
  if (!world) return nullptr;
  return world->Entity(model::EntityRef(ref));
}

// Appends to what out already holds. The set sorts the kinds and drops repeats among the metrics,
// so metrics of service and host and of host alone add host, then service. Entries already in out
// are not compared, so a kind the caller put there can appear twice.
std::vector<std::string> Lookup::kinds(std::vector<std::string> out) const {
  std::set<std::string, std::less<>> named;
  for (const toolMetric& m : metrics)
    for (const model::Kind& k : m.metric.Kinds) named.insert(k.str());
  out.insert(out.end(), named.begin(), named.end());
  return out;
}

// Unlike kinds, this keeps the order of metrics and searches all of out, so a name offered by two
// instances, or already there, is listed once.
std::vector<std::string> Lookup::metricNames(std::vector<std::string> out) const {
  for (const toolMetric& m : metrics)
    if (std::find(out.begin(), out.end(), m.metric.Name) == out.end()) out.push_back(m.metric.Name);
  return out;
}

// A span that parses gives the window ending at now: with "1h" at 12:00 it runs from 11:00 to
// 12:00. An absent span, or one that does not parse, gives win instead of an error.
data::TimeWindow Lookup::window(const command::Args& args) const {
  if (const std::string* s = args.Get("span")) {
    if (auto span = timewin::ParseSpan(*s)) {
      model::TimePoint to = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
      return data::TimeWindow{to - std::chrono::nanoseconds(span->Nanoseconds()), to};
    }
  }
  return win;
}

// Names follow the order metricsFor gives and are not made unique here, unlike in metricNames.
std::vector<std::string> Lookup::metricsOf(const model::Entity& e) const {
  std::vector<std::string> out;
  for (const toolMetric* m : metricsFor(metrics, e.Ref.view())) out.push_back(m->metric.Name);
  return out;
}

// Works in two steps: the instance must offer the metric, then its module must be able to query
// series. Failing either gives nullopt. The raw querier pointer is the module seen through another
// type, so the module handle is returned beside it, and the unit comes from the offered metric.
std::optional<querierOf> Lookup::querier(std::string_view instance, std::string_view metric) const {
  const toolMetric* offered = nullptr;
  for (const toolMetric& m : metrics)
    if (m.instance == instance && m.metric.Name == metric) {
      offered = &m;
      break;
    }
  if (!offered) return std::nullopt;
  for (const modhost::Instance& inst : mods) {
    // The first instance with the name decides: if its module is no SeriesQuerier, the search ends
    // without looking at later ones.
    if (inst.Name.view() != instance) continue;
    auto* q = dynamic_cast<module::SeriesQuerier*>(inst.Module.get());
    if (!q) return std::nullopt;
    return querierOf{inst.Module, q, offered->metric.Unit};
  }
  return std::nullopt;
}

// The handlers and checks capture l by value, so the Lookup lives as long as any tool made here.
std::vector<nl::Tool> queryTools(std::shared_ptr<const Lookup> l) {
  using command::Free;
  using command::OneOf;
  // The lookup happens when an argument is checked, not when the table is built.
  auto found = [l](std::string_view ref) -> base::Error { return l->entity(ref) ? base::Error() : kNotInWorld; };
  auto ref = [&](std::string doc, bool required) { return param("ref", std::move(doc), required, Free(found)); };
  auto span = [](std::string doc) { return param("span", std::move(doc), false, Free(command::CheckSpan, "15m", "1h", "1d")); };
  auto top = [](std::string doc) { return param("top", std::move(doc), false, Free(checkTop, "5", "10")); };
  // Turns a member function into a tool's handler. The Lookup is const here, so only const methods
  // can be passed.
  auto run = [l](auto method) {
    return [l, method](const base::Context& ctx, const command::Args& args) { return ((*l).*method)(ctx, args); };
  };
  const std::string back = "how far back from now; without it, the window shown";

  std::vector<nl::Tool> tools;
  tools.push_back({"search_entities", "Find entities by name or text, best first",
                   {param("text", "words to find", true, Free(anyText, "payments", "postgres"))}, false,
                   run(&Lookup::searchEntities)});
  tools.push_back({"list_metrics", "List the metrics the data sources offer",
                   {param("kind", "only metrics of this kind of entity", false,
                          command::Listed([l](std::vector<std::string>& out) { out = l->kinds(std::move(out)); }))},
                   false, run(&Lookup::listMetrics)});
  // Only metric is required. Nothing in this table stops ref and filter from coming together or
  // both staying away, so querySeries has to settle which entities are meant.
  tools.push_back(
      {"query_series", "Summarise a metric over time for one entity, a filter's matches, or what is shown",
       {param("metric", "a metric from list_metrics", true,
              command::Listed([l](std::vector<std::string>& out) { out = l->metricNames(std::move(out)); })),
        ref("one entity's ref", false),
        param("filter", "a filter in the palette's syntax, instead of ref", false,
              Free(checkFilter, "status:warn,crit", "kind:service", "team=storefront", "cores>=16", "name~payments",
                   "#prod")),
        span(back),
        param("rank", "rank every match by this statistic, highest first, instead of listing the first 20", false,
              OneOf("max", "mean", "last")),
        top("how many ranked entities to list; 10 without it")},
       false, run(&Lookup::querySeries)});
  tools.push_back({"query_events", "List recent events, newest first",
                   {ref("one entity's ref", false),
                    param("severity", "the least severity listed", false,
                          command::Severities()),
                    span(back)},
                   false, run(&Lookup::queryEvents)});
  tools.push_back({"describe_entity", "Describe an entity: status, attributes, relations and metrics",
                   {ref("an entity's ref", true)}, false, run(&Lookup::describeEntity)});
  // The parameter is checked like span but has another name, so Lookup::window, which reads only
  // "span", does not see it.
  tools.push_back(
      {"list_changes",
       "List what changed in the world at warn or above, newest first: statuses that worsened or recovered, "
       "entities that appeared, went away or moved, and events; each says whether the person has seen it",
       {param("since", "how far back from now; without it, every change kept", false,
              Free(command::CheckSpan, "15m", "1h", "1d"))},
       false, run(&Lookup::listChanges)});
  tools.push_back(
      {"list_flows",
       "List an entity's largest flows in and out: the entity at the other end, its rate per second in requests, "
       "bytes or messages, and the source reporting it; sources are never summed",
       {ref("an entity's ref", true), top("how many flows each way; 10 without it")}, false,
       run(&Lookup::listFlows)});
  // Any text passes the check on place, so an unknown name reaches listPlaces.
  tools.push_back(
      {"list_places",
       "List the places entities are at, worst first, with how many are at each; or, with a place, the entities "
       "there by kind and status and its busiest lines to other places, as Geo draws them",
       {param("place", "a place's name from list_places; without it, every place", false, Free(anyText))}, false,
       run(&Lookup::listPlaces)});
  return tools;
}

}  // namespace vantrel::lookup
