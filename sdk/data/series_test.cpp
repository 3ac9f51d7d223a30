#include "sdk/data/series.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_map>

namespace vantrel::data {
namespace {

model::TimePoint at(int64_t ns) { return model::TimePoint(model::TimePoint::duration(ns)); }
TimeWindow win(int64_t from, int64_t to) { return TimeWindow{at(from), at(to)}; }
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;

TEST(TimeWindow, ContainsAndSpan) {
  TimeWindow w = win(10, 20);
  EXPECT_TRUE(w.Contains(10));
  EXPECT_TRUE(w.Contains(19));
  EXPECT_FALSE(w.Contains(20));
  EXPECT_FALSE(w.Contains(9));
  EXPECT_FALSE(win(5, 5).Contains(5));
  EXPECT_EQ(w.Span().Nanoseconds(), 10);
  EXPECT_EQ(win(20, 10).Span().Nanoseconds(), -10);
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(win(-big, big).Span().Nanoseconds(), big);
  EXPECT_EQ(win(big, -big).Span().Nanoseconds(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(w.key(), (std::pair<int64_t, int64_t>{10, 20}));
}

TEST(TimeWindow, Align) {
  struct Case {
    int64_t from, to, step, wantFrom, wantTo;
  } cases[] = {
      {7, 13, 0, 7, 13},
      {7, 13, -5, 7, 13},
      {10 * kHour + 30 * kSec, 10 * kHour + kMin + 10 * kSec, kMin, 10 * kHour, 10 * kHour + 2 * kMin},
      {10 * kHour, 10 * kHour + 2 * kMin, kMin, 10 * kHour, 10 * kHour + 2 * kMin},
      {-1, 5, kMin, -kMin, kMin},
      {-kMin - 1, -1, kMin, -2 * kMin, 0},
  };
  for (const auto& c : cases) {
    TimeWindow a = win(c.from, c.to).Align(base::Duration(c.step));
    EXPECT_EQ(a.key(), (std::pair<int64_t, int64_t>{c.wantFrom, c.wantTo})) << c.from << " " << c.step;
  }
}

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
    EXPECT_EQ(StepFor(win(1000, 1000 + c.span), c.n).Nanoseconds(), c.want) << c.span << "/" << c.n;
}

TEST(Series, NamesAndRefs) {
  EXPECT_EQ(String(Aggregation::None), "none");
  EXPECT_EQ(String(Aggregation::P95), "p95");
  EXPECT_EQ(String(static_cast<Aggregation>(6)), "Aggregation(6)");
  std::unordered_map<SeriesRef, int> m;
  m[{model::EntityRef("p/host/a"), "cpu"}] = 1;
  m[{model::EntityRef("p/host/a"), "mem"}] = 2;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ((m[{model::EntityRef("p/host/a"), "cpu"}]), 1);
  Point p{1'700'000'000 * kSec + 5, 1.5};
  EXPECT_EQ(p.Time().time_since_epoch().count(), p.T);
}

}  // namespace
}  // namespace vantrel::data
