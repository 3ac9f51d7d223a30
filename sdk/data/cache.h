#pragma once
// Answered series kept for repeated questions: keyed by series, window and
// step, bounded by the total number of points held, least recently used
// dropped first. An answer with no points counts as one, so the bound also
// holds for empty answers. Every operation takes the cache's lock, so one cache may be
// shared by any number of threads.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/duration.h"
#include "sdk/data/series.h"
#include "sdk/data/window.h"
#include "sdk/model/value.h"
#include "sdk/model/vocab.h"

namespace vantrel::data {

struct CacheKey {
  SeriesRef Ref;
  std::pair<int64_t, int64_t> window;  // From and To in Unix nanoseconds
  base::Duration step;
  bool operator==(const CacheKey&) const = default;
};

inline CacheKey NewCacheKey(SeriesRef ref, const TimeWindow& window, base::Duration step) {
  return CacheKey{std::move(ref), window.key(), step};
}

}  // namespace vantrel::data

template <>
struct std::hash<vantrel::data::CacheKey> {
  size_t operator()(const vantrel::data::CacheKey& k) const noexcept {
    size_t h = std::hash<vantrel::data::SeriesRef>{}(k.Ref);
    for (int64_t v : {k.window.first, k.window.second, k.step.Nanoseconds()})
      h = (h ^ std::hash<int64_t>{}(v)) * 0x100000001b3ull;
    return h;
  }
};

namespace vantrel::data {

// A cached answer. Readers share it with the cache and do not change it.
using SeriesPtr = std::shared_ptr<const Series>;

class Cache {
 public:
  // A bound below 0 counts as 0.
  explicit Cache(int maxPoints) : maxPoints_(maxPoints < 0 ? 0 : maxPoints) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The series under the key, or null when there is none or it expired at
  // or before now (an expired entry is dropped).
  SeriesPtr Get(const CacheKey& key, model::TimePoint now);
  // Stores the series under the key, expiring at now + ttl when ttl > 0.
  // A series of more points than the bound (an empty one counting as one)
  // is not stored and leaves an older entry under the key in place.
  void Put(const CacheKey& key, SeriesPtr series, base::Duration ttl, model::TimePoint now);
  void Put(const CacheKey& key, Series series, base::Duration ttl, model::TimePoint now);
  // Drops every entry of an entity of that module instance.
  void Forget(const model::ModuleID& module);

  int Len() const;
  int Points() const;

 private:
  struct cacheEntry {
    CacheKey key;
    SeriesPtr series;
    model::TimePoint expires{};  // zero: never
  };
  using node = std::list<cacheEntry>::iterator;
  void remove(node n);

  mutable std::mutex mu_;
  const int maxPoints_;
  int points_ = 0;  // points held
  int cost_ = 0;    // what the bound counts: every entry at least one point
  std::list<cacheEntry> order_;  // most recently used first
  std::unordered_map<CacheKey, node> byKey_;
};

std::unique_ptr<Cache> NewCache(int maxPoints);

}  // namespace vantrel::data
