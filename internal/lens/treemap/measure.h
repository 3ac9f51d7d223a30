#pragma once
// What sizes the treemap's tiles: a numeric attribute of entities, or an
// additive metric whose latest values the lens fetches, in one of the
// additive units. Used names the companion measure whose value, divided by
// this one's, fills a tile's bar.
//
// Threads: plain values; any thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sdk/model/value.h"

namespace vantrel::model {
class Snapshot;
struct Entity;
}  // namespace vantrel::model

namespace vantrel::treemap {

struct Measure {
  std::string Name;   // the attribute's or the metric's name
  model::Unit Unit;   // one of the additive units
  bool Metric = false;
  std::string Used;   // companion measure, or empty
  bool Extra = false; // offered, never the default
  int64_t N = 0;      // entities covered

  // Same name, unit and kind of source; Used, Extra and N are ignored.
  bool same(const Measure& m) const { return Name == m.Name && Unit == m.Unit && Metric == m.Metric; }
};

// The rank of an additive unit among the fixed list, or -1 when the unit
// does not add up.
int unitRank(std::string_view unit);

// The names a capacity measure's used companion may have, one per capacity
// word among name's words ("_" and "." separate them), in word order: the
// word is replaced by "used" where it stands.
std::vector<std::string> usedNames(std::string_view name);

// The first measure that is not extra, else the first, else the empty one.
Measure Default(const std::vector<Measure>& choices);

class collector;

// How many entities carry each number attribute in an additive unit, by
// name and unit. Entities are counted in and out one at a time, so a new
// snapshot costs only the entities that changed.
class tally {
 public:
  void clear() { n_.clear(); }
  // Adds d (1 to count e in, -1 to count it out) for each of e's
  // additive number attributes.
  void count(const model::Entity& e, int64_t d);
  // Adds each attribute measure with a positive count to c.
  void into(collector& c) const;

 private:
  struct less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::tie(a.first, a.second) < std::tie(b.first, b.second);
    }
  };
  using key = std::pair<std::string, std::string>;  // name, unit
  std::map<key, int64_t, less> n_;
};

// Collects the measures a world offers: each is keyed by name, unit and
// source; adding one again adds its count and keeps it extra only when
// every addition was.
class collector {
 public:
  void add(const Measure& m, int64_t count);
  // Every number attribute in an additive unit, one count per entity.
  void attributes(const model::Snapshot& world);
  // Gives each measure its used companion and returns them in order.
  std::vector<Measure> finish();

 private:
  struct key {
    std::string name;
    std::string unit;
    bool metric;
    bool operator<(const key& o) const;
  };
  std::vector<Measure> list_;
  std::map<key, size_t> at_;
};

// Sorts measures for offering: more entities first, then the lower unit
// rank, then the name by bytes, then attributes before metrics.
void order(std::vector<Measure>& measures);

}  // namespace vantrel::treemap
