#include "base/sort.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pcg.h"

namespace vantrel::base {
namespace {

// Around the run length and its multiples, with many equal keys, for items
// sorted in place (small and plain) and by position (strings): the order of
// std::stable_sort.
TEST(SortUnless, SortsAsStableSortDoes) {
  PCG rng(4, 2);
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (size_t n : {0u, 1u, 2u, 8191u, 8192u, 8193u, 16384u, 40000u}) {
    std::vector<std::pair<int, int>> plain(n);
    std::vector<std::pair<int, std::string>> strings(n);
    for (size_t i = 0; i < n; i++) {
      const int key = static_cast<int>(rng.Uint64N(500));
      plain[i] = {key, static_cast<int>(i)};
      strings[i] = {key, std::to_string(i) + std::string(20, 'x')};
    }
    auto wantPlain = plain;
    auto wantStrings = strings;
    std::stable_sort(wantPlain.begin(), wantPlain.end(), byKey);
    std::stable_sort(wantStrings.begin(), wantStrings.end(), byKey);
    ASSERT_TRUE(SortUnless(Background(), plain, byKey)) << n;
    ASSERT_TRUE(SortUnless(Background(), strings, byKey)) << n;
    EXPECT_EQ(plain, wantPlain) << n;
    EXPECT_EQ(strings, wantStrings) << n;
  }
}

// A stop leaves items sorted by position as they were, and never loses one
// of those sorted in place.
TEST(SortUnless, AnEndedContextLosesNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  PCG rng(9, 9);
  for (size_t n : {100u, 50000u}) {
    std::vector<uint64_t> plain(n);
    std::vector<std::string> strings(n);
    for (size_t i = 0; i < n; i++) plain[i] = rng.Uint64(), strings[i] = std::to_string(plain[i]);
    const auto wasStrings = strings;
    auto wasPlain = plain;
    EXPECT_FALSE(SortUnless(ctx, plain, std::less<uint64_t>())) << n;
    EXPECT_FALSE(SortUnless(ctx, strings, std::less<std::string>())) << n;
    EXPECT_EQ(strings, wasStrings) << n;
    std::sort(plain.begin(), plain.end());
    std::sort(wasPlain.begin(), wasPlain.end());
    EXPECT_EQ(plain, wasPlain) << n;
  }
}

}  // namespace
}  // namespace vantrel::base
