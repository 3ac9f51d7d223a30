/*
 * Counts a snapshot's entities and edges by kind, place and relation, and lays the counts out as
 * text tables together with module rows supplied by the caller. The kind and relation counts are
 * gathered in a map and then sorted by one shared helper, while the place rows keep a fixed order.
 * All tables go through one tab writer, whose text is flushed once at the end.
 */
#include "internal/app/world/summary.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "base/format.h"
#include "base/tabwriter.h"
#include "sdk/model/snapshot.h"

namespace vantrel::app {

namespace {

// Rows by name, then stably by count, largest first.
template <typename Row>
void order(std::vector<Row>& rows, std::string Row::*name) {
  // The name order set here survives among equal counts because the second sort is stable: b=3,
  // c=5, a=3 becomes c=5, a=3, b=3.
  std::sort(rows.begin(), rows.end(), [name](const Row& a, const Row& b) { return a.*name < b.*name; });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.n > b.n; });
}

}  // namespace

std::vector<kindCount> kindCounts(const model::Snapshot& s) {
  std::map<std::string, int64_t> by;
  s.Entities([&](const model::Entity& e) {
    by[e.Kind.str()]++;
    return true;
  });
  std::vector<kindCount> rows;
  for (auto& [k, n] : by) rows.push_back({k, n});
  order(rows, &kindCount::kind);
  return rows;
}

std::vector<relationCount> relationCounts(const model::Snapshot& s) {
  std::map<std::string, relationCount> by;
  s.Edges([&](const model::Edge& e) {
    auto& r = by[e.Rel.str()];
    r.rel = e.Rel.str();
    r.n++;
    // Counts the edges that carry a traffic unit, not the amount of traffic, so traffic never
    // exceeds n.
    if (e.Traffic.Unit != model::TrafficUnit::None) r.traffic++;
    return true;
  });
  std::vector<relationCount> rows;
  for (auto& [k, r] : by) rows.push_back(r);
  order(rows, &relationCount::rel);
  return rows;
}

// Each entity falls in exactly one bucket. A known place that comes from neither a module nor a
// name counts as membership.
std::vector<placeCount> placeCounts(const model::Snapshot& s) {
  int64_t module = 0, config = 0, membership = 0, none = 0;
  s.Entities([&](const model::Entity& e) {
    if (!e.Place.Known) {
      none++;
    } else if (e.Place.From == model::PlaceSource::Module) {
      module++;
    } else if (e.Place.From == model::PlaceSource::Named) {
      config++;
    } else {
      membership++;
    }
    return true;
  });
  // With no known place at all the result is empty, and summary leaves the table out. Otherwise
  // zero rows stay: two module places and three unknown ones give 2, 0, 0, 3.
  if (module + config + membership == 0) return {};
  return {{"module", module}, {"config", config}, {"membership", membership}, {"none", none}};
}

std::string summary(const model::Snapshot& s, int64_t events, int64_t groups, int64_t grouped,
                    const std::vector<moduleRow>& modules) {
  base::TabWriter w;
  w.Write(base::Sprintf("world v%d: %d entities, %d edges, %d events\n", s.Version(), s.Len(), s.EdgeLen(), events));
  // One group of three entities prints "same as: 3 entities in 1 group".
  if (groups >= 1)
    w.Write(base::Sprintf("same as: %d entities in %d %s\n", grouped, groups, groups == 1 ? "group" : "groups"));
  w.Write("\nmodule\tkind\tfreshness\tentities\tnote\n");
  for (const auto& m : modules)
    w.Write(base::Sprintf("%s\t%s\t%s\t%d\t%s\n", m.name, m.kind, m.freshness, m.entities, m.note));
  w.Write("\nkind\tentities\n");
  for (const auto& k : kindCounts(s)) w.Write(base::Sprintf("%s\t%d\n", k.kind, k.n));
  auto places = placeCounts(s);
  if (!places.empty()) {
    w.Write("\nplace\tentities\n");
    for (const auto& p : places) w.Write(base::Sprintf("%s\t%d\n", p.from, p.n));
  }
  w.Write("\nrelation\tedges\twith traffic\n");
  for (const auto& r : relationCounts(s)) w.Write(base::Sprintf("%s\t%d\t%d\n", r.rel, r.n, r.traffic));
  // Names and notes come from data files: what is printed is valid UTF-8.
  return base::ToValidUTF8(w.Flush());
}

}  // namespace vantrel::app
