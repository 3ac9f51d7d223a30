// The toolbox of one request: the view tools, which run commands of the
// registry and answer where the view now is, and the lookup tools.
#include "base/format.h"
#include "base/timefmt.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/lookup/lookup.h"

namespace vantrel::assist {

// Each row pairs a tool name with a command of the registry and a description; a command without a
// row isn't offered through this list. The table is built on the first call and lives until the
// program ends, so the returned reference stays valid.
const nl::Allow& viewTools() {
  static const nl::Allow rows = {
      {"set_lens", "lens.show", ""},
      {"set_time_window", "time.last",
       "Show a span of time ending now and following the clock, or ending at a past instant"},
      {"set_filter", "filter.set", "Narrow every lens to the entities a filter matches, or show everything"},
      {"focus", "view.focus", ""},
      {"open", "view.open", "Open an entity, or the focused one, in Detail"},
      {"show_metric", "grid.show", ""},
      {"bookmark", "place.save", ""},
      {"go_to_bookmark", "place.go", ""},
      {"show_treemap", "treemap.show",
       "Show every entity, or one kind, as tiles sized by a measure that adds up, such as bytes or requests per "
       "second"},
      {"show_flow", "flow.show", "Show Flow narrowed to an entity: the traffic in and out of it and a step beyond"},
      {"show_map", "geo.show", "Show Geo, the map: at a place from list_places, or following an entity to its place"},
      {"compare", "compare.entities",
       "Show two entities side by side: their metrics over the time window, the differences, and the attributes "
       "that differ"},
      {"turn_source_off", "source.off",
       "Turn a module instance off: its entities leave the view until it is on again; this changes only what the "
       "app shows"},
      {"turn_source_on", "source.on", "Turn a module instance that was turned off on again"},
      {"compare_with_earlier", "compare.before",
       "Show the focus over the time window beside itself earlier: the window just before, or ago earlier, such as "
       "1d for yesterday"},
  };
  return rows;
}

// Other decides before Ago: when another entity is set, Ago isn't mentioned. With neither, the
// comparison is with the window just before.
std::string comparedWith(const nav::Place& p) {
  std::string out;
  if (!p.Other.empty()) {
    out = "compared with " + std::string(p.Other.view());
  } else if (p.Ago > base::Duration()) {
    out = "compared with itself ";
    timewin::AppendSpan(out, p.Ago);
    out += " earlier";
  } else {
    out = "compared with the window before";
  }
  if (p.Swapped) out += ", sides swapped";
  return out;
}

// Describes the place in one line; targetOf uses it for the view's subject too. A live window is
// worked out from the now passed in: at 08:00:00 with a span of 15 minutes it runs from 07:45:00
// to 08:00:00. A fixed window gives its span and its own end instead.
std::string toolPlace(Time now, const nav::Place& p) {
  const timewin::Window& w = p.Window;
  std::string out = "lens " + p.Lens;
  if (!p.Focus.empty()) out += ", focus " + std::string(p.Focus.view());
  out += ", window ";
  if (w.Live) {
    out += "live ";
    timewin::AppendSpan(out, w.Span);
    auto back = std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(w.Span.Nanoseconds()));
    out += ", " + lookup::utcSecond(now - back) + " to now " + lookup::utcSecond(now);
  } else {
    timewin::AppendSpan(out, w.Span);
    out += " to " + lookup::utcSecond(std::chrono::time_point_cast<Time::duration>(w.End));
  }
  if (!p.Filter.empty()) out += ", filter " + p.Filter;
  if (p.Lens == "compare") out += ", " + comparedWith(p);
  return out;
}

std::string shownCount(Host& h) {
  if (std::optional<int64_t> n = h.matchingFilter()) return base::Sprintf("%d entities match the filter", *n);
  return base::Sprintf("%d entities in view", h.viewedCount());
}

// Answers with the place after the command, so the model learns the effect without another call.
// The note is read before the run to tell a new one from one already showing, and an unchanged
// note isn't reported. A failed command returns only its error.
base::Result<std::string> runTool(Host& h, std::string_view id, const command::Args& args) {
  std::string before = h.note();
  if (base::Error err = h.run(id, args)) return base::Fail(err);
  std::string out = "now at: " + toolPlace(h.now(), h.here()) + "; " + shownCount(h);
  std::string after = h.note();
  if (after != before) out += "\nnote: " + after;
  return out;
}

// View tools come first, then the lookup and action tools, which share one lookup. The callback
// holds h by reference, so the host must outlive the toolbox. l is moved only at its last use.
base::Result<nl::Toolbox> toolbox(Host& h) {
  auto tools = nl::Tools(h.commands(), viewTools(), [&h](std::string_view id, const command::Args& args) {
    return runTool(h, id, args);
  });
  if (!tools) return base::Fail(tools.error());
  std::vector<nl::Tool> all = std::move(*tools);
  std::shared_ptr<const lookup::Lookup> l = h.lookup();
  for (nl::Tool& t : lookup::queryTools(l)) all.push_back(std::move(t));
  for (nl::Tool& t : h.actionTools(std::move(l))) all.push_back(std::move(t));
  return nl::NewToolbox(std::move(all));
}

}  // namespace vantrel::assist
