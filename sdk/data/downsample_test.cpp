/*
 * Checks Downsample on small series built by hand, where the times of the kept points are written
 * out, and on larger generated ones, where the extremes are worked out again from the input.
 * Results that fit the budget must view the input itself, and thinned ones must view the caller's
 * buffer.
 */
#include "sdk/data/downsample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/alloc_counter.h"

namespace vantrel::data {
namespace {

// A zero argument yields TimePoint{}, which Downsample treats as an open end. win(0, 100)
// therefore starts at the first point, which is at 0 in the series used with it.
TimeWindow win(int64_t from, int64_t to) {
  using D = model::TimePoint::duration;
  return TimeWindow{model::TimePoint(D(from)), model::TimePoint(D(to))};
}

// pts({3, 7}) gives the points (0, 3) and (10, 7).
std::vector<Point> pts(std::initializer_list<double> vs, int64_t t0 = 0, int64_t dt = 10) {
  std::vector<Point> out;
  int64_t t = t0;
  for (double v : vs) {
    out.push_back({t, v});
    t += dt;
  }
  return out;
}

// Results are compared by time: it tells the points of a series apart, and NaN values would not
// compare equal.
std::vector<int64_t> times(std::span<const Point> p) {
  std::vector<int64_t> out;
  for (const auto& x : p) out.push_back(x.T);
  return out;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DownsampleRun, Cases) {
  struct Case {
    const char* name;
    std::vector<Point> in;
    TimeWindow w;
    int max;
    std::vector<int64_t> want;
  } cases[] = {
      {"max 0", pts({1, 2, 3}), win(0, 100), 0, {}},
      {"max negative", pts({1, 2, 3}), win(0, 100), -1, {}},
      {"cut at To, keep From", pts({1, 2, 3, 4}), win(10, 30), 10, {10, 20}},
      {"max 1 first high", pts({3, 7, 7, 2}), win(0, 100), 1, {10}},
      {"max 3 one bucket", pts({5, 1, 9, 4}), win(0, 40), 3, {10, 20}},
      {"max 2 one bucket", pts({5, 1, 9, 4}), win(0, 40), 2, {10, 20}},
      {"low after high", pts({5, 9, 1, 4}), win(0, 40), 2, {10, 20}},
      {"equal values give one", pts({4, 4, 4}), win(0, 30), 2, {0}},
      {"all NaN gives none", pts({kNaN, kNaN, kNaN}), win(0, 30), 2, {}},
      {"NaN passed over", pts({kNaN, 2, kNaN, 8}), win(0, 40), 2, {10, 30}},
      {"empty bucket gives none", pts({1, 2, 3, 4, 5, 6}, 0, 1), win(0, 100), 4, {0, 5}},
      {"two buckets", pts({1, 9, 2, 8, 3, 7}, 0, 10), win(0, 60), 4, {0, 10, 30, 40}},
  };
  // Traced for "two buckets": a budget of 4 gives two stretches over 0 to 60, split at 30. The
  // first holds 1, 9, 2 and keeps times 0 and 10; the second holds 8, 3, 7 and keeps 30 and 40.
  for (auto& c : cases) {
    std::vector<Point> buf;
    auto got = Downsample(c.in, c.w, c.max, buf);
    EXPECT_EQ(times(got), c.want) << c.name;
  }
}

TEST(DownsampleRun, FitReturnsInputWithoutAllocating) {
  auto in = pts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  std::vector<Point> buf;
  base::AllocCounter allocs;
  auto got = Downsample(in, win(0, 1000), 10, buf);
  // Read before the expectations run, so that their own allocations do not count.
  size_t n = allocs.Count();
  EXPECT_EQ(got.data(), in.data());
  EXPECT_EQ(got.size(), 10u);
  if (base::AllocCounter::Supported()) {
    EXPECT_EQ(n, 0u);
  }
  auto cut = Downsample(in, win(25, 65), 10, buf);
  // The window from 25 up to but not including 65 holds the times 30 to 60, which are elements 3
  // to 6 of the input.
  EXPECT_EQ(cut.data(), in.data() + 3);
  EXPECT_EQ(cut.size(), 4u);
}

TEST(DownsampleRun, EvenThousandToHundred) {
  std::vector<Point> in;
  // One point per 1000 units of time. A budget of 100 gives 50 stretches of 20,000 units, so
  // stretch k covers elements k * 20 to k * 20 + 19, as the checks below assume.
  for (int i = 0; i < 1000; ++i) in.push_back({int64_t(i) * 1000, std::sin(i * 0.37) * 100});
  std::vector<Point> buf;
  auto got = Downsample(in, win(0, 1'000'000), 100, buf);
  EXPECT_LE(got.size(), 100u);
  EXPECT_GE(got.size(), 90u);
  EXPECT_EQ(got.data(), buf.data());
  EXPECT_GE(buf.capacity(), 100u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].T, got[i].T);
  // each 20ms bucket contributes at most two points, its extremes
  std::vector<int> perBucket(50);
  for (const auto& p : got) perBucket[p.T / 20000]++;
  for (int k = 0; k < 50; ++k) {
    EXPECT_LE(perBucket[k], 2) << k;
    double hi = -1e9, lo = 1e9;
    for (int i = k * 20; i < k * 20 + 20; ++i) hi = std::max(hi, in[i].V), lo = std::min(lo, in[i].V);
    bool sawHi = false, sawLo = false;
    for (const auto& p : got)
      if (p.T / 20000 == k) sawHi = sawHi || p.V == hi, sawLo = sawLo || p.V == lo;
    EXPECT_TRUE(sawHi && sawLo) << k;
  }
}

TEST(DownsampleRun, ZeroEndsAreUnbounded) {
  std::vector<Point> in;
  for (int i = 0; i < 100; ++i) in.push_back({1000 + i * 10, double(i % 10)});
  std::vector<Point> buf;
  // since t=1500: the last 50 points, thinned over their own span
  auto since = Downsample(in, TimeWindow{win(1500, 0).From, {}}, 10, buf);
  // The open end becomes 1990 + 1, so five stretches of 98.2 units each hold ten points with
  // values 0 to 9. The first and last of each are kept, which gives ten points from 1500 to 1990.
  ASSERT_EQ(since.size(), 10u);
  EXPECT_EQ(since.front().T, 1500);
  EXPECT_EQ(since.back().T, 1990);
  auto all = Downsample(in, TimeWindow{}, 200, buf);
  EXPECT_EQ(all.data(), in.data());
  EXPECT_EQ(all.size(), 100u);
  auto until = Downsample(in, TimeWindow{{}, win(0, 1100).To}, 100, buf);
  // The end is exclusive, so the point at 1100 is left out.
  EXPECT_EQ(times(until), (std::vector<int64_t>{1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070, 1080, 1090}));
}

TEST(DownsampleRun, OddBudget) {
  std::vector<Point> in;
  for (int i = 0; i < 100; ++i) in.push_back({i, double(i % 7)});
  std::vector<Point> buf;
  auto got = Downsample(in, win(0, 100), 7, buf);
  // 7 / 2 rounds down to three stretches of at most two points; the odd place goes unused.
  EXPECT_LE(got.size(), 6u);
}

}  // namespace
}  // namespace vantrel::data
