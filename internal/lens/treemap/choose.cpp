// The lens's measures: the choices of a world, keeping the measure across
// worlds, stepping and choosing by name, and the measure the selection has
// values under.
#include <algorithm>

#include "internal/lens/treemap/treemap.h"
#include "sdk/model/snapshot.h"

namespace vantrel::treemap {

std::vector<treemap::Measure> Choices(const model::Snapshot& world, const std::vector<grid::Metric>& cat) {
  collector c;
  c.attributes(world);
  for (const grid::Choice& g : grid::Choices(cat, world)) {
    if (unitRank(g.Unit.view()) < 0) continue;
    c.add({.Name = g.Metric, .Unit = g.Unit, .Metric = true, .Extra = g.Extra}, g.N);
  }
  return c.finish();
}

std::optional<treemap::Measure> Lens::Measure() const {
  if (measure_.Name.empty()) return std::nullopt;
  return measure_;
}

void Lens::rechoose() {
  choices_ = Choices(*world_, cat_);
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
  build();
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
