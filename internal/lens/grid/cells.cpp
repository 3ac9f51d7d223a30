// The cell table: one cell per shown entity of the choice, delivered series,
// values for the frame's window, the heat scale's ends and the display order.
#include <algorithm>
#include <cmath>

#include "internal/lens/grid/grid.h"
#include "sdk/units/units.h"

namespace vantrel::grid {

namespace {

std::vector<model::EntityRef> members(const model::Snapshot& world, const std::string& instance,
                                      const model::Kind& kind) {
  std::vector<model::EntityRef> out;
  // The slash ends the instance name, so "lh" does not also take in references that start with
  // "lh2/".
  std::string prefix = instance + "/";
  world.ByKind(kind, [&](const model::EntityRef& r) {
    if (r.str().starts_with(prefix)) out.push_back(r);
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.str() < b.str(); });
  return out;
}

// Larger first; a number before NaN; two NaNs equal.
int cmpValue(double a, double b) {
  // NaN needs its own place in the order: with plain comparisons it would seem equal to every
  // number, which breaks the strict ordering std::sort requires.
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a > b ? -1 : (a < b ? 1 : 0);
}

// NaN never equals itself, so without the first test each cell without a value would look changed
// at every refit and force a new sort.
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

// A merged entity passes when any member of its group matches, so the outcome does not depend on
// which member stands for the group. An entity with no group members is matched by itself.
bool Lens::passes(const model::EntityRef& ref) const {
  if (!filter_) return true;
  if (!groups_.Absent()) {
    const auto& group = groups_.Members(ref);
    if (!group.empty()) {
      for (const auto& m : group) {
        const model::Entity* e = world_->Entity(m);
        if (e && filter_->Match(*e)) return true;
      }
      return false;
    }
  }
  const model::Entity* e = world_->Entity(ref);
  return e && filter_->Match(*e);
}

// The name comes from the group's face while ref stays the entity's own. The value starts as NaN,
// and the text is made to agree with it, because refresh rewrites the text only when the value
// changes.
void Lens::newCell(cell& c, const model::EntityRef& ref) {
  c.ref = ref;
  c.name.clear();
  model::EntityRef face = groups_.Absent() ? ref : groups_.Face(ref);
  const model::Entity* e = world_ ? world_->Entity(face) : nullptr;
  if (e && !e->Name.empty())
    lens::AppendShort(c.name, e->Name, 40);
  else
    lens::AppendShort(c.name, ref.Native(), 40);
  c.value = std::numeric_limits<double>::quiet_NaN();
  c.text.clear();
  units::Append(c.text, choice_.Unit.view(), c.value);
  c.hasSpark = false;
}

// Makes the cells anew from the world, filter and groups, carrying over sparks by reference.
// Values are not carried over: they stay NaN until the next refresh, which the cleared win_ forces
// to refit every cell.
void Lens::build() {
  std::vector<cell> old = std::move(cells_);
  auto oldAt = std::move(at_);
  cells_.clear();
  at_.clear();
  std::vector<model::EntityRef> list;
  if (world_ && !choice_.Metric.empty()) list = members(*world_, choice_.Instance, choice_.Kind);
  // Counted before the filter and the merging, so total_ covers every entity of the kind in the
  // instance.
  total_ = static_cast<int64_t>(list.size());
  std::erase_if(list, [&](const model::EntityRef& r) { return !passes(r); });
  if (!groups_.Absent() && groups_.Len() > 0) {
    std::unordered_map<model::EntityRef, bool> seen;
    // The list is sorted, so each group keeps its first reference in string order, and the choice
    // is the same at every rebuild.
    std::erase_if(list, [&](const model::EntityRef& r) { return !seen.emplace(groups_.Face(r), true).second; });
  }
  cells_.resize(list.size());
  refs_.resize(list.size());
  rank_.resize(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    cell& c = cells_[i];
    newCell(c, list[i]);
    at_[list[i]] = i;
    refs_[i] = {list[i], choice_.Metric};
    // cells_, refs_ and at_ keep list order and share one index; only rank_ is reordered later.
    rank_[i] = i;
    if (auto o = oldAt.find(list[i]); o != oldAt.end()) {
      cell& was = old[o->second];
      if (was.hasSpark && was.spark.Ref.Metric == choice_.Metric) {
        c.spark = std::move(was.spark);
        c.hasSpark = true;
      }
    }
  }
  // Pruning survives a rebuild for the same choice. A new choice starts pruned only if it was
  // remembered as empty; otherwise cells without data show until a final delivery.
  if (!(pruned_ && builtFor_.same(choice_))) {
    auto e = empty_.find(choice_);
    pruned_ = e != empty_.end() && e->second;
  }
  builtFor_ = choice_;
  if (!pruned_) ranked_ = false;
  win_ = {};
  dirty_ = true;
  recount();
  describe();
}

void Lens::recount() {
  hidden_ = 0;
  if (!pruned_) return;
  for (const cell& c : cells_)
    if (!c.hasSpark) hidden_++;
}

// A partial delivery adds to what is there, while a final one first drops every spark, so cells it
// leaves out lose their data. Null series, unknown entities and other metrics are skipped. Once
// pruned_ is set here, later partial deliveries do not clear it.
void Lens::SetSeries(std::span<const std::shared_ptr<const data::Series>> series, grid::Load load) {
  bool final = load != grid::Load::LoadPartial;
  if (final)
    for (cell& c : cells_) c.hasSpark = false;
  for (const auto& s : series) {
    if (!s) continue;
    auto it = at_.find(s->Ref.Entity);
    if (it == at_.end() || s->Ref.Metric != choice_.Metric) continue;
    cell& c = cells_[it->second];
    c.spark = spark::Line::New(s);
    c.hasSpark = true;
  }
  pruned_ = pruned_ || final;
  if (final) ranked_ = load == grid::Load::LoadRanked;
  win_ = {};
  dirty_ = true;
  recount();
  // Under a filter the cells are only some of the entities, so finding no data there says nothing
  // about the whole choice.
  if (final && !filter_) remember();
  describe();
}

void Lens::remember() {
  if (isEmpty())
    empty_[choice_] = true;
  else
    empty_.erase(choice_);
}

void Lens::refresh(const data::TimeWindow& w, int64_t px) {
  // Refitting is skipped while window key and width stay the same; build and SetSeries clear win_
  // to get past this test.
  if (w.key() != win_.key() || px != px_ || win_.IsZero()) {
    win_ = w;
    px_ = px;
    for (cell& c : cells_) {
      double last = std::numeric_limits<double>::quiet_NaN();
      if (c.hasSpark) {
        c.spark.Fit(static_cast<int>(px), w);
        last = c.spark.Last;
      }
      if (!sameValue(last, c.value)) {
        c.text.clear();
        units::Append(c.text, choice_.Unit.view(), last);
        c.value = last;
        dirty_ = true;
      }
    }
  }
  // Both steps read the values set above, so they must come after the refit.
  if (dirty_) {
    dirty_ = false;
    rescale();
    sort();
  }
}

void Lens::rescale() {
  if (choice_.Unit == "ratio") {
    lo_ = 0, hi_ = 1;
  } else if (choice_.Unit == "percent") {
    lo_ = 0, hi_ = 100;
  } else {
    // Starting from 0 keeps zero on the scale: values 20 and 40 give 0 to 40, while -5 and -1 give
    // -5 to 0. With no values, or all zero, the ends would meet, so the upper one moves to 1.
    lo_ = hi_ = 0;
    for (const cell& c : cells_) {
      if (std::isnan(c.value)) continue;
      lo_ = std::min(lo_, c.value);
      hi_ = std::max(hi_, c.value);
    }
    if (hi_ == lo_) hi_ = lo_ + 1;
  }
  legend_[0].clear();
  legend_[1].clear();
  units::Append(legend_[0], choice_.Unit.view(), lo_);
  units::Append(legend_[1], choice_.Unit.view(), hi_);
}

// Once pruned, cells without a spark go last whatever the order. The final comparison by reference
// settles equal names, since std::sort does not keep the order of ties.
void Lens::sort() {
  std::sort(rank_.begin(), rank_.end(), [&](size_t ia, size_t ib) {
    const cell &a = cells_[ia], &b = cells_[ib];
    if (pruned_ && a.hasSpark != b.hasSpark) return a.hasSpark;
    if (order_ == grid::Order::ByValue) {
      if (int v = cmpValue(a.value, b.value); v != 0) return v < 0;
    }
    if (int n = a.name.compare(b.name); n != 0) return n < 0;
    return a.ref.str() < b.ref.str();
  });
}

// A group has one cell, held under one member's reference, so any other member is found by trying
// the group's members in turn.
std::optional<size_t> Lens::cellOf(const model::EntityRef& ref) const {
  if (auto it = at_.find(ref); it != at_.end()) return it->second;
  if (!groups_.Absent()) {
    for (const auto& m : groups_.Members(ref))
      if (auto it = at_.find(m); it != at_.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> Lens::Value(const model::EntityRef& ref) const {
  auto i = cellOf(ref);
  if (!i || std::isnan(cells_[*i].value)) return std::nullopt;
  return cells_[*i].text;
}

std::vector<model::EntityRef> Lens::Ranked() const {
  std::vector<model::EntityRef> out;
  out.reserve(rank_.size());
  for (size_t i : rank_) out.push_back(cells_[i].ref);
  return out;
}

void Lens::CopyTable(std::string& metric, std::vector<model::EntityRef>& ranked, std::vector<std::string>& values,
                     std::vector<uint8_t>& valued) const {
  metric = choice_.Metric;
  ranked.resize(rank_.size());
  values.resize(rank_.size());
  valued.resize(rank_.size());
  // Strings are assigned or cleared in place so that the caller's lists can reuse their room. A
  // cell without a value gives 0 and an empty string, not the text it holds for NaN.
  for (size_t k = 0; k < rank_.size(); k++) {
    const cell& c = cells_[rank_[k]];
    ranked[k] = c.ref;
    valued[k] = !std::isnan(c.value);
    if (valued[k]) values[k] = c.text;
    else values[k].clear();
  }
}

}  // namespace vantrel::grid
