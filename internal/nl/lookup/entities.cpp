// search_entities, list_metrics and describe_entity.
#include <algorithm>

#include "base/format.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/search/index.h"
#include "internal/search/searcher.h"
#include "sdk/units/units.h"

namespace vantrel::lookup {

namespace {

// Answers three lookup tools with plain text, one fact per line, drawn from the search index, the
// world and the metric table. Searching and describing both start an entity with the same
// entityLine text, while listing metrics reads only the table. An empty search or metric list is a
// successful answer in words; a missing world or an unknown ref is an error. The two limits here
// bound how many hits and relations one answer holds.
constexpr int64_t kFound = 10;
constexpr int64_t kRelations = 20;

// Strips spaces only, not tabs or line feeds, and returns a copy, so the result outlives the
// buffer that was viewed.
std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace

// Formats a zero in the unit and cuts the first character, its digit: "0 ms" would leave "ms", and
// a bare "0" leaves nothing and becomes "count". The empty check matters because substr(1) throws
// on an empty view.
std::string unitName(std::string_view unit) {
  std::string buf;
  units::Append(buf, unit, 0);
  std::string name = buf.empty() ? "" : trim(std::string_view(buf).substr(1));
  return name.empty() ? "count" : name;
}

std::string kindList(const std::vector<model::Kind>& kinds) {
  if (kinds.empty()) return "any kind";
  std::string out;
  for (size_t i = 0; i < kinds.size(); i++) out += (i ? ", " : "") + kinds[i].str();
  return out;
}

base::Result<std::string> Lookup::searchEntities(const base::Context&, const command::Args& args) const {
  if (!index || !world) return base::Fail(base::New("no world to search"));
  const std::string* text = args.Get("text");
  search::Searcher s;
  std::vector<search::Result> found;
  s.Search(index->Current(), text ? *text : "", kFound, found);
  std::string out;
  // A hit whose entity the world no longer holds is skipped, so fewer than kFound lines may come
  // out.
  for (const search::Result& r : found)
    if (const model::Entity* e = world->Entity(r.Ref)) out += entityLine(*e) + "\n";
  if (out.empty()) return std::string("nothing found");
  return out;
}

base::Result<std::string> Lookup::listMetrics(const base::Context&, const command::Args& args) const {
  const std::string* kind = args.Get("kind");
  std::string out;
  for (const toolMetric& m : metrics) {
    if (kind && std::none_of(m.metric.Kinds.begin(), m.metric.Kinds.end(),
                             [&](const model::Kind& k) { return k.view() == *kind; }))
      continue;
    out += base::Sprintf("%s (%s) for %s", m.metric.Name, unitName(m.metric.Unit.view()), kindList(m.metric.Kinds));
    if (!m.metric.Description.empty()) out += ": " + m.metric.Description;
    out += "\n";
  }
  if (out.empty()) return std::string("no metrics");
  return out;
}

base::Result<std::string> Lookup::describeEntity(const base::Context&, const command::Args& args) const {
  const std::string* ref = args.Get("ref");
  const model::Entity* e = ref ? entity(*ref) : nullptr;
  if (!e) return base::Fail(base::Errorf("%s is not in the world", ref ? *ref : ""));
  std::string out = entityLine(*e) + "\n";
  out += "source " + e->Source.str() + "\n";
  if (!e->Tags.empty()) out += "tags: " + joined(e->Tags) + "\n";
  for (const auto& [k, v] : e->Attrs) out += k + ": " + units::ValueString(v) + "\n";
  // One counter spans both directions, so outgoing edges use up the limit first. It keeps counting
  // past the limit: 15 outgoing and 12 incoming print 15 and 5, then "(7 more relations)".
  int64_t n = 0;
  world->Out(e->Ref, [&](const model::Edge& edge) {
    if (++n <= kRelations) out += base::Sprintf("%s %s\n", edge.Rel.view(), edge.To.view());
  });
  world->In(e->Ref, [&](const model::Edge& edge) {
    if (++n <= kRelations) out += base::Sprintf("%s %s it\n", edge.From.view(), edge.Rel.view());
  });
  if (n > kRelations) out += base::Sprintf("(%d more relations)\n", n - kRelations);
  std::vector<std::string> names = metricsOf(*e);
  if (!names.empty()) out += "metrics: " + joined(names) + "\n";
  return out;
}

}  // namespace vantrel::lookup
