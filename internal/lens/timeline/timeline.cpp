// The lanes: which entities get one, their events and status changes from
// the snapshot's log, series, scrolling and picking.
#include "internal/lens/timeline/timeline.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal/input/input.h"
#include "internal/lens/detail/detail.h"
#include "sdk/data/filter.h"
#include "sdk/model/ref.h"

namespace vantrel::timeline {

namespace {

constexpr size_t kNameBytes = 40, kTextBytes = 512;

int64_t unixNano(model::TimePoint t) { return t.time_since_epoch().count(); }

// Order counts: the same refs in another order are different, which makes Update rebuild and, for
// the lanes, scroll back to the top.
bool sameRefs(const std::vector<model::EntityRef>& a, const std::vector<model::EntityRef>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Counts over the whole log of the snapshot, not just the time window in view.
std::unordered_map<model::EntityRef, int64_t> eventCounts(const model::Snapshot& world) {
  std::unordered_map<model::EntityRef, int64_t> n;
  world.Events([&](const model::Event& e) {
    if (!e.Entity.empty()) n[e.Entity]++;
  });
  return n;
}

// The level an event implies, if any.
std::optional<model::StatusLevel> implied(const model::Event& e) {
  // For alerts and incidents the severity sets the level. Info and Debug yield OK rather than
  // nothing, so such an event ends an earlier Warn or Crit band.
  if (e.Kind == "alert" || e.Kind == "incident") {
    switch (e.Severity) {
      case model::Severity::Error:
      case model::Severity::Critical:
        return model::StatusLevel::Crit;
      case model::Severity::Warn:
        return model::StatusLevel::Warn;
      case model::Severity::Info:
      case model::Severity::Debug:
        return model::StatusLevel::OK;
      default:
        return std::nullopt;
    }
  }
  if (e.Kind == "state") {
    auto it = e.Fields.find("to");
    if (it == e.Fields.end() || it->second.Type() != model::Type::String) return std::nullopt;
    std::string_view to = it->second.Str();
    if (to == "active") return model::StatusLevel::OK;
    if (to == "failed") return model::StatusLevel::Down;
    if (to == "inactive") return model::StatusLevel::Unknown;
  }
  // No level means no change: the lane keeps the one it had.
  return std::nullopt;
}

}  // namespace

// Picks lanes in one of three ways. A selection is taken as given, after the focus, without filter
// or cap. A focus alone brings its neighbours that pass the filter. With neither, entities are
// ranked and cut to kMostLanes.
std::vector<model::EntityRef> Lanes(const model::Snapshot& world, const model::EntityRef& focus,
                                    const std::vector<model::EntityRef>& selected, const data::Filter* filter) {
  std::vector<model::EntityRef> out;
  std::unordered_set<model::EntityRef> seen;
  auto add = [&](const model::EntityRef& r) {
    // The first mention of a ref fixes its place; repeats and empty refs are dropped, so the
    // result holds each entity once.
    if (!r.empty() && seen.insert(r).second) out.push_back(r);
  };
  if (!selected.empty()) {
    add(focus);
    for (const model::EntityRef& r : selected) add(r);
    return out;
  }
  auto counts = eventCounts(world);
  auto count = [&](const model::EntityRef& r) {
    auto it = counts.find(r);
    return it == counts.end() ? int64_t(0) : it->second;
  };
  if (!focus.empty()) {
    add(focus);
    for (const detail::Group& g : detail::GroupNeighbours(world, model::Groups(), focus)) {
      for (const model::EntityRef& m : g.Members) {
        const model::Entity* e = world.Entity(m);
        if (!e || (filter && !filter->Match(*e))) continue;
        add(m);
      }
    }
    // Starts after the focus, which stays in the first lane whatever its count. Being stable, the
    // sort keeps the group order among neighbours with equal counts.
    std::stable_sort(out.begin() + 1, out.end(),
                     [&](const model::EntityRef& a, const model::EntityRef& b) { return count(a) > count(b); });
    return out;
  }
  struct cand {
    model::EntityRef ref;
    int64_t n;
    model::StatusLevel level;
  };
  std::vector<cand> cands;
  // With a filter, matching entities without events are candidates too, with a count of 0. Without
  // one, only entities that have events and still exist in the world qualify.
  if (filter) {
    world.Entities([&](const model::Entity& e) {
      if (filter->Match(e)) cands.push_back({e.Ref, count(e.Ref), e.Status.Level});
    });
  } else {
    for (const auto& [r, n] : counts) {
      if (const model::Entity* e = world.Entity(r)) cands.push_back({r, n, e->Status.Level});
    }
  }
  std::sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    if (a.n != b.n) return a.n > b.n;
    if (a.level != b.level) return model::Worse(a.level, b.level);
    // The ref breaks the last ties, so the order doesn't depend on the iteration order of the
    // unordered map.
    return a.ref.str() < b.ref.str();
  });
  for (size_t i = 0; i < cands.size() && i < kMostLanes; i++) out.push_back(cands[i].ref);
  return out;
}

// Needs events in time order. Those that imply no level, or the level already held, are skipped:
// Warn, Warn, log, Crit, OK leaves Warn, Crit, OK.
void ChangesOf(std::span<const model::Event* const> events, std::vector<Change>& out) {
  out.clear();
  for (const model::Event* e : events) {
    auto l = implied(*e);
    if (!l || (!out.empty() && out.back().Level == *l)) continue;
    out.push_back({unixNano(e->At), *l});
  }
}

Lens::Lens(text::System* txt, timeaxis::Location loc) : txt_(txt), loc_(loc) {}

void Lens::Open(const lens::View& v, draw::Point) {
  open_ = true;
  // Forgetting the world makes the comparison in Update fail, so reopening on an unchanged view
  // still rebuilds the lanes.
  world_.reset();
  Update(v);
}

// Returns true only when the lanes were rebuilt. It does nothing before Open or without a world.
bool Lens::Update(const lens::View& v) {
  if (!open_ || !v.World) return false;
  if (v.World == world_ && v.Focus == focus_ && v.Filter == filter_ && sameRefs(v.Selected, selected_)) return false;
  world_ = v.World;
  focus_ = v.Focus;
  filter_ = v.Filter;
  if (!sameRefs(v.Selected, selected_)) selected_ = v.Selected;
  std::vector<model::EntityRef> refs = Lanes(*world_, focus_, selected_, filter_.get());
  if (!sameRefs(refs, refs_)) {
    // The scroll position survives a new snapshot as long as the lanes and their order stay the
    // same.
    scroll_ = 0;
    refs_ = std::move(refs);
  }
  build();
  return true;
}

void Lens::build() {
  // The previous lanes move aside so their spark lines can be carried over;
  // the lane records (and their lists) are reused.
  std::swap(lanes_, spare_);
  std::unordered_map<model::EntityRef, size_t> prev;
  prev.reserve(spare_.size());
  for (size_t i = 0; i < spare_.size(); i++) prev.emplace(spare_[i].ref, i);
  if (lanes_.size() < refs_.size()) lanes_.resize(refs_.size());
  else lanes_.erase(lanes_.begin() + static_cast<ptrdiff_t>(refs_.size()), lanes_.end());
  laneOf_.clear();
  for (size_t i = 0; i < refs_.size(); i++) {
    lane& l = lanes_[i];
    l.ref = refs_[i];
    l.events.clear();
    l.changes.clear();
    l.hasSpark = false;
    l.name.clear();
    const model::Entity* e = world_->Entity(l.ref);
    if (e && !e->Name.empty()) {
      lens::AppendShort(l.name, e->Name, kNameBytes);
    } else if (auto parts = model::ParseEntityRef(l.ref.view())) {
      lens::AppendShort(l.name, parts->Native(), kNameBytes);
    }
    l.kind = e ? e->Kind : l.ref.Kind();
    l.level = e ? e->Status.Level : model::StatusLevel::Unknown;
    l.caption.clear();
    lens::AppendShort(l.caption, l.kind.str(), kTextBytes);
    if (auto it = prev.find(l.ref); it != prev.end() && spare_[it->second].hasSpark) {
      lane& old = spare_[it->second];
      std::swap(l.spark, old.spark);
      // The caption moves with its spark line, because drawLane writes it anew only on a new fit;
      // otherwise the lane would fall back to showing its kind.
      std::swap(l.caption, old.caption);
      l.hasSpark = true;
      old.hasSpark = false;
    }
    laneOf_.emplace(l.ref, i);
  }
  world_->Events([&](const model::Event& e) {
    if (e.Entity.empty()) return;
    // Lanes keep pointers into the snapshot, so world_ has to hold it for as long as they are
    // used.
    if (auto it = laneOf_.find(e.Entity); it != laneOf_.end()) lanes_[it->second].events.push_back(&e);
  });
  for (lane& l : lanes_) {
    // Sorting comes before ChangesOf, which reads the events in order; drawLane and MarkAt later
    // binary search the same list. Events at equal times keep their log order.
    std::stable_sort(l.events.begin(), l.events.end(),
                     [](const model::Event* a, const model::Event* b) { return a->At < b->At; });
    ChangesOf(l.events, l.changes);
  }
}

// Replaces all spark lines at once: a lane that gets no series here loses its line and shows its
// kind again. If several series name one entity, the last one with points wins.
void Lens::SetSeries(std::span<const std::shared_ptr<const data::Series>> series) {
  for (lane& l : lanes_) {
    l.caption.clear();
    lens::AppendShort(l.caption, l.kind.str(), kTextBytes);
    l.hasSpark = false;
  }
  for (const auto& s : series) {
    if (!s || s->Points.empty()) continue;
    auto it = laneOf_.find(s->Ref.Entity);
    if (it == laneOf_.end()) continue;
    lane& l = lanes_[it->second];
    l.spark = spark::Line::New(s);
    l.hasSpark = true;
  }
}

void Lens::clampScroll() {
  // The outer max handles lanes shorter than the list: 300 of lanes in a list of 400 gives -100
  // and so 0, while 500 of lanes allows a scroll of up to 100.
  scroll_ = std::max(0.0f, std::min(scroll_, kLaneH * static_cast<float>(lanes_.size()) - geom_.list.H));
}

std::optional<size_t> Lens::laneAt(draw::Point p) const {
  const draw::Rect& l = geom_.list;
  // The right and bottom edges are outside, and before the first layout no point hits a lane.
  if (!geom_.valid || p.X < l.X || p.X >= l.X + l.W || p.Y < l.Y || p.Y >= l.Y + l.H) return std::nullopt;
  double i = std::floor((p.Y - l.Y + scroll_) / kLaneH);
  if (i < 0 || i >= static_cast<double>(lanes_.size())) return std::nullopt;
  return static_cast<size_t>(i);
}

// Maps time linearly onto the plot: in a window of 0..1000 and a plot 500 wide, t = 250 lies 125
// from the left edge. Subtracting as integers first keeps large timestamps exact. Times outside
// the window land outside the plot, and an empty window maps everything to the right edge.
float Lens::x(int64_t t) const {
  const draw::Rect& p = geom_.plot;
  int64_t from = unixNano(win_.From), to = unixNano(win_.To);
  if (to <= from) return p.X + p.W;
  return p.X + p.W * static_cast<float>(static_cast<double>(t - from) / static_cast<double>(to - from));
}

bool Lens::Handle(const input::Event& ev) {
  if (ev.Kind != input::Kind::Wheel) return false;
  const draw::Rect& l = geom_.list;
  if (!geom_.valid || ev.Pos.X < l.X || ev.Pos.X >= l.X + l.W || ev.Pos.Y < l.Y || ev.Pos.Y >= l.Y + l.H)
    return false;
  // A positive Delta.Y moves towards the first lane. The event counts as handled even if the clamp
  // leaves the scroll unchanged.
  scroll_ -= kWheel * ev.Delta.Y;
  clampScroll();
  return true;
}

std::optional<model::EntityRef> Lens::Hit(draw::Point p) {
  auto i = laneAt(p);
  if (!i) return std::nullopt;
  return lanes_[*i].ref;
}

const model::Event* Lens::MarkAt(draw::Point p) {
  auto i = laneAt(p);
  // Reaches kPick left of the plot, so a mark on its left edge can be picked from both sides.
  if (!i || p.X < geom_.plot.X - kPick) return nullptr;
  const auto& evs = lanes_[*i].events;
  int64_t from = unixNano(win_.From), to = unixNano(win_.To);
  auto lo = std::lower_bound(evs.begin(), evs.end(), from,
                             [](const model::Event* e, int64_t t) { return unixNano(e->At) < t; });
  // lo and hi bound the same half-open window that drawLane uses, so only marks that are drawn can
  // be picked.
  auto hi = std::lower_bound(lo, evs.end(), to, [](const model::Event* e, int64_t t) { return unixNano(e->At) < t; });
  const model::Event* best = nullptr;
  // Starting at kPick makes it the largest distance that still picks a mark.
  float bestD = kPick;
  for (auto it = lo; it != hi; ++it) {
    float d = std::abs(x(unixNano((*it)->At)) - p.X);
    if (d <= bestD) {  // a later one of equal distance wins
      best = *it;
      bestD = d;
    }
  }
  return best;
}

// Gives a point level with the lane's status mark horizontally. It isn't limited to the list, so a
// lane scrolled out of view yields a point outside it.
std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) {
  if (!geom_.valid) return std::nullopt;
  auto it = laneOf_.find(ref);
  if (it == laneOf_.end()) return std::nullopt;
  return draw::Point{geom_.list.X + 12, laneY(it->second) + 22};
}

}  // namespace vantrel::timeline
