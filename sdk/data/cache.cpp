/*
 * Keeps answered series in a list ordered by last use, with a hash map from key to list node for
 * lookup. Put adds at the front and drops entries from the back until the bound holds; Get moves a
 * hit to the front and drops an entry it finds expired. Both tallies change only in Put and
 * remove, and remove needs the lock already held by its caller.
 */
#include "sdk/data/cache.h"

#include <limits>

#include "sdk/model/ref.h"

namespace vantrel::data {

namespace {
// What an answer counts against the bound.
size_t cost(const Series& s) { return s.Points.empty() ? 1 : s.Points.size(); }
}  // namespace

void Cache::remove(node n) {
  points_ -= int(n->series->Points.size());
  cost_ -= int(cost(*n->series));
  // The map goes before the list, since n->key lives in the node that the last step frees.
  byKey_.erase(n->key);
  order_.erase(n);
}

SeriesPtr Cache::Get(const CacheKey& key, model::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  node n = it->second;
  if (n->expires != model::TimePoint{} && now >= n->expires) {
    remove(n);
    return nullptr;
  }
  // Splicing keeps iterators valid, so the one in byKey_ still finds the node.
  order_.splice(order_.begin(), order_, n);
  return n->series;
}

void Cache::Put(const CacheKey& key, Series series, base::Duration ttl, model::TimePoint now) {
  if (cost(series) > size_t(maxPoints_)) return;
  Put(key, std::make_shared<const Series>(std::move(series)), ttl, now);
}

void Cache::Put(const CacheKey& key, SeriesPtr series, base::Duration ttl, model::TimePoint now) {
  if (!series || cost(*series) > size_t(maxPoints_)) return;
  model::TimePoint expires{};
  if (ttl.Nanoseconds() > 0) {
    int64_t at = 0;
    if (__builtin_add_overflow(now.time_since_epoch().count(), ttl.Nanoseconds(), &at))
      at = std::numeric_limits<int64_t>::max();
    expires = model::TimePoint(model::TimePoint::duration(at));
  }
  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) remove(it->second);
  // Counted before the move empties series. With a bound of 10, costs 6 and 4 plus 3 make 13, so
  // the 6 at the back goes and 7 remain.
  points_ += int(series->Points.size());
  cost_ += int(cost(*series));
  order_.push_front(cacheEntry{key, std::move(series), expires});
  byKey_.emplace(key, order_.begin());
  while (cost_ > maxPoints_) remove(std::prev(order_.end()));
}

void Cache::Forget(const model::ModuleID& module) {
  std::lock_guard lock(mu_);
  for (auto n = order_.begin(); n != order_.end();) {
    auto next = std::next(n);
    auto parts = model::ParseEntityRef(n->key.Ref.Entity.view());
    if (parts && parts->Instance() == module.view()) remove(n);
    n = next;
  }
}

int Cache::Len() const {
  std::lock_guard lock(mu_);
  return int(order_.size());
}

int Cache::Points() const {
  std::lock_guard lock(mu_);
  return points_;
}

std::unique_ptr<Cache> NewCache(int maxPoints) { return std::make_unique<Cache>(maxPoints); }

}  // namespace vantrel::data
