#pragma once
// The model's read-only view of a window: a Lookup taken on the main thread
// (the pane's snapshot and filter, the window shown, the series feed's
// instances and what they offer, the what-changed groups, the search index
// and gazetteer) and the eight tools that answer from it without moving the
// view: entities found, metrics offered, an entity described, series
// summarised, events, changes, flows and places. Also the ranking of
// entities worst first and the answerers that decide which offered metric
// answers for which entity, which the series feed uses too.
//
// Threads: a Lookup never changes once taken; its tools run on a request's
// task and read it without locks. The answerers and rankings are pure.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/command/command.h"
#include "internal/module/host.h"
#include "internal/nl/lookup/series.h"
#include "internal/nl/toolbox.h"
#include "internal/observe/observe.h"
#include "sdk/data/filter.h"
#include "sdk/data/window.h"
#include "sdk/model/gazetteer.h"
#include "sdk/model/snapshot.h"
#include "sdk/module/module.h"

namespace vantrel::search {
class Index;
}

namespace vantrel::lookup {

using Time = std::chrono::system_clock::time_point;

// A metric that one module instance offers.
struct toolMetric {
  std::string instance;
  module::Metric metric;

  // Whether this metric answers for the entity of that ref; a ref that does
  // not parse is answered by no metric.
  bool answers(std::string_view ref) const;
  // The same for a ref already split into instance and kind.
  bool answers(std::string_view refInstance, std::string_view refKind) const;
};

// The metric of that name answering for the ref: the ref's own instance's
// first, else the first in list order (a joined one); null for none.
const toolMetric* answerer(std::span<const toolMetric> metrics, std::string_view ref, std::string_view name);
// The metrics of the ref's own instance answering for it, then those of
// other instances whose names are not listed yet.
std::vector<const toolMetric*> metricsFor(std::span<const toolMetric> metrics, std::string_view ref);

// Worst status first, then by ref byte by byte: negative, zero or positive.
int worstFirst(const model::Entity& a, const model::Entity& b);
// Every attribute key of the world, most common first, then by key.
std::vector<std::string> attributeKeys(const model::Snapshot* world);
// Appends the entities at the far ends of the ref's edges, each once,
// worst first; an empty ref appends nothing.
void appendNeighbours(std::vector<model::EntityRef>& out, const model::Snapshot& world, const model::EntityRef& ref);
// Every entity of the world the filter matches (all without one), worst
// first; fails only with the context's end.
base::Result<std::vector<const model::Entity*>> matching(const base::Context& ctx, const model::Snapshot* world,
                                                         const data::Filter* filter);

// "ref kind name status[: reason]".
std::string entityLine(const model::Entity& e);
// A whole number from 1 to kMaxTop.
inline constexpr int kMaxTop = 30;
[[nodiscard]] base::Error checkTop(std::string_view text);
// The unit text of list_metrics ("B", "%", "count") and its kinds text.
std::string unitName(std::string_view unit);
std::string kindList(const std::vector<model::Kind>& kinds);
// Time in UTC to the second, RFC 3339.
std::string utcSecond(Time t);

// A series capability of one instance and the unit its offered metric
// declares.
struct querierOf {
  std::shared_ptr<module::Module> owner;  // keeps q alive
  module::SeriesQuerier* q = nullptr;
  model::Unit unit;
};

// The entities a series question is about and how many more matched.
struct chosenRefs {
  std::vector<model::EntityRef> refs;
  int64_t more = 0;
};

struct Lookup {
  model::SnapshotPtr world;                          // may be null
  std::shared_ptr<const model::Gazetteer> places;    // may be null
  std::shared_ptr<const search::Index> index;        // may be null
  std::vector<modhost::Instance> mods;               // by instance name
  std::vector<toolMetric> metrics;                   // in instance order, without extra ones
  std::shared_ptr<const data::Filter> filter;        // same_as judged against world; may be null
  data::Offers offers;                               // may be empty
  data::TimeWindow win;                              // the window shown
  Time now{};
  std::vector<observe::Group> changes;               // oldest first
  std::vector<std::string> actionIDs;
  std::function<std::vector<modhost::Offer>(const model::Entity&)> offered;  // may be empty
  // All module queries of one call share this.
  base::Duration deadline = 10 * base::Second;

  // The entity under ref in world; null when absent or without a world.
  const model::Entity* entity(std::string_view ref) const;
  // out with the kinds the offered metrics name appended, sorted.
  std::vector<std::string> kinds(std::vector<std::string> out) const;
  // out with each offered metric's name appended once.
  std::vector<std::string> metricNames(std::vector<std::string> out) const;
  // The span back from now when args hold one, else the window shown.
  data::TimeWindow window(const command::Args& args) const;
  // The names of the metrics answering for the entity.
  std::vector<std::string> metricsOf(const model::Entity& e) const;
  // The instance's series capability and the unit of its first offered
  // metric of that name.
  std::optional<querierOf> querier(std::string_view instance, std::string_view metric) const;

  // The ref, else the filter's (or the pane's) matches worst first, at most
  // limit of them (below 0: all).
  base::Result<chosenRefs> chosen(const base::Context& ctx, const command::Args& args, int64_t limit) const;
  // The rows of one metric for the refs, each instance asked once, by ref.
  base::Result<std::vector<seriesRow>> fetchSeries(const base::Context& ctx, const std::vector<model::EntityRef>& refs,
                                                   std::string_view metric, const data::TimeWindow& w) const;

  // The runs of the eight tools.
  base::Result<std::string> searchEntities(const base::Context& ctx, const command::Args& args) const;
  base::Result<std::string> listMetrics(const base::Context& ctx, const command::Args& args) const;
  base::Result<std::string> querySeries(const base::Context& ctx, const command::Args& args) const;
  base::Result<std::string> queryEvents(const base::Context& ctx, const command::Args& args) const;
  base::Result<std::string> describeEntity(const base::Context& ctx, const command::Args& args) const;
  base::Result<std::string> listChanges(const base::Context& ctx, const command::Args& args) const;
  base::Result<std::string> listFlows(const base::Context& ctx, const command::Args& args) const;
  base::Result<std::string> listPlaces(const base::Context& ctx, const command::Args& args) const;
};

// The eight read-only tools over the lookup, in their fixed order.
std::vector<nl::Tool> queryTools(std::shared_ptr<const Lookup> l);

// "%s: %s" of the instance's name and the module's error, scrubbed to one
// line without credentials.
base::Error moduleError(const model::ModuleID& instance, const base::Error& err);

}  // namespace vantrel::lookup
