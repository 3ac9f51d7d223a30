/*
 * Pins the generator's exact output and checks its draws statistically. Fixed seeds are compared
 * with known words and with a mixed run of draws, so a change in the algorithm, or in how many
 * words a draw takes, shows up. Further tests cover reseeding, moments and tails over 100000
 * draws, range limits, permutations and the abort on a bad bound.
 */
#include "base/pcg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vantrel::base {
namespace {

// Reference values below come from an independent big-integer model of the
// same generator and draws.
TEST(PCG, FirstWords) {
  PCG g(1, 2);
  EXPECT_EQ(g.Uint64(), 0xc4f5a58656eef510ULL);
  EXPECT_EQ(g.Uint64(), 0x9dcec3ad077dec6cULL);
  EXPECT_EQ(g.Uint64(), 0xc8d04605312f8088ULL);
}

// One generator serves the whole run, so the expected values depend on their order: a draw that
// took one word more or less would shift what follows.
TEST(PCG, DrawSequence) {
  PCG g(1, 1 ^ 0x9e3779b97f4a7c15ULL);
  EXPECT_EQ(g.Uint64(), 0x8707a01d6329783fULL);
  EXPECT_EQ(g.Uint64(), 0x07df1bd4a477b564ULL);
  EXPECT_EQ(g.Uint64(), 0xaef8fc52ab960cb2ULL);
  const int ints[] = {1, 9, 1, 6, 6};
  for (int want : ints) EXPECT_EQ(g.IntN(10), want);
  EXPECT_EQ(g.Int64N(86400LL * 1000000000LL), 78215420884163LL);
  EXPECT_DOUBLE_EQ(g.Float64(), 0.5261201238153019);
  EXPECT_DOUBLE_EQ(g.Float64(), 0.15995217318609467);
  EXPECT_DOUBLE_EQ(g.Float64(), 0.5385335187264844);
  const double normals[] = {-0.17748058929528554, -0.9201069650538942, -0.02587174654694789,
                            -1.1062132147802115};
  for (double want : normals) EXPECT_DOUBLE_EQ(g.NormFloat64(), want);
  const double exps[] = {0.30598060349444717, 0.7176199721384076, 0.7888329010889972,
                         0.8755301043339606};
  for (double want : exps) EXPECT_DOUBLE_EQ(g.ExpFloat64(), want);
  EXPECT_EQ(g.Perm(10), (std::vector<int>{8, 6, 3, 1, 0, 5, 2, 4, 7, 9}));
}

TEST(PCG, SameSeedSameSequence) {
  PCG a(7, 9), b(7, 9), c(7, 10);
  bool differs = false;
  for (int i = 0; i < 100; i++) {
    const uint64_t x = a.Uint64();
    EXPECT_EQ(x, b.Uint64());
    differs = differs || x != c.Uint64();
  }
  EXPECT_TRUE(differs);
  // Both generators are 100 words into their sequence here; reseeding must leave no trace of that.
  b.Seed(7, 9);
  a.Seed(7, 9);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.NormFloat64(), b.NormFloat64());
}

struct Moments {
  double mean = 0, variance = 0, lo = 1e300, hi = -1e300;
};

template <typename F>
Moments measure(int n, F&& draw) {
  Moments m;
  double sum = 0, sq = 0;
  for (int i = 0; i < n; i++) {
    const double x = draw();
    sum += x;
    sq += x * x;
    m.lo = std::min(m.lo, x);
    m.hi = std::max(m.hi, x);
  }
  m.mean = sum / n;
  // Mean of the squares less the squared mean: draws 1 and 3 give 10 / 2 - 4 = 1.
  m.variance = sq / n - m.mean * m.mean;
  return m;
}

TEST(PCG, DistributionShape) {
  constexpr int kN = 100000;
  PCG g(42, 1024);
  // Bounds are about five standard errors wide.
  Moments u = measure(kN, [&] { return g.Float64(); });
  EXPECT_NEAR(u.mean, 0.5, 0.005);
  EXPECT_NEAR(u.variance, 1.0 / 12, 0.002);
  EXPECT_GE(u.lo, 0.0);
  EXPECT_LT(u.hi, 1.0);

  Moments n = measure(kN, [&] { return g.NormFloat64(); });
  EXPECT_NEAR(n.mean, 0.0, 0.016);
  EXPECT_NEAR(n.variance, 1.0, 0.025);
  EXPECT_LT(n.lo, -3.5);  // the tail strip is reached
  EXPECT_GT(n.hi, 3.5);

  Moments e = measure(kN, [&] { return g.ExpFloat64(); });
  EXPECT_NEAR(e.mean, 1.0, 0.016);
  // The exponential's heavy tail makes its sample variance noisier, with a standard error of
  // sqrt(8 / 100000), about 0.009, hence a wider bound than the normal's.
  EXPECT_NEAR(e.variance, 1.0, 0.06);
  EXPECT_GT(e.lo, 0.0);
  EXPECT_GT(e.hi, 7.7);

  std::vector<int> counts(7, 0);
  // Each of the 7 values is due 10000 times with a deviation of about 93, so 500 is a little over
  // five deviations.
  for (int i = 0; i < 70000; i++) counts[static_cast<size_t>(g.IntN(7))]++;
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
}

TEST(PCG, BoundsAndPermutations) {
  PCG g(3, 4);
  for (uint64_t n : {1ULL, 2ULL, 3ULL, 1000ULL, (1ULL << 63) + 1, ~0ULL}) {
    for (int i = 0; i < 200; i++) ASSERT_LT(g.Uint64N(n), n);
  }
  EXPECT_TRUE(g.Perm(0).empty());
  EXPECT_EQ(g.Perm(1), std::vector<int>{0});
  std::vector<int> p = g.Perm(50);
  // Sorted, the result must be exactly 0 to 49, which rules out both repeated and lost elements.
  std::sort(p.begin(), p.end());
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(p, want);
}

TEST(PCGDeath, BadBound) {
  PCG g(1, 1);
  EXPECT_DEATH(g.IntN(0), "invalid argument to IntN");
}

}  // namespace
}  // namespace vantrel::base
