/*
 * Checks the per-thread allocation count against code whose number of allocations is known. Each
 * count is read before the next step, so a stray allocation shows where it happened.
 */
#include "base/testing/alloc_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::base {
namespace {

// Keeps the compiler from dropping allocations whose results go unused.
void* volatile gSink;

class AllocCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running.
    if (!AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported in this build";
  }
};

TEST_F(AllocCounterTest, CountsEveryFormOfNew) {
  AllocCounter c;
  EXPECT_EQ(c.Count(), 0u);
  int* one = new int(7);
  gSink = one;
  EXPECT_EQ(c.Count(), 1u);
  int* many = new int[16];
  gSink = many;
  EXPECT_EQ(c.Count(), 2u);
  // Alignment above the default sends this through the aligned form of operator new, a separate
  // overload that must be counted too.
  struct alignas(64) Wide {
    char b[64];
  };
  Wide* wide = new Wide;
  gSink = wide;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
  EXPECT_EQ(c.Count(), 3u);
  int* quiet = new (std::nothrow) int(1);
  gSink = quiet;
  EXPECT_EQ(c.Count(), 4u);
  delete one;
  delete[] many;
  delete wide;
  delete quiet;
  EXPECT_EQ(c.Count(), 4u);  // freeing is not allocating
}

TEST_F(AllocCounterTest, LibraryContainersAndReuse) {
  std::vector<int> v;
  v.reserve(64);
  std::string s;
  s.reserve(200);
  AllocCounter c;
  for (int i = 0; i < 64; i++) v.push_back(i);  // within capacity
  s.assign(150, 'x');
  std::string small = "short";  // fits inline
  gSink = small.data();
  EXPECT_EQ(c.Count(), 0u);
  v.push_back(1);  // grows
  // make_shared puts the object and its control block in one allocation; with the vector's growth
  // past 64 that makes 2.
  auto p = std::make_shared<int>(3);
  gSink = p.get();
  EXPECT_EQ(c.Count(), 2u);
  c.Reset();
  EXPECT_EQ(c.Count(), 0u);
}

TEST_F(AllocCounterTest, OnlyThisThread) {
  AllocCounter outer;
  std::thread t([] {
    AllocCounter inner;
    for (int i = 0; i < 10; i++) {
      auto* p = new int(i);
      gSink = p;
      delete p;
    }
    EXPECT_EQ(inner.Count(), 10u);
  });
  // Taking the baseline after the thread is constructed leaves its setup out, so the inner
  // thread's ten allocations would show up as a difference.
  size_t before = outer.Count();  // std::thread itself allocates its state here
  t.join();
  EXPECT_EQ(outer.Count(), before);
}

}  // namespace
}  // namespace vantrel::base
