// The rows: what the view and the settings let through, taken from the log
// as it grows or rebuilt in full, pausing and scrolling, and picking.
#include "internal/lens/stream/stream.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "internal/input/input.h"
#include "internal/lens/detail/detail.h"
#include "sdk/data/filter.h"

namespace vantrel::stream {

namespace {

int64_t unixNano(model::TimePoint t) { return t.time_since_epoch().count(); }

// Order counts: the same refs in another order read as a change and cause a rebuild. The size test
// comes first because std::equal reads b as far as a goes.
bool sameRefs(const std::vector<model::EntityRef>& a, const std::vector<model::EntityRef>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Mixes the same three fields that eventKey compares, so equal keys hash alike. The message is
// left out of both.
size_t Lens::keyHash::operator()(const eventKey& k) const {
  size_t h = std::hash<std::string_view>()(k.id);
  h ^= std::hash<int64_t>()(k.at) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::string_view>()(k.src.str()) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::string_view FloorText(model::Severity s) {
  switch (s) {
    case model::Severity::Debug:
      return "all severities";
    case model::Severity::Info:
      return "info and above";
    case model::Severity::Warn:
      return "warn and above";
    case model::Severity::Error:
      return "error and above";
    default:
      return "critical only";
  }
}

Lens::Lens(text::System* txt, timeaxis::Location loc) : txt_(txt), loc_(loc) {
  rows_.reserve(kCapacity);
  dedup_.reserve(kCapacity);
}

void Lens::Close() { open_ = false; }

void Lens::Open(const lens::View& v, draw::Point) {
  open_ = true;
  // Forgetting the old snapshot gets Update past its early return and into a full rebuild, which
  // also picks up events logged while the lens was closed.
  world_.reset();
  scroll_ = 0;
  Update(v);
}

bool Lens::Settled() {
  if (reduce_ || rows_.empty()) return true;
  // The last row has the latest birth, since appended rows take the clock that Step moves on and a
  // rebuild stamps its rows alike. Checking one row is enough.
  return clock_ - rows_.back().born >= kHighlight;
}

void Lens::Step(base::Duration dt, const theme::Theme&) { clock_ = clock_ + dt; }

bool Lens::Update(const lens::View& v) {
  if (!open_ || !v.World) return false;
  // Filters are compared by address, so an equal filter in a new object also rebuilds.
  bool changed = v.Focus != focus_ || v.Filter != filter_ || !sameRefs(v.Selected, selected_);
  if (!changed && v.World == world_) return false;
  bool had = world_ != nullptr;
  if (changed) selected_ = v.Selected;
  focus_ = v.Focus;
  filter_ = v.Filter;
  world_ = v.World;
  if (had && !changed) {
    const model::Diff& d = world_->Diff();
    // With near on, a removed entity or a changed edge can alter who is a neighbour, so the scope
    // must be worked out again. Otherwise reading the new log entries is enough.
    if (!near_ || d.Removed.size() + d.EdgesAdded.size() + d.EdgesRemoved.size() == 0) return take();
  }
  // The row under the pointer, to keep it there.
  EventPtr under;
  float underY = 0;
  if (pointed_ && geom_.valid) {
    if (auto i = rowAt(pointer_)) {
      under = rowOf(*i).ev;
      underY = rowY(*i);
    }
  }
  computeScope();
  rebuild();
  if (under && had) {
    for (int64_t i = 0; i < pin_; i++) {
      if (rowOf(i).ev.get() == under.get()) {
        // Solves rowY for the scroll. A row drawn 56 units below the list's top that moves from
        // index 9 to 8 turns a scroll of 160 into 24 * 8 - 56 = 136.
        scroll_ = kRowH * static_cast<float>(i) + geom_.list.Y - underY;
        clampScroll();
        break;
      }
    }
  }
  return true;
}

bool Lens::keeps(const model::Event& e) const {
  if (e.Severity < min_) return false;
  if (!live_ && !win_.Contains(unixNano(e.At))) return false;
  if (filter_) {
    // An event without an entity, or whose entity is not in the snapshot, cannot match a filter
    // and is dropped.
    const model::Entity* ent = e.Entity.empty() ? nullptr : world_->Entity(e.Entity);
    if (!ent || !filter_->Match(*ent)) return false;
  }
  if (hasScope_ && (e.Entity.empty() || !scope_.contains(e.Entity))) return false;
  return true;
}

void Lens::append(EventPtr ev) {
  if (static_cast<int64_t>(rows_.size()) >= kCapacity) {
    // A full buffer goes from 16384 rows to 14336 in one move, so the cost of shifting is not paid
    // on each append. pin_ counts from the oldest row and must fall by as much to keep the same
    // events on show.
    rows_.erase(rows_.begin(), rows_.begin() + kDrop);
    pin_ = std::max<int64_t>(0, pin_ - kDrop);
  }
  rows_.push_back({std::move(ev), clock_});
}

bool Lens::take() {
  auto [first, end] = world_->EventRange();
  // A log that started again (a new store) is read afresh.
  if (end < seen_) {
    rebuild();
    return true;
  }
  bool added = false;
  // The log may have dropped entries since the last look, so reading starts at whichever number is
  // later.
  for (uint64_t n = std::max(seen_, first); n < end; n++) {
    const model::Event* e = world_->EventAt(n);
    if (!e || !keeps(*e)) continue;
    if (!live_) {
      // A past window's rows are in time order and each once: a new event
      // inside it is merged by a full rebuild.
      rebuild();
      return true;
    }
    append(world_->EventHold(n));
    added = true;
  }
  // Set even when nothing was kept, so that take does not look at refused events again.
  seen_ = end;
  // At the top the pin follows the newest row. While scrolled it stays, and the added rows wait
  // beyond it as arrivals.
  if (scroll_ <= 0) pin_ = static_cast<int64_t>(rows_.size());
  return added;
}

void Lens::rebuild() {
  rows_.clear();
  // The keys view ids inside events that may be gone by now, so they are cleared before the set is
  // searched again.
  dedup_.clear();
  if (world_) {
    if (!live_) {
      rebuildPast();
    } else {
      auto [first, end] = world_->EventRange();
      for (uint64_t n = first; n < end; n++) {
        const model::Event* e = world_->EventAt(n);
        if (e && keeps(*e)) append(world_->EventHold(n));
      }
    }
    seen_ = world_->EventRange().second;
  }
  // A rebuild ends with every kept row on show, so arrivals gathered during a pause are taken in.
  pin_ = static_cast<int64_t>(rows_.size());
  clampScroll();
}

void Lens::rebuildPast() {
  // Every candidate first, each once, then the newest that fit.
  candidates_.clear();
  auto [first, end] = world_->EventRange();
  for (uint64_t n = first; n < end; n++) {
    const model::Event* e = world_->EventAt(n);
    if (!e || !keeps(*e)) continue;
    dedup_.insert({e->Source, e->ID, unixNano(e->At)});
    candidates_.push_back({world_->EventHold(n), clock_});
  }
  if (queried_) {
    for (const model::Event& e : *queried_) {
      // The logged event wins over its queried twin, even when their messages differ.
      if (dedup_.contains({e.Source, e.ID, unixNano(e.At)}) || !keeps(e)) continue;
      // Shares ownership of the whole queried list while pointing at one event, so the row stays
      // valid after SetEvents puts in another list.
      candidates_.push_back({EventPtr(queried_, &e), clock_});
    }
  }
  // The stable sort leaves a queried event after logged ones of the same time, so it shows above
  // them.
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const row& a, const row& b) { return a.ev->At < b.ev->At; });
  // With 20000 candidates this starts at 3616, which leaves the newest 16384.
  size_t from = candidates_.size() > static_cast<size_t>(kCapacity) ? candidates_.size() - kCapacity : 0;
  for (size_t i = from; i < candidates_.size(); i++) rows_.push_back(std::move(candidates_[i]));
  candidates_.clear();
}

void Lens::inScope(const model::EntityRef& ref) {
  if (ref.empty()) return;
  scope_.insert(ref);
  for (const detail::Group& g : detail::GroupNeighbours(*world_, model::Groups(), ref))
    for (const model::EntityRef& m : g.Members) scope_.insert(m);
}

void Lens::computeScope() {
  scope_.clear();
  // With neither focus nor selection there is no scope, and near then hides nothing.
  hasScope_ = near_ && world_ && (!focus_.empty() || !selected_.empty());
  if (!hasScope_) return;
  inScope(focus_);
  for (const model::EntityRef& r : selected_) inScope(r);
}

void Lens::SetMinSeverity(model::Severity s) {
  min_ = std::min(s, model::Severity::Critical);
  scroll_ = 0;
  if (world_) rebuild();
  pin_ = static_cast<int64_t>(rows_.size());
}

void Lens::SetNear(bool on) {
  near_ = on;
  computeScope();
  scroll_ = 0;
  if (world_) rebuild();
  pin_ = static_cast<int64_t>(rows_.size());
}

void Lens::SetEvents(std::vector<model::Event> events) {
  queried_ = std::make_shared<const std::vector<model::Event>>(std::move(events));
  if (!live_ && world_) rebuild();
}

void Lens::Top() {
  scroll_ = 0;
  pin_ = static_cast<int64_t>(rows_.size());
}

const model::Event* Lens::Row(int64_t i) const {
  if (i < 0 || i >= pin_) return nullptr;
  return rowOf(i).ev.get();
}

void Lens::clampScroll() {
  // The zero bound is applied last: five rows in a 240-unit list give 120 - 240 = -120, which
  // becomes 0.
  scroll_ = std::max(0.0f, std::min(scroll_, kRowH * static_cast<float>(pin_) - geom_.list.H));
}

std::optional<int64_t> Lens::rowAt(draw::Point p) const {
  const draw::Rect& l = geom_.list;
  if (p.X < l.X || p.X >= l.X + l.W || p.Y < l.Y || p.Y >= l.Y + l.H) return std::nullopt;
  auto i = static_cast<int64_t>(std::floor((p.Y - l.Y + scroll_) / kRowH));
  if (i < 0 || i >= pin_) return std::nullopt;
  return i;
}

std::pair<int64_t, int64_t> Lens::visible() const {
  auto first = static_cast<int64_t>(std::floor(scroll_ / kRowH));
  // One past the last row that may be partly visible: a scroll of 40 and a height of 240 give {1,
  // 12}, that is rows 1 to 11.
  int64_t last = std::min<int64_t>(pin_, static_cast<int64_t>(std::floor((scroll_ + geom_.list.H) / kRowH)) + 1);
  return {first, std::max(first, last)};
}

bool Lens::Handle(const input::Event& ev) {
  switch (ev.Kind) {
    case input::Kind::PointerMove:
      pointer_ = {ev.Pos.X, ev.Pos.Y};
      pointed_ = true;
      return false;
    case input::Kind::PointerLeave:
      pointed_ = false;
      return false;
    case input::Kind::Wheel: {
      const draw::Rect& l = geom_.list;
      draw::Point p{ev.Pos.X, ev.Pos.Y};
      if (!geom_.valid || p.X < l.X || p.X >= l.X + l.W || p.Y < l.Y || p.Y >= l.Y + l.H) return false;
      scroll_ -= kWheel * ev.Delta.Y;
      scroll_ = std::max(0.0f, std::min(scroll_, kRowH * static_cast<float>(pin_) - l.H));
      // The clamp yields exactly zero at the top, so the equality holds there. Reaching it ends
      // the pause and shows the arrivals.
      if (scroll_ == 0) pin_ = static_cast<int64_t>(rows_.size());
      return true;
    }
    default:
      return false;
  }
}

const model::Event* Lens::MarkAt(draw::Point p) {
  if (!geom_.valid) return nullptr;
  auto i = rowAt(p);
  return i ? rowOf(*i).ev.get() : nullptr;
}

std::optional<model::EntityRef> Lens::Hit(draw::Point p) {
  const model::Event* e = MarkAt(p);
  if (!e || e->Entity.empty()) return std::nullopt;
  return e->Entity;
}

std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) {
  if (!geom_.valid || ref.empty()) return std::nullopt;
  auto [first, last] = visible();
  // Searches from the top, so the newest visible event of ref gives the point.
  for (int64_t i = first; i < last; i++) {
    if (rowOf(i).ev->Entity == ref) return draw::Point{geom_.nameX, rowY(i) + kRowH / 2};
  }
  return std::nullopt;
}

}  // namespace vantrel::stream
