/*
 * Checks the series cache from its key up to use by several threads. Small helpers build a key and
 * a series from the same ref, so a test can name an entry by its ref alone and choose its size by
 * a number. Time is passed in as plain nanoseconds, so expiry is tested without waiting. Eviction
 * is checked through what can still be found together with Len and Points.
 */
#include "sdk/data/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantrel::data {
namespace {

model::TimePoint at(int64_t ns) { return model::TimePoint(model::TimePoint::duration(ns)); }
constexpr int64_t kCacheSec = 1'000'000'000;
constexpr int64_t kCacheMin = 60 * kCacheSec;
const model::TimePoint kNoon = at(1'700'000'000 * kCacheSec);

// Window and step are fixed, so two keys differ only by ref and metric.
CacheKey key(const std::string& ref, std::string metric = "cpu") {
  return NewCacheKey(SeriesRef{model::EntityRef(ref), std::move(metric)}, TimeWindow{at(0), at(100)},
                     base::Duration(10));
}

// With n = 0 the series has no points but still costs 1 in the cache.
Series series(const std::string& ref, int n) {
  Series s{.Ref = {model::EntityRef(ref), "cpu"}};
  for (int i = 0; i < n; i++) s.Points.push_back(Point{i, double(i)});
  return s;
}

// Changes one part at a time against the same base key: the step from 10 to 11, the window's end
// from 100 to 101, then the metric, then the entity.
TEST(CacheKey, AllFieldsCount) {
  TimeWindow w{at(0), at(100)};
  SeriesRef r{model::EntityRef("p/host/a"), "cpu"};
  CacheKey k = NewCacheKey(r, w, base::Duration(10));
  EXPECT_EQ(k.window, (std::pair<int64_t, int64_t>{0, 100}));
  EXPECT_EQ(k, NewCacheKey(r, w, base::Duration(10)));
  EXPECT_NE(k, NewCacheKey(r, w, base::Duration(11)));
  EXPECT_NE(k, NewCacheKey(r, TimeWindow{at(0), at(101)}, base::Duration(10)));
  EXPECT_NE(k, NewCacheKey(SeriesRef{model::EntityRef("p/host/a"), "mem"}, w, base::Duration(10)));
  EXPECT_NE(k, NewCacheKey(SeriesRef{model::EntityRef("p/host/b"), "cpu"}, w, base::Duration(10)));
}

// Each case is a sequence of puts and gets on a cache of bound 10; then the
// keys still held, Len and Points.
TEST(Cache, EvictionAndReplacement) {
  // A get step also expects a hit, so it must name a key still held at that moment.
  struct Step {
    char op;  // 'p' put, 'g' get
    std::string ref;
    int n = 0;  // points to put
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> held;
    // Points held at the end, which is less than the cost when empty series are present: an empty
    // one and one of 9 points cost 10 but hold 9.
    int points;
  } cases[] = {
      {"least recently used goes first",
       {{'p', "m/host/six", 6}, {'p', "m/host/four", 4}, {'p', "m/host/three", 3}},
       {"m/host/four", "m/host/three"},
       7},
      {"a get makes the other the victim",
       {{'p', "m/host/six", 6}, {'p', "m/host/four", 4}, {'g', "m/host/six"}, {'p', "m/host/three", 3}},
       {"m/host/six", "m/host/three"},
       9},
      {"too big is not stored, older entry stays",
       {{'p', "m/host/a", 5}, {'p', "m/host/a", 11}},
       {"m/host/a"},
       5},
      {"put again replaces and corrects Points",
       {{'p', "m/host/a", 5}, {'p', "m/host/b", 2}, {'p', "m/host/a", 3}},
       {"m/host/a", "m/host/b"},
       5},
      {"exactly the bound fits alone",
       {{'p', "m/host/a", 4}, {'p', "m/host/b", 10}},
       {"m/host/b"},
       10},
      {"an empty series counts as one point",
       {{'p', "m/host/a", 0}, {'p', "m/host/b", 9}},
       {"m/host/a", "m/host/b"},
       9},
      {"an empty series is evicted like any other",
       {{'p', "m/host/a", 0}, {'p', "m/host/b", 10}},
       {"m/host/b"},
       10},
  };
  // In the second case the get puts six in front of four, so adding 3 to the full 10 drops the 4
  // and leaves 6 + 3 = 9.
  for (const auto& c : cases) {
    Cache cache(10);
    for (const auto& s : c.steps) {
      if (s.op == 'p') {
        cache.Put(key(s.ref), series(s.ref, s.n), base::Duration(0), kNoon);
      } else {
        EXPECT_NE(cache.Get(key(s.ref), kNoon), nullptr) << c.name;
      }
    }
    // Len equal to the number of expected keys, with each of them found below, shows that no other
    // key is left.
    EXPECT_EQ(cache.Len(), int(c.held.size())) << c.name;
    EXPECT_EQ(cache.Points(), c.points) << c.name;
    for (const auto& ref : c.held) EXPECT_NE(cache.Get(key(ref), kNoon), nullptr) << c.name << " " << ref;
  }
  // A bound of -1 becomes 0, and even an empty series costs 1, so neither put stores anything.
  Cache negative(-1);
  negative.Put(key("m/host/a"), series("m/host/a", 0), base::Duration(0), kNoon);
  negative.Put(key("m/host/b"), series("m/host/b", 1), base::Duration(0), kNoon);
  EXPECT_EQ(negative.Len(), 0);
  EXPECT_EQ(negative.Points(), 0);

  // Empty answers alone stay within the bound.
  Cache empties(1000);
  // These entries add no points at all; only their cost of 1 each makes the cache evict, which
  // leaves 1000 of the 5000.
  for (int i = 0; i < 5000; i++) {
    std::string ref = "m/host/e" + std::to_string(i);
    empties.Put(key(ref), series(ref, 0), base::Duration(0), kNoon);
  }
  EXPECT_EQ(empties.Len(), 1000);

  Cache cache(10);
  cache.Put(key("m/host/a"), series("m/host/a", 5), base::Duration(0), kNoon);
  cache.Put(key("m/host/a"), series("m/host/a", 11), base::Duration(0), kNoon);
  // The size tells the two series apart: 5 points is the older one, 11 would be the refused one.
  auto kept = cache.Get(key("m/host/a"), kNoon);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Points.size(), 5u);
}

// Entry a lives ten minutes, while b with 0 and c with a negative time to live get no expiry.
TEST(Cache, TimeToLive) {
  Cache cache(100);
  cache.Put(key("m/host/a"), series("m/host/a", 3), base::Duration(10 * kCacheMin), kNoon);
  cache.Put(key("m/host/b"), series("m/host/b", 2), base::Duration(0), kNoon);
  cache.Put(key("m/host/c"), series("m/host/c", 1), base::Duration(-5), kNoon);
  // One second before its expiry the entry is found; at the exact instant below it is gone,
  // because the comparison is now >= expires. That get also removes it, so Points falls from 6 to
  // 3.
  EXPECT_NE(cache.Get(key("m/host/a"), at(kNoon.time_since_epoch().count() + 10 * kCacheMin - kCacheSec)), nullptr);
  EXPECT_EQ(cache.Points(), 6);
  EXPECT_EQ(cache.Get(key("m/host/a"), at(kNoon.time_since_epoch().count() + 10 * kCacheMin)), nullptr);
  EXPECT_EQ(cache.Len(), 2);
  EXPECT_EQ(cache.Points(), 3);
  // without a time to live, never expires
  EXPECT_NE(cache.Get(key("m/host/b"), at(std::numeric_limits<int64_t>::max())), nullptr);
  EXPECT_NE(cache.Get(key("m/host/c"), at(std::numeric_limits<int64_t>::max())), nullptr);
  // a time to live beyond the end of time saturates instead of wrapping
  cache.Put(key("m/host/d"), series("m/host/d", 1), base::Duration(std::numeric_limits<int64_t>::max()), kNoon);
  // The expiry is capped at the largest instant, so one nanosecond earlier is still a hit. A
  // wrapped sum would lie far in the past and miss.
  EXPECT_NE(cache.Get(key("m/host/d"), at(std::numeric_limits<int64_t>::max() - 1)), nullptr);
}

TEST(Cache, SharesPointsAndForgetsByModule) {
  Cache cache(100);
  // Put as a shared pointer, so that the get below can show that the cache hands out the very same
  // object and not a copy.
  auto s = std::make_shared<const Series>(series("prom/host/a", 4));
  cache.Put(key("prom/host/a"), s, base::Duration(0), kNoon);
  cache.Put(key("prom/host/a", "mem"), series("prom/host/a", 2), base::Duration(0), kNoon);
  // This name begins with "prom" too, so it would be lost if Forget compared prefixes instead of
  // the whole instance.
  cache.Put(key("prom2/host/a"), series("prom2/host/a", 3), base::Duration(0), kNoon);
  cache.Put(key("this-machine/disk/sda"), series("this-machine/disk/sda", 5), base::Duration(0), kNoon);
  cache.Put(key("not a ref"), series("not a ref", 1), base::Duration(0), kNoon);
  EXPECT_EQ(cache.Get(key("prom/host/a"), kNoon).get(), s.get());
  cache.Forget("prom");
  EXPECT_EQ(cache.Len(), 3);
  // 4 + 2 + 3 + 5 + 1 = 15 points were stored; the two series of prom take 6 with them, under both
  // metrics.
  EXPECT_EQ(cache.Points(), 9);
  EXPECT_EQ(cache.Get(key("prom/host/a"), kNoon), nullptr);
  EXPECT_NE(cache.Get(key("prom2/host/a"), kNoon), nullptr);
  EXPECT_NE(cache.Get(key("this-machine/disk/sda"), kNoon), nullptr);
  cache.Forget("nobody");
  EXPECT_EQ(cache.Len(), 3);
}

// Many threads putting, getting and forgetting against one small cache: the
// bound holds and the tallies agree (run under ThreadSanitizer in CI).
TEST(Cache, SharedAcrossThreads) {
  Cache cache(64);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; i++) {
        // Three modules with twenty hosts each give at most 60 keys, so the threads keep meeting
        // on the same entries.
        std::string ref = "m" + std::to_string(i % 3) + "/host/h" + std::to_string((i * 7 + t) % 20);
        if (i % 5 == 0) {
          cache.Forget("m" + std::to_string(t % 3));
        } else if (i % 2 == 0) {
          // Sizes run from 1 to 9 against a bound of 64, which forces evictions. An entry with a
          // time to live put at step i expires at i + 50, so later gets also remove expired ones.
          cache.Put(key(ref), series(ref, 1 + i % 9), base::Duration(i % 3 == 0 ? 50 : 0), at(i));
        } else if (auto s = cache.Get(key(ref), at(i))) {
          EXPECT_EQ(s->Ref.Entity, ref);
        }
        // Holds at any moment, because Put evicts before it lets go of the lock and the cost is
        // never below the points.
        EXPECT_LE(cache.Points(), 64);
      }
    });
  }
  // Clearing joins the threads, so the count below sees a cache at rest.
  threads.clear();
  int total = 0;
  for (int m = 0; m < 3; m++)
    for (int h = 0; h < 20; h++) {
      std::string ref = "m" + std::to_string(m) + "/host/h" + std::to_string(h);
      // Read at time 0, before any expiry set above, so these gets drop nothing and the sum can be
      // compared with Points.
      if (auto s = cache.Get(key(ref), at(0))) total += int(s->Points.size());
    }
  EXPECT_EQ(total, cache.Points());
}

}  // namespace
}  // namespace vantrel::data
