/*
 * Turns the number attributes of a snapshot's entities into a sorted list of candidate measures. A
 * tally counts entities by name and unit, then hands its counts to a collector, which merges them
 * with measures added directly under a key of name, unit and source. finish comes last: it pairs
 * capacity measures with their used companions, sorts the list and leaves the collector empty, so
 * additions must precede it.
 */
#include "internal/lens/treemap/measure.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "sdk/model/snapshot.h"

namespace vantrel::treemap {

namespace {

// A unit's position here is its rank, which order uses to break ties, so moving an entry reorders
// the offered measures.
constexpr std::array<std::string_view, 9> kAdditive{
    "bytes", "bits", "count", "watts", "watt_hours", "bytes_per_second", "bits_per_second", "per_second", "seconds"};

constexpr std::array<std::string_view, 5> kCapacity{"size", "total", "capacity", "limit", "quota"};

}  // namespace

int unitRank(std::string_view unit) {
  for (size_t i = 0; i < kAdditive.size(); i++) {
    if (kAdditive[i] == unit) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> usedNames(std::string_view name) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < name.size()) {
    size_t end = name.find_first_of("_.", i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view word = name.substr(i, end - i);
    // Whole words are matched, case included: in "fs_size" the word spans 3 to 7, giving "fs_" +
    // "used".
    if (!word.empty() && std::find(kCapacity.begin(), kCapacity.end(), word) != kCapacity.end()) {
      std::string s(name.substr(0, i));
      s += "used";
      s += name.substr(end);
      out.push_back(std::move(s));
    }
    i = end + 1;
  }
  return out;
}

Measure Default(const std::vector<Measure>& choices) {
  for (const Measure& m : choices) {
    if (!m.Extra) return m;
  }
  return choices.empty() ? Measure{} : choices.front();
}

bool collector::key::operator<(const key& o) const {
  return std::tie(name, unit, metric) < std::tie(o.name, o.unit, o.metric);
}

void collector::add(const Measure& m, int64_t count) {
  auto [it, fresh] = at_.try_emplace(key{m.Name, m.Unit.str(), m.Metric}, list_.size());
  if (fresh) {
    list_.push_back(m);
    // m may arrive with its own N; only the count argument is summed.
    list_.back().N = 0;
  }
  Measure& e = list_[it->second];
  e.N += count;
  e.Extra = e.Extra && m.Extra;
}

void tally::count(const model::Entity& e, int64_t d) {
  for (const auto& [name, v] : e.Attrs) {
    if (v.Type() != model::Type::Number || unitRank(v.UnitName()) < 0) continue;
    std::pair<std::string_view, std::string_view> k{name, v.UnitName()};
    auto it = n_.find(k);
    if (it == n_.end()) it = n_.emplace(key(k.first, k.second), 0).first;
    // A count that falls to zero is erased, so into meets positive counts only. Count an entity
    // out with the attributes it was counted in with, or the old entry stays.
    if ((it->second += d) <= 0) n_.erase(it);
  }
}

void tally::into(collector& c) const {
  Measure m;
  for (const auto& [k, n] : n_) {
    m.Name = k.first;
    m.Unit = model::Unit(k.second);
    c.add(m, n);
  }
}

void collector::attributes(const model::Snapshot& world) {
  tally t;
  world.Entities([&](const model::Entity& e) { t.count(e, 1); });
  t.into(*this);
}

std::vector<Measure> collector::finish() {
  for (Measure& m : list_) {
    for (std::string& name : usedNames(m.Name)) {
      // The companion must share unit and source; the first candidate present wins.
      if (at_.contains(key{name, m.Unit.str(), m.Metric})) {
        m.Used = std::move(name);
        break;
      }
    }
  }
  order(list_);
  // Sorting has made the indices in at_ stale.
  at_.clear();
  return std::move(list_);
}

void order(std::vector<Measure>& measures) {
  std::sort(measures.begin(), measures.end(), [](const Measure& a, const Measure& b) {
    if (a.N != b.N) return a.N > b.N;
    int ra = unitRank(a.Unit.view()), rb = unitRank(b.Unit.view());
    if (ra != rb) return ra < rb;
    if (a.Name != b.Name) return a.Name < b.Name;
    return !a.Metric && b.Metric;
  });
}

}  // namespace vantrel::treemap
