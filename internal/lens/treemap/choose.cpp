// The lens's measures: the choices of a world, keeping the measure across
// worlds, stepping and choosing by name, and the measure the selection has
// values under.
#include <algorithm>

#include "internal/lens/treemap/treemap.h"
#include "sdk/model/snapshot.h"

namespace vantrel::treemap {

namespace {

// The catalogue's choices over a world's counts in an additive unit.
std::vector<grid::Choice> additive(const std::vector<grid::Metric>& cat, const grid::KindCounts& kinds) {
  std::vector<grid::Choice> out = grid::Choices(cat, kinds);
  std::erase_if(out, [](const grid::Choice& g) { return unitRank(g.Unit.view()) < 0; });
  return out;
}

// The measures of the counted attributes and of the catalogue's choices.
std::vector<treemap::Measure> offered(const tally& t, const std::vector<grid::Choice>& metrics) {
  collector c;
  t.into(c);
  for (const grid::Choice& g : metrics) c.add({.Name = g.Metric, .Unit = g.Unit, .Metric = true, .Extra = g.Extra}, g.N);
  return c.finish();
}

}  // namespace

std::vector<treemap::Measure> Choices(const model::Snapshot& world, const std::vector<grid::Metric>& cat) {
  tally t;
  grid::KindCounts kinds;
  world.Entities([&](const model::Entity& e) {
    t.count(e, 1);
    if (!cat.empty()) kinds.count(e, 1);
  });
  return offered(t, additive(cat, kinds));
}

std::optional<treemap::Measure> Lens::Measure() const {
  if (measure_.Name.empty()) return std::nullopt;
  return measure_;
}

void Lens::rechoose() {
  tally_.clear();
  kinds_.clear();
  world_->Entities([&](const model::Entity& e) {
    tally_.count(e, 1);
    if (!cat_.empty()) kinds_.count(e, 1);
  });
  metrics_ = additive(cat_, kinds_);
  choices_ = offered(tally_, metrics_);
  remeasure();
  build();
}

// A new world's choices keep the measure when they still offer it.
void Lens::remeasure() {
  if (wanted_) {
    for (const treemap::Measure& m : choices_) {
      if (m.Name == want_) {
        measure_ = m;
        break;
      }
    }
    want_.clear();
    wanted_ = false;
  }
  auto it = std::find_if(choices_.begin(), choices_.end(), [&](const treemap::Measure& m) { return m.same(measure_); });
  if (it != choices_.end() && !measure_.Name.empty())
    measure_.Used = it->Used;
  else
    measure_ = Default(choices_);
}

// A snapshot under the same groups and filter: the counts follow the
// entities that changed, came or went, and the tree is patched unless its
// shape may change.
void Lens::renew(const model::Snapshot& before) {
  changed_.clear();
  world_->AppendChanged(changed_, &before);
  edges_.clear();
  if (!world_->SameGraph(&before)) world_->AppendChangedEdges(edges_, &before);
  // A changed source or kind changes the catalogue's choices and offers.
  bool kinds = false;
  for (const model::EntityRef& ref : changed_) {
    const model::Entity* was = before.Entity(ref);
    const model::Entity* now = world_->Entity(ref);
    bool moved = !was || !now || was->Source != now->Source || was->Kind != now->Kind;
    kinds = kinds || moved;
    if (was) tally_.count(*was, -1);
    if (now) tally_.count(*now, 1);
    if (!moved || cat_.empty()) continue;  // no metric choices to count for
    if (was) kinds_.count(*was, -1);
    if (now) kinds_.count(*now, 1);
  }
  if (kinds) metrics_ = additive(cat_, kinds_);
  choices_ = offered(tally_, metrics_);
  treemap::Measure held = measure_;
  remeasure();
  if (!held.same(measure_) || held.Used != measure_.Used) {
    build();
    return;
  }
  if (kinds) seriesRefs(changed_);
  if (!measure_.Name.empty()) {
    Latest latest;
    if (measure_.Metric) latest = [this](const model::EntityRef& r, std::string_view m) { return value(r, m); };
    Passes was, pass;
    if (filter_) {
      was = [&](const model::EntityRef& r) { return passes(before, r); };
      pass = [this](const model::EntityRef& r) { return passes(*world_, r); };
    }
    patched_.clear();
    if (!Patch(tree_, index_, {before, latest, was}, {*world_, latest, pass}, groups_, measure_, {changed_, edges_},
               patched_)) {
      build();
      return;
    }
    reweigh(tree_, weights_, patched_);
  }
  show();
}

void Lens::pick(const treemap::Measure& m) {
  follows_ = false;
  if (m.same(measure_)) return;
  measure_ = m;
  latest_.clear();
  build();
}

void Lens::Next(int step) {
  if (choices_.empty()) return;
  int64_t n = static_cast<int64_t>(choices_.size()), i = 0;
  for (int64_t k = 0; k < n; k++) {
    if (choices_[k].same(measure_)) {
      i = k;
      break;
    }
  }
  pick(choices_[((i + step) % n + n) % n]);
}

bool Lens::Choose(std::string_view name) {
  if (!open_) {
    want_ = name;
    wanted_ = true;
    return true;
  }
  for (const treemap::Measure& m : choices_) {
    if (m.Name == name) {
      pick(m);
      return true;
    }
  }
  return false;
}

std::optional<treemap::Measure> Lens::measureFor() const {
  const treemap::Measure* best = nullptr;
  int64_t most = 0;
  for (const treemap::Measure& m : choices_) {
    int64_t n = 0;
    for (const auto& r : selected_)
      if (has(r, m)) n++;
    if (n > most) {
      best = &m;
      most = n;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

bool Lens::has(const model::EntityRef& ref, const treemap::Measure& m) const {
  const model::Entity* e = world_ ? world_->Entity(ref) : nullptr;
  if (!e) return false;
  if (m.Metric) return offers_ && offers_(*e, m.Name);
  auto it = e->Attrs.find(m.Name);
  return it != e->Attrs.end() && it->second.Type() == model::Type::Number && it->second.UnitName() == m.Unit.view();
}

}  // namespace vantrel::treemap
