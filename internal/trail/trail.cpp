/*
 * Turns successive snapshots into short trails of positions. Update finds the entities that may
 * have moved and passes them to note, which compares places and starts or extends a trail. Trails
 * live in a hash map and are also chained through their own pointers from least to most recently
 * moved; this works because unordered_map does not move its elements when it grows. Eviction and
 * ageing both take from the oldest end of that chain.
 */
#include "internal/trail/trail.h"

namespace vantrel::trail {

bool fromModule(const model::Entity& e) { return e.Place.Known && e.Place.From == model::PlaceSource::Module; }

namespace {
bool samePlace(const model::Place& a, float lat, float lon) { return a.Lat == lat && a.Lon == lon; }
}  // namespace

void Store::Update(model::SnapshotPtr w, Time now) {
  if (!w) return;
  // The same snapshot handed over again records no move, but ageing below still runs and lastAt_
  // advances.
  if (last_ && w != last_) {
    if (w->Version() == last_->Version() + 1) {
      // A consecutive snapshot carries its own diff; a new entity has no
      // earlier place, so the added list is not looked at.
      for (const auto& ref : w->Diff().Removed) {
        if (auto it = trails_.find(ref); it != trails_.end()) drop(&it->second);
      }
      for (const auto& ref : w->Diff().Changed) note(ref, *w, now);
    } else {
      changed_.clear();
      w->AppendChanged(changed_, last_.get());
      for (const auto& ref : changed_) note(ref, *w, now);
    }
  }
  // Runs after the moves are noted, so a trail extended just now is not judged by its previous
  // point.
  if (last_) dropStale(now);
  // Replaced last, because note reads an entity's earlier place from it.
  last_ = std::move(w);
  lastAt_ = now;
}

void Store::note(const model::EntityRef& ref, const model::Snapshot& w, Time now) {
  auto it = trails_.find(ref);
  trail* t = it == trails_.end() ? nullptr : &it->second;
  const model::Entity* before = nullptr;
  if (!t) {
    before = last_->Entity(ref);
    if (!before || !fromModule(*before)) return;
  }
  const model::Entity* cur = w.Entity(ref);
  if (!cur) {
    if (t) drop(t);
    return;
  }
  if (!fromModule(*cur)) return;
  if (t) {
    const Point& end = t->points.back();
    if (samePlace(cur->Place, end.Lat, end.Lon)) return;
    add(t, cur->Place, now);
    return;
  }
  if (samePlace(cur->Place, before->Place.Lat, before->Place.Lon)) return;
  t = start(ref);
  // The starting point gets the time of the previous update, when the entity was last seen there.
  t->points.push_back(Point{before->Place.Lat, before->Place.Lon, lastAt_});
  add(t, cur->Place, now);
}

Store::trail* Store::start(const model::EntityRef& ref) {
  if (o_.Entities > 0 && Len() >= o_.Entities && oldest_) drop(oldest_);
  trail& t = trails_[ref];
  t.ref = ref;
  t.points.reserve(static_cast<size_t>(std::max(1, std::min(o_.Points, 4))));
  pushNewest(&t);
  return &t;
}

void Store::add(trail* t, const model::Place& p, Time now) {
  auto& pts = t->points;
  if (o_.Points > 0 && static_cast<int64_t>(pts.size()) >= o_.Points) pts.erase(pts.begin());
  pts.push_back(Point{p.Lat, p.Lon, now});
  Time limit = now - std::chrono::nanoseconds(o_.Keep.Nanoseconds());
  size_t old = 0;
  while (old < pts.size() && pts[old].At < limit) old++;
  // The point just added is dated now, so with a Keep that is not negative at least one point
  // stays. note and dropStale call back() without checking and rely on that.
  pts.erase(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(old));
  if (t != newest_) {
    unlink(t);
    pushNewest(t);
  }
}

void Store::drop(trail* t) {
  unlink(t);
  model::EntityRef ref = t->ref;  // t dies with the map's entry
  trails_.erase(ref);
}

void Store::dropStale(Time now) {
  // The chain is ordered by last move, so while the clock does not run backwards the loop can stop
  // at the first trail that is fresh enough.
  Time limit = now - std::chrono::nanoseconds(o_.Keep.Nanoseconds());
  while (oldest_ && oldest_->points.back().At < limit) drop(oldest_);
}

void Store::unlink(trail* t) {
  if (t->prev) t->prev->next = t->next;
  else if (oldest_ == t) oldest_ = t->next;
  if (t->next) t->next->prev = t->prev;
  else if (newest_ == t) newest_ = t->prev;
  t->prev = t->next = nullptr;
}

void Store::pushNewest(trail* t) {
  t->prev = newest_;
  t->next = nullptr;
  if (newest_) newest_->next = t;
  newest_ = t;
  if (!oldest_) oldest_ = t;
}

std::vector<Point>& Store::Append(std::vector<Point>& out, const model::EntityRef& ref, Time now) const {
  auto it = trails_.find(ref);
  if (it == trails_.end()) return out;
  Time limit = now - std::chrono::nanoseconds(o_.Keep.Nanoseconds());
  for (const Point& p : it->second.points) {
    // Trails are trimmed when they move, so points that have aged since are filtered here.
    if (p.At >= limit) out.push_back(p);
  }
  return out;
}

}  // namespace vantrel::trail
