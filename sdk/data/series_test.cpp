/*
 * Tests the ring, the downsampling, the window arithmetic and the choice of a step, mostly through
 * tables of inputs and expected results. Small helpers build windows and points from plain
 * nanosecond counts, so the expected values can be worked out by hand. Many rows sit on a
 * boundary: the excluded end of a window, an open side, a rounding to zero, or the limits of the
 * 64-bit time range.
 */
#include "sdk/data/series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

namespace vantrel::data {
namespace {

TimeWindow window(int64_t from, int64_t to) {
  return TimeWindow{model::TimePoint(model::TimePoint::duration(from)),
                    model::TimePoint(model::TimePoint::duration(to))};
}

// Times are the positions in the list: values({3, 7}) gives 3 at 0ns and 7 at 1ns.
std::vector<Point> values(std::initializer_list<double> vs) {
  std::vector<Point> out;
  int64_t t = 0;
  for (double v : vs) out.push_back(Point{t++, v});
  return out;
}

TEST(Ring, AcceptsOnlyIncreasingTimes) {
  Ring r(3);
  // The second 2 and the late 1 are not after the newest point and are dropped. Of the accepted 1,
  // 2, 3 and 4, the last overwrites the first in a ring of three.
  for (int64_t t : {1, 2, 2, 1, 3, 4}) r.Add(Point{t, double(t)});
  EXPECT_EQ(r.Len(), 3);
  // The outer parentheses keep the preprocessor from splitting the braced list into macro
  // arguments at its commas.
  EXPECT_EQ(r.In(window(0, 100)), (std::vector<Point>{{2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(r.In(window(3, 5)), (std::vector<Point>{{3, 3}, {4, 4}}));
  // A capacity of 0 is raised to one slot.
  EXPECT_EQ(NewRing(0).Cap(), 1);
  EXPECT_EQ(String(Aggregation(6)), "Aggregation(6)");
  EXPECT_EQ(String(Aggregation::P95), "p95");
}

// Thinned runs keep the lowest and the highest value of a bucket in time order: 5, 1, 9, 4 leaves
// 1 at 1ns and 9 at 2ns. Where low and high are equal a single point remains, and a bucket of only
// NaN leaves none. No expected list holds a NaN, which would not compare equal even to itself.
TEST(Downsample, Cases) {
  const double nan = std::nan("");
  struct {
    const char* name;
    std::vector<Point> in;
    TimeWindow w;
    int max;
    std::vector<Point> want;
  } cases[] = {
      {"max 0", values({1, 2}), window(0, 10), 0, {}},
      {"fits", values({1, 2, 3}), window(0, 10), 3, values({1, 2, 3})},
      {"window cuts To, keeps From", values({1, 2, 3}), window(1, 2), 5, {{1, 2}}},
      {"max 1: first highest", values({3, 7, 7, 2}), window(0, 4), 1, {{1, 7}}},
      {"one bucket", values({5, 1, 9, 4}), window(0, 4), 3, {{1, 1}, {2, 9}}},
      {"max 2 the same", values({5, 1, 9, 4}), window(0, 4), 2, {{1, 1}, {2, 9}}},
      {"equal values and NaN buckets", values({2, 2, nan, nan, nan}), window(0, 6), 4, {{0, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Downsample(c.in, c.w, c.max), c.want) << c.name;
}

// 37 and 101 share no factor, so the values jump through all 101 remainders and neighbours differ.
// The budget is an upper bound, and the lower bound of 90 catches a thinning that throws away too
// much.
TEST(Downsample, EvenPointsStayInBudgetAndOrder) {
  std::vector<Point> in;
  for (int i = 0; i < 1000; i++) in.push_back(Point{i, double((i * 37) % 101)});
  auto out = Downsample(in, window(0, 1000), 100);
  EXPECT_LE(out.size(), 100u);
  EXPECT_GE(out.size(), 90u);
  for (size_t i = 1; i < out.size(); i++) EXPECT_LT(out[i - 1].T, out[i].T);
}

// Takes nanoseconds; callers scale with the constants below.
model::TimePoint secondsAt(int64_t ns) { return model::TimePoint(model::TimePoint::duration(ns)); }
TimeWindow windowOf(int64_t from, int64_t to) { return TimeWindow{secondsAt(from), secondsAt(to)}; }
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;

TEST(TimeWindow, ContainsAndSpan) {
  TimeWindow w = windowOf(10, 20);
  EXPECT_TRUE(w.Contains(10));
  EXPECT_TRUE(w.Contains(19));
  EXPECT_FALSE(w.Contains(20));
  EXPECT_FALSE(w.Contains(9));
  // With equal ends no instant satisfies both From <= t and t < To.
  EXPECT_FALSE(windowOf(5, 5).Contains(5));
  EXPECT_EQ(w.Span().Nanoseconds(), 10);
  EXPECT_EQ(windowOf(20, 10).Span().Nanoseconds(), -10);
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  // The true difference is twice the largest value, so it saturates; with the ends swapped it
  // saturates at the minimum.
  EXPECT_EQ(windowOf(-big, big).Span().Nanoseconds(), big);
  EXPECT_EQ(windowOf(big, -big).Span().Nanoseconds(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(w.key(), (std::pair<int64_t, int64_t>{10, 20}));
}

// A zero end leaves that side open: "since 10:00" holds everything after.
TEST(TimeWindow, ZeroEndsAreUnbounded) {
  // An open To is tested as t < the largest value, so big - 1 is the latest time that an open
  // window holds.
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  struct Case {
    TimeWindow w;
    int64_t t;
    bool want;
  } cases[] = {
      {TimeWindow{secondsAt(10 * kHour), {}}, 10 * kHour, true},
      {TimeWindow{secondsAt(10 * kHour), {}}, big - 1, true},
      {TimeWindow{secondsAt(10 * kHour), {}}, 10 * kHour - 1, false},
      {TimeWindow{{}, secondsAt(5)}, -big, true},
      {TimeWindow{{}, secondsAt(5)}, 5, false},
      {TimeWindow{}, -big, true},
      {TimeWindow{}, 0, true},
      {TimeWindow{}, big - 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.Contains(c.t), c.want) << c.t;
  Ring r(4);
  for (int64_t t : {9 * kHour, 10 * kHour, 11 * kHour}) r.Add(Point{t, 1});
  // The point at exactly 10h counts, as From is included; the one at 9h does not.
  EXPECT_EQ(r.In(TimeWindow{secondsAt(10 * kHour), {}}).size(), 2u);
  EXPECT_EQ(r.In(TimeWindow{}).size(), 3u);
}

// From goes down and To goes up to a whole step, so 10:00:30 to 10:01:10 by the minute becomes
// 10:00 to 10:02. Ends already on a step stay put, and a second Align with that step would change
// nothing.
TEST(TimeWindow, Align) {
  struct Case {
    int64_t from, to, step, wantFrom, wantTo;
  } cases[] = {
      {7, 13, 0, 7, 13},
      {7, 13, -5, 7, 13},
      {10 * kHour + 30 * kSec, 10 * kHour + kMin + 10 * kSec, kMin, 10 * kHour, 10 * kHour + 2 * kMin},
      {10 * kHour, 10 * kHour + 2 * kMin, kMin, 10 * kHour, 10 * kHour + 2 * kMin},
      {-1, 5, kMin, -kMin, kMin},
      // A bounded side that rounds to zero (no bound) keeps the smallest
      // non-zero time; zero sides stay unbounded.
      {-kMin - 1, -1, kMin, -2 * kMin, 1},
      {30 * kSec, 90 * kSec, kMin, 1, 2 * kMin},
      {0, 0, kMin, 0, 0},
      {0, 90 * kSec, kMin, 0, 2 * kMin},
      // Rounding past the ends of the time range saturates there.
      {std::numeric_limits<int64_t>::min() + 1, std::numeric_limits<int64_t>::max() - 1, kMin,
       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    TimeWindow a = windowOf(c.from, c.to).Align(base::Duration(c.step));
    EXPECT_EQ(a.key(), (std::pair<int64_t, int64_t>{c.wantFrom, c.wantTo})) << c.from << " " << c.step;
  }
}

// Rows pair a span and a count with the step expected. 41s over 4 is 10.25s, which passes the 10s
// step and takes 15s; one nanosecond over an hour takes 2h. A count of zero or less works as 1,
// and an empty or reversed window gives the smallest step, 1ns.
TEST(StepFor, Table) {
  struct Case {
    int64_t span;
    int n;
    int64_t want;
  } cases[] = {
      {kHour, 120, 30 * kSec},
      {kHour, 7, 10 * kMin},
      {30 * kDay, 10, 3 * kDay},
      {999, 1, 1000},
      {0, 10, 1},
      {-5, 10, 1},
      {kHour, 0, kHour},
      {kHour, -3, kHour},
      {kHour + 1, 1, 2 * kHour},
      {3 * kSec, 1000, 5'000'000},
      {kSec, 1, kSec},
      {kSec + 1, 1, 2 * kSec},
      {25 * kHour, 1, 2 * kDay},
      {24 * kHour, 1, kDay},
      {11 * kHour, 1, 12 * kHour},
      {40 * kSec, 4, 10 * kSec},
      {41 * kSec, 4, 15 * kSec},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StepFor(windowOf(1000, 1000 + c.span), c.n).Nanoseconds(), c.want) << c.span << "/" << c.n;
}

TEST(Series, NamesAndRefs) {
  EXPECT_EQ(String(Aggregation::None), "none");
  EXPECT_EQ(String(Aggregation::P95), "p95");
  EXPECT_EQ(String(static_cast<Aggregation>(6)), "Aggregation(6)");
  // Using the reference as a key exercises the hash and the equality together: same entity,
  // different metric has to make two entries.
  std::unordered_map<SeriesRef, int> m;
  m[{model::EntityRef("p/host/a"), "cpu"}] = 1;
  m[{model::EntityRef("p/host/a"), "mem"}] = 2;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ((m[{model::EntityRef("p/host/a"), "cpu"}]), 1);
  // The odd 5ns would be lost if the time passed through a double, which cannot hold single
  // nanoseconds at this size.
  Point p{1'700'000'000 * kSec + 5, 1.5};
  EXPECT_EQ(p.Time().time_since_epoch().count(), p.T);
}

}  // namespace
}  // namespace vantrel::data
