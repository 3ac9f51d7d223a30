#include "internal/kernel/memory.h"

#include <gtest/gtest.h>

namespace vantrel::kernel {
namespace {

TEST(Memory, TheSoftLimitTrimsAtMostOnceASecondAndOnlyAboveIt) {
  using namespace std::chrono_literals;
  int64_t was = MemoryLimit();
  auto t = std::chrono::steady_clock::now() + 1h;  // later than any look so far
  ApplyMemoryLimit(int64_t{1} << 50);
  EXPECT_FALSE(TrimAboveLimit(t));  // far below
  ApplyMemoryLimit(1);
  EXPECT_FALSE(TrimAboveLimit(t + 500ms));  // within the second
  bool trims = ReadHeap().FromSystem > 1;   // zero under a sanitizer's allocator
  EXPECT_EQ(TrimAboveLimit(t + 1s), trims);
  EXPECT_FALSE(TrimAboveLimit(t + 1500ms));
  EXPECT_EQ(TrimAboveLimit(t + 2s), trims);
  EXPECT_EQ(MemoryLimit(), 1);
  ApplyMemoryLimit(was);
}

}  // namespace
}  // namespace vantrel::kernel
