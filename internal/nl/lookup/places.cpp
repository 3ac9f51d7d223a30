// list_places: the places entities stand at, and one place's entities and
// busiest lines to other places.
#include <algorithm>
#include <bit>
#include <charconv>
#include <map>
#include <set>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/lens/flow/flow.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/nl/lookup/walk.h"

namespace vantrel::lookup {

namespace {

// Answers a request for places either with a ranked list of them all or with the details of one. A
// single walk over the world groups placed entities by exact coordinates and, in the same pass,
// fills a hash table from ref to coordinates. The edge walks that follow look up both ends in that
// table, so it must be complete before they start. The list counts distinct pairs of places, while
// the detail view sums rates per far place, unit and source. Groups point at entities inside the
// world snapshot, which has to outlive them.
constexpr size_t kPlaces = 20;
constexpr size_t kAtPlace = 20;
constexpr size_t kLines = 5;

using coords = std::pair<float, float>;

// Drops the Known flag, so a caller has to check Known first or an unplaced entity would seem to
// stand at whatever Lat and Lon hold.
coords at(const model::Place& p) { return {p.Lat, p.Lon}; }

// With no precision given, to_chars writes the shortest digits that read back as the same float:
// 12.5f gives "12.5". Fixed form never needs an exponent, and 64 bytes hold the longest finite
// float written that way.
std::string number(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Compares rune by rune after case folding. Each string has its own cursor, because two runes that
// fold alike may take different numbers of bytes. Both must be used up at the end, so "Oslo"
// doesn't equal "Oslo 2".
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    base::Rune x = base::DecodeRune(a, i), y = base::DecodeRune(b, j);
    if (base::FoldMin(x.r) != base::FoldMin(y.r)) return false;
    // Moving at least one byte guarantees progress even if a decoded size is 0.
    i += std::max<size_t>(x.size, 1);
    j += std::max<size_t>(y.size, 1);
  }
  return i == a.size() && j == b.size();
}

// Where each placed entity stands, by its ref: an open-addressed table
// keyed by the refs' kept hashes. A cell holds its own copy of the ref, so a
// probe compares against the cell alone, not the entity record.
class placedIndex {
 public:
  // At least twice n cells, rounded up to a power of two so that a mask can replace the modulo: n
  // = 20 gives 40, then 64; n = 0 gives 16. The table never grows, so no more than n entities may
  // be added. That keeps half the cells free, which is what ends a probe.
  explicit placedIndex(size_t n) : cells_(std::bit_ceil(std::max<size_t>(2 * n, 16))) {}
  // Steps from the hash's home cell to the first free one, wrapping at the end. It doesn't look
  // for an equal ref on the way, so each entity is to be added once.
  void add(const model::Entity& e) {
    size_t mask = cells_.size() - 1;
    for (size_t i = e.Ref.hash() & mask;; i = (i + 1) & mask) {
      if (cells_[i].ref.empty()) {
        cells_[i] = {e.Ref.hash(), e.Ref, at(e.Place)};
        return;
      }
    }
  }
  // Asks the cache for the cell a probe for hash h starts at, then for
  // the text of the ref it holds.
  void prefetch(uint64_t h) const { __builtin_prefetch(&cells_[h & (cells_.size() - 1)]); }
  // Reads the home cell itself, so it belongs a stage after prefetch. An entry pushed further
  // along by a collision isn't warmed, which costs time but not correctness.
  void prefetchRef(uint64_t h) const { cells_[h & (cells_.size() - 1)].ref.prefetch(); }
  // The place of the entity under ref; null when absent or placed nowhere.
  const coords* find(const model::EntityRef& ref) const {
    size_t mask = cells_.size() - 1;
    uint64_t h = ref.hash();
    // The first free cell proves the ref absent, which holds because entries are never removed.
    // Comparing hashes first saves most text comparisons.
    for (size_t i = h & mask; !cells_[i].ref.empty(); i = (i + 1) & mask)
      if (cells_[i].hash == h && cells_[i].ref == ref) return &cells_[i].at;
    return nullptr;
  }

 private:
  struct cell {
    uint64_t hash = 0;
    // An empty ref marks the cell as free, so an entity with an empty ref can't be stored.
    model::EntityRef ref;
    coords at;
  };
  std::vector<cell> cells_;
};

std::string count(size_t n) { return n == 1 ? "1 entity" : base::Sprintf("%d entities", n); }

struct placeGroup {
  std::string name;
  model::Place at;
  std::vector<const model::Entity*> ents;
  model::StatusLevel worst = model::StatusLevel::Unknown;
};

// The summed traffic to one far place in one unit from one source.
struct placeLine {
  coords other;
  model::TrafficUnit unit;
  model::ModuleID source;
  double rate = 0;
  // The rate relative to the largest in the same unit, from 0 to 1 for ordinary rates; -1 means
  // there is nothing to compare with and sorts after those.
  double share = -1;
};

std::string point(const model::Place& p) { return number(p.Lat) + ", " + number(p.Lon); }

std::string placeName(const Lookup& l, const model::Place& p) {
  if (l.places && p.Known)
    if (auto [name, ok] = l.places->NameAt(p); ok) return name;
  return point(p);
}

// A place without a name already goes by its coordinates, so they aren't added again: "12.5, 30"
// stays as it is rather than becoming "12.5, 30 (12.5, 30)".
std::string title(const std::string& name, const model::Place& p) {
  std::string pt = point(p);
  return name == pt ? name : name + " (" + pt + ")";
}

struct grouped {
  std::vector<placeGroup> groups;  // sorted
  size_t nowhere = 0;              // how many entities stand nowhere
  placedIndex placed{0};
};

base::Result<grouped> placeGroups(const base::Context& ctx, const Lookup& l) {
  grouped out;
  auto& [groups, nowhere, placed] = out;
  if (!l.world) return out;
  // The entity count is an upper bound on what the walk can add, as the fixed-size table requires.
  placed = placedIndex(static_cast<size_t>(l.world->Len()));
  // Maps coordinates to a position in groups, not a pointer, since push_back may move the groups.
  // The final sort makes these positions stale, so nothing may use them after it.
  std::map<coords, size_t> index;
  walker w(ctx);
  // The record's lines read here, then its ref's text (which keeps the
  // hash), then the cell the ref goes to.
  auto stage = [&](size_t k, const model::Entity* e) {
    if (k == 0) {
      __builtin_prefetch(&e->Ref);
      __builtin_prefetch(&e->Status.Level);
      __builtin_prefetch(&e->Place);
    } else if (k == 1) {
      e->Ref.prefetch();
    } else if (k == 2) {
      if (e->Place.Known) placed.prefetch(e->Ref.hash());
    } else if (!e->Place.Known) {
      nowhere++;
    } else {
      // The real work waits for the last stage; the earlier ones just warm the cache.
      placed.add(*e);
      auto [it, fresh] = index.try_emplace(at(e->Place), groups.size());
      if (fresh) groups.push_back({placeName(l, e->Place), e->Place, {}, e->Status.Level});
      placeGroup& g = groups[it->second];
      g.ents.push_back(e);
      if (model::Worse(e->Status.Level, g.worst)) g.worst = e->Status.Level;
    }
  };
  staged<const model::Entity*, 4> walk;
  l.world->Entities([&](const model::Entity& e) {
    if (!w.step()) return false;
    walk.push(&e, stage);
    return true;
  });
  if (w.err) return base::Fail(w.err);
  // Entities still between stages are finished here, before the sort reads sizes and worst levels.
  walk.drain(stage);
  std::sort(groups.begin(), groups.end(), [](const placeGroup& a, const placeGroup& b) {
    if (a.worst != b.worst) return model::Worse(a.worst, b.worst);
    if (a.ents.size() != b.ents.size()) return a.ents.size() > b.ents.size();
    return a.name < b.name;
  });
  return out;
}

// Calls f with both ends' places for every edge joining two places.
template <class F>
base::Error placeLinks(const base::Context& ctx, const Lookup& l, const placedIndex& placed, F f) {
  walker w(ctx);
  // The edge, then both refs' texts, then both cells, then the texts of
  // the refs in them.
  auto stage = [&](size_t k, const model::Edge* edge) {
    if (k == 0) {
      __builtin_prefetch(edge);
    } else if (k == 1) {
      edge->From.prefetch();
      edge->To.prefetch();
    } else if (k == 2) {
      placed.prefetch(edge->From.hash());
      placed.prefetch(edge->To.hash());
    } else if (k == 3) {
      placed.prefetchRef(edge->From.hash());
      placed.prefetchRef(edge->To.hash());
    } else if (edge->Rel != "same_as") {
      const coords* from = placed.find(edge->From);
      const coords* to = from ? placed.find(edge->To) : nullptr;
      // An edge whose ends share a place, or with an end that has none, is dropped.
      if (from && to && *from != *to) f(*from, *to, *edge);
    }
  };
  staged<const model::Edge*, 5> walk;
  l.world->Edges([&](const model::Edge& edge) {
    if (!w.step()) return false;
    walk.push(&edge, stage);
    return true;
  });
  if (w.err) return w.err;
  walk.drain(stage);
  return {};
}

base::Result<std::map<coords, int64_t>> lineCounts(const base::Context& ctx, const Lookup& l,
                                                   const placedIndex& placed) {
  std::set<std::pair<coords, coords>> pairs;
  base::Error err = placeLinks(ctx, l, placed, [&](coords x, coords y, const model::Edge&) {
    // Putting the smaller end first makes both directions one pair. Edges A to B, B to A and A to
    // C give A two lines, B one and C one. A place without lines gets no entry.
    if (y < x) std::swap(x, y);
    pairs.insert({x, y});
  });
  if (err) return base::Fail(err);
  std::map<coords, int64_t> out;
  for (const auto& [x, y] : pairs) {
    out[x]++;
    out[y]++;
  }
  return out;
}

// The lines of one place: only its own entities' edges are walked.
base::Result<std::vector<placeLine>> placeLines(const base::Context& ctx, const Lookup& l, const placedIndex& placed,
                                                const placeGroup& g) {
  coords here = at(g.at);
  // Unit and source are part of the key because rates in different units can't be added, and two
  // sources may report the same traffic.
  std::map<std::tuple<coords, int, std::string>, placeLine> sums;
  walker w(ctx);
  auto add = [&](const model::Edge& edge, const model::EntityRef& far) {
    if (!w.step()) return false;
    if (edge.Rel == "same_as") return true;
    const coords* other = placed.find(far);
    if (!other || *other == here) return true;
    auto [it, fresh] = sums.try_emplace({*other, static_cast<int>(edge.Traffic.Unit), edge.Source.str()},
                                        placeLine{*other, edge.Traffic.Unit, edge.Source, 0, -1});
    it->second.rate += edge.Traffic.Rate;
    return true;
  };
  // Both directions are summed. An edge to another place has just one end here, so it is met once;
  // edges within this place would be met twice, but add drops them.
  for (const model::Entity* e : g.ents) {
    if (!l.world->Out(e->Ref, [&](const model::Edge& edge) { return add(edge, edge.To); }) ||
        !l.world->In(e->Ref, [&](const model::Edge& edge) { return add(edge, edge.From); }))
      return base::Fail(w.err);
  }
  // Shares make different units comparable: rates of 50 and 200 in one unit become 0.25 and 1, and
  // the top line of another unit also gets 1. A unit with no rate above 0 keeps -1, which avoids
  // dividing by zero.
  std::map<model::TrafficUnit, double> largest;
  for (const auto& [k, line] : sums) {
    double& m = largest[line.unit];
    if (line.rate > m) m = line.rate;
  }
  std::vector<placeLine> lines;
  for (auto& [k, line] : sums) {
    double m = largest[line.unit];
    if (line.unit != model::TrafficUnit::None && m > 0) line.share = line.rate / m;
    lines.push_back(line);
  }
  // higherFirst is asked both ways so that NaN has a fixed place at the end. Unit, far place and
  // source together form the key of sums, so no two lines tie and the order is repeatable.
  std::sort(lines.begin(), lines.end(), [](const placeLine& a, const placeLine& b) {
    if (higherFirst(a.share, b.share)) return true;
    if (higherFirst(b.share, a.share)) return false;
    if (higherFirst(a.rate, b.rate)) return true;
    if (higherFirst(b.rate, a.rate)) return false;
    if (a.unit != b.unit) return a.unit < b.unit;
    if (a.other != b.other) return a.other < b.other;
    return a.source.view() < b.source.view();
  });
  return lines;
}

std::string placeText(const placeGroup& g) {
  std::string out = base::Sprintf("%s: %s\n", title(g.name, g.at), count(g.ents.size()));
  std::map<std::string, std::array<int64_t, 5>> byKind;
  // The remainder keeps the index inside the five counters.
  for (const model::Entity* e : g.ents) byKind[e->Kind.str()][static_cast<size_t>(e->Status.Level) % 5]++;
  for (const auto& [kind, levels] : byKind) {
    int64_t n = 0;
    std::string parts;
    // Counts down from the highest level number and leaves out levels nobody has, while n adds up
    // the kind's total.
    for (int lv = 4; lv >= 0; lv--) {
      if (levels[lv] == 0) continue;
      n += levels[lv];
      parts += (parts.empty() ? "" : ", ") +
               base::Sprintf("%d %s", levels[lv], model::String(static_cast<model::StatusLevel>(lv)));
    }
    out += base::Sprintf("%s: %d (%s)\n", kind, n, parts);
  }
  out += "worst first:\n";
  std::vector<const model::Entity*> ents = g.ents;
  std::sort(ents.begin(), ents.end(), [](const model::Entity* a, const model::Entity* b) { return worstFirst(*a, *b) < 0; });
  for (size_t i = 0; i < ents.size() && i < kAtPlace; i++)
    out += base::Sprintf("%s %s %s %s\n", ents[i]->Ref.view(), ents[i]->Kind.view(), ents[i]->Name,
                         model::String(ents[i]->Status.Level));
  if (ents.size() > kAtPlace) out += base::Sprintf("(%d more)\n", ents.size() - kAtPlace);
  return out;
}

}  // namespace

base::Result<std::string> Lookup::listPlaces(const base::Context& ctx, const command::Args& args) const {
  auto grouped = placeGroups(ctx, *this);
  if (!grouped) return base::Fail(grouped.error());
  auto& [groups, nowhere, placed] = *grouped;
  if (const std::string* place = args.Get("place")) {
    // Groups are already ranked, so if several share a name the first in that order is shown. An
    // unnamed place can be asked for by its coordinates as printed.
    for (const placeGroup& g : groups) {
      if (!equalFold(g.name, *place)) continue;
      auto lines = placeLines(ctx, *this, placed, g);
      if (!lines) return base::Fail(lines.error());
      std::string out = placeText(g);
      if (lines->empty()) return out + "no lines to other places\n";
      out += "lines to and from other places, busiest first:\n";
      for (size_t i = 0; i < lines->size() && i < kLines; i++) {
        const placeLine& pl = (*lines)[i];
        // Known has to be true here, or placeName would skip the name lookup and print bare
        // coordinates.
        model::Place other{pl.other.first, pl.other.second, true};
        std::string rate = "no rate";
        if (pl.unit != model::TrafficUnit::None) {
          rate.clear();
          flow::AppendRate(rate, pl.unit, pl.rate);
          rate += " " + model::String(pl.unit);
        }
        out += base::Sprintf("%s: %s, reported by %s\n", title(placeName(*this, other), other), rate, pl.source.view());
      }
      if (lines->size() > kLines) {
        size_t left = lines->size() - kLines;
        out += base::Sprintf("(%d more %s)\n", left, left == 1 ? "line" : "lines");
      }
      return out;
    }
    return base::Fail(base::Errorf("no entity is at a place named %s; list_places without a place lists them", *place));
  }
  std::string out;
  if (groups.empty()) out = "no entity has a place\n";
  else if (groups.size() == 1) out = "1 place:\n";
  else out = base::Sprintf("%d places, worst first:\n", groups.size());
  // Having a group implies a non-null world, which lineCounts relies on when it walks the edges.
  if (!groups.empty()) {
    auto counts = lineCounts(ctx, *this, placed);
    if (!counts) return base::Fail(counts.error());
    for (size_t i = 0; i < groups.size() && i < kPlaces; i++) {
      const placeGroup& g = groups[i];
      out += base::Sprintf("%s: %s, worst %s", title(g.name, g.at), count(g.ents.size()), model::String(g.worst));
      auto c = counts->find(at(g.at));
      if (c != counts->end() && c->second > 0) out += base::Sprintf(", %d %s", c->second, c->second == 1 ? "line" : "lines");
      out += "\n";
    }
    if (groups.size() > kPlaces) out += base::Sprintf("(%d more places)\n", groups.size() - kPlaces);
  }
  // Reported even when no place exists, so entities left out of the groups are still accounted
  // for.
  if (nowhere > 0) out += base::Sprintf("%s %s no place\n", count(nowhere), nowhere == 1 ? "has" : "have");
  return out;
}

}  // namespace vantrel::lookup
