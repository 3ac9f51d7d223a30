// The flows of one world: edges with traffic, merged to their groups'
// faces and passed through the filter, counted per source and unit, the
// combined choices behind each unit's sources, the wanted choice resolved,
// and the resolved choice's flows joined into links.
#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/lens/flow/lens.h"
#include "sdk/model/snapshot.h"

namespace vantrel::flow {

namespace {

bool sameChoice(const Choice& c, const model::ModuleID& source, model::TrafficUnit unit) {
  return c.Unit == unit && c.Source == source;
}

// a + b, held at the largest finite double.
double joined(double a, double b) {
  double s = a + b;
  return std::isfinite(s) ? s : std::numeric_limits<double>::max();
}

}  // namespace

bool graph::passes(const model::EntityRef& ref, const data::Filter& f) const {
  if (!groups_->Absent()) {
    const std::vector<model::EntityRef>& members = groups_->Members(ref);
    if (!members.empty() && members.front() == ref) {
      for (const model::EntityRef& m : members)
        if (const model::Entity* e = world_->Entity(m); e && f.Match(*e)) return true;
      return false;
    }
  }
  const model::Entity* e = world_->Entity(ref);
  return e && f.Match(*e);
}

bool graph::bandPasses(const model::Edge& e, const model::EntityRef& from, const model::EntityRef& to) const {
  if (passes(from, *whole_) || passes(to, *whole_)) return true;
  if (edgeTerms_.Sources.empty() && edgeTerms_.Attrs.empty()) return false;
  // The edge as an entity of its source and attributes only.
  if (!edgeTerms_.Sources.empty() &&
      std::find(edgeTerms_.Sources.begin(), edgeTerms_.Sources.end(), e.Source) == edgeTerms_.Sources.end())
    return false;
  if (!edgeTerms_.Attrs.empty()) {
    edgeEntity_.Source = e.Source;
    edgeEntity_.Attrs = e.Attrs;
    for (const data::Predicate& p : edgeTerms_.Attrs)
      if (!p.Match(edgeEntity_)) return false;
  }
  return passes(from, rest_) || passes(to, rest_);
}

void graph::count(const model::ModuleID& source, model::TrafficUnit unit) {
  for (ChoiceCount& c : choices)
    if (sameChoice(c, source, unit)) {
      c.Flows++;
      return;
    }
  ChoiceCount c;
  c.Source = source;
  c.Unit = unit;
  c.Flows = 1;
  choices.push_back(std::move(c));
}

void graph::combine() {
  std::sort(choices.begin(), choices.end(), [](const ChoiceCount& a, const ChoiceCount& b) {
    if (a.Unit != b.Unit) return a.Unit < b.Unit;
    return a.Source.view() < b.Source.view();
  });
  sorted_.clear();
  for (size_t i = 0; i < choices.size();) {
    size_t j = i;
    int64_t sum = 0;
    for (; j < choices.size() && choices[j].Unit == choices[i].Unit; j++) {
      sum += choices[j].Flows;
      sorted_.push_back(choices[j]);
    }
    if (j - i >= 2) {
      ChoiceCount all;
      all.Unit = choices[i].Unit;
      all.Flows = sum;
      sorted_.push_back(std::move(all));
    }
    i = j;
  }
  choices.swap(sorted_);
}

void graph::resolve(const Choice& want) {
  for (const ChoiceCount& c : choices)
    if (sameChoice(c, want.Source, want.Unit)) {
      choice = c;
      return;
    }
  const ChoiceCount* best = nullptr;
  for (const ChoiceCount& c : choices)
    if (!c.Combined() && (!best || c.Flows > best->Flows)) best = &c;
  choice = best ? Choice(*best) : Choice();
}

void graph::build(const model::Snapshot& world, const model::Groups& groups, const data::Filter* filter,
                  const Choice& want) {
  flows_.clear();
  choices.clear();
  refs.clear();
  links.clear();
  joins.clear();
  index.clear();
  world_ = &world;
  groups_ = &groups;
  whole_ = filter;
  if (filter) {
    // The edge terms (sources and attribute tests) and the rest; both keep
    // the filter's metric and same-as answerers.
    edgeTerms_.Sources = filter->Sources;
    edgeTerms_.Attrs = filter->Attrs;
    rest_ = *filter;
    rest_.Sources.clear();
    rest_.Attrs.clear();
  }
  world.Edges([&](const model::Edge& e) {
    if (e.Traffic.Unit == model::TrafficUnit::None) return;
    const model::EntityRef& from = groups.FaceOf(e.From);
    const model::EntityRef& to = groups.FaceOf(e.To);
    if (from == to) return;
    if (filter && !bandPasses(e, from, to)) return;
    flows_.push_back({from, to, e.Traffic.Rate, &e.Source, e.Traffic.Unit});
    count(e.Source, e.Traffic.Unit);
  });
  combine();
  resolve(want);

  const Choice& c = choice;
  bool zero = c.Zero();
  std::erase_if(flows_, [&](const item& f) {
    return zero || f.unit != c.Unit || (!c.Combined() && !(*f.source == c.Source));
  });
  std::sort(flows_.begin(), flows_.end(), [](const item& a, const item& b) {
    int k = a.from.view().compare(b.from.view());
    if (k != 0) return k < 0;
    return a.to.view() < b.to.view();
  });
  refs.reserve(2 * flows_.size());
  for (const item& f : flows_) {
    refs.push_back(f.from);
    refs.push_back(f.to);
  }
  std::sort(refs.begin(), refs.end(), [](const model::EntityRef& a, const model::EntityRef& b) {
    return a.view() < b.view();
  });
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  index.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); i++) index.emplace(refs[i], int32_t(i));
  for (const item& f : flows_) {
    int32_t a = index.find(f.from)->second, b = index.find(f.to)->second;
    if (!links.empty() && links.back().From == a && links.back().To == b) {
      links.back().Rate = joined(links.back().Rate, f.rate);
      joins.back()++;
    } else {
      links.push_back({a, b, f.rate});
      joins.push_back(1);
    }
  }
  flows_.clear();  // the edges' sources belong to the world
  world_ = nullptr;
}

int32_t graph::rerate(const model::EntityRef& from, const model::EntityRef& to, const model::ModuleID& source,
                      model::TrafficUnit unit, double was, double now) {
  if (from == to || choice.Zero() || unit != choice.Unit || (!choice.Combined() && !(source == choice.Source)))
    return -1;
  auto a = index.find(from), b = index.find(to);
  if (a == index.end() || b == index.end()) return -2;
  // The links are in the order of their ends' indices.
  auto it = std::lower_bound(links.begin(), links.end(), std::make_pair(a->second, b->second),
                             [](const sankey::Link& l, const std::pair<int32_t, int32_t>& k) {
                               return l.From != k.first ? l.From < k.first : l.To < k.second;
                             });
  if (it == links.end() || it->From != a->second || it->To != b->second) return -2;
  const size_t i = size_t(it - links.begin());
  constexpr double most = std::numeric_limits<double>::max();
  if (joins[i] == 1) {
    it->Rate = now;
  } else {
    // Another flow's share stays: the sum without the old rate, with the
    // new one; one held at the largest rate has lost what it held.
    if (it->Rate >= most) return -2;
    it->Rate = joined(std::max(it->Rate - was, 0.0), now);
  }
  return int32_t(i);
}

}  // namespace vantrel::flow
