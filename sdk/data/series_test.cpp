#include "sdk/data/series.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::data {
namespace {

TimeWindow window(int64_t from, int64_t to) {
  return TimeWindow{model::TimePoint(model::TimePoint::duration(from)), model::TimePoint(model::TimePoint::duration(to))};
}

std::vector<Point> values(std::initializer_list<double> vs) {
  std::vector<Point> out;
  int64_t t = 0;
  for (double v : vs) out.push_back(Point{t++, v});
  return out;
}

TEST(Ring, AcceptsOnlyIncreasingTimes) {
  Ring r(3);
  for (int64_t t : {1, 2, 2, 1, 3, 4}) r.Add(Point{t, double(t)});
  EXPECT_EQ(r.Len(), 3);
  EXPECT_EQ(r.In(window(0, 100)), (std::vector<Point>{{2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(r.In(window(3, 5)), (std::vector<Point>{{3, 3}, {4, 4}}));
  EXPECT_EQ(NewRing(0).Cap(), 1);
  EXPECT_EQ(String(Aggregation(6)), "Aggregation(6)");
  EXPECT_EQ(String(Aggregation::P95), "p95");
}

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

TEST(Downsample, EvenPointsStayInBudgetAndOrder) {
  std::vector<Point> in;
  for (int i = 0; i < 1000; i++) in.push_back(Point{i, double((i * 37) % 101)});
  auto out = Downsample(in, window(0, 1000), 100);
  EXPECT_LE(out.size(), 100u);
  EXPECT_GE(out.size(), 90u);
  for (size_t i = 1; i < out.size(); i++) EXPECT_LT(out[i - 1].T, out[i].T);
}

}  // namespace
}  // namespace vantrel::data
