#include "base/sort.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pcg.h"

namespace vantrel::base {
namespace {

// Around the run length and its multiples, with many equal keys: the same
// order as std::stable_sort.
TEST(SortUnless, SortsAsStableSortDoes) {
  PCG rng(4, 2);
  for (size_t n : {0u, 1u, 2u, 8191u, 8192u, 8193u, 16384u, 40000u}) {
    std::vector<std::pair<int, std::string>> v(n);
    for (size_t i = 0; i < n; i++) v[i] = {static_cast<int>(rng.Uint64N(500)), std::to_string(i) + std::string(20, 'x')};
    auto want = v;
    auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(want.begin(), want.end(), byKey);
    ASSERT_TRUE(SortUnless(Background(), v, byKey)) << n;
    EXPECT_EQ(v, want) << n;
  }
}

TEST(SortUnless, AnEndedContextLeavesTheItemsAsTheyWere) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  PCG rng(9, 9);
  for (size_t n : {100u, 50000u}) {
    std::vector<uint64_t> v(n);
    for (auto& x : v) x = rng.Uint64();
    const auto was = v;
    EXPECT_FALSE(SortUnless(ctx, v, std::less<uint64_t>())) << n;
    EXPECT_EQ(v, was) << n;
  }
}

}  // namespace
}  // namespace vantrel::base
