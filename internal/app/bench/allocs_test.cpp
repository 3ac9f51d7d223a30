/*
 * Checks allocation counting by running real allocations under base::AllocTag scopes, and checks
 * the text helpers with fixed input. The tests that allocate skip where the hook is not supported;
 * two of them read the result of allocsThrough, index 0 for change and 1 for render, and a third
 * uses the hook's own counter. The remaining tests need no hook, since they fill allocSites by
 * hand or pass made-up frames and names.
 */
#include "internal/app/bench/allocs.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/alloc_hook.h"
#include "base/testing/alloc_counter.h"

namespace vantrel::app {
namespace {

// Kept out of line so that it has a stack frame of its own, whose name the first test looks for in
// the site text.
[[gnu::noinline]] void allocateThree(std::vector<std::unique_ptr<int>>& keep) {
  for (int i = 0; i < 3; i++) keep.push_back(std::make_unique<int>(i));
}

[[gnu::noinline]] void renderWork(std::vector<std::unique_ptr<int>>& keep) {
  base::AllocTag tag(base::AllocPath::Render);
  // One allocation, with room for the four ints pushed later, so no push grows the vector and
  // render counts exactly 1 + 3.
  keep.reserve(16);
  allocateThree(keep);
  {
    base::AllocTag inner(base::AllocPath::Change);
    keep.push_back(std::make_unique<int>(7));
  }
}

TEST(AllocsThrough, CountsTaggedAllocationsBySite) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation hook here";
  std::vector<std::unique_ptr<int>> keep;
  pathSites sites = allocsThrough([&] {
    keep.push_back(std::make_unique<int>(1));  // no tag: not counted
    renderWork(keep);
  });
  // The vector's room and three ints under render; the innermost tag takes
  // the fourth int.
  EXPECT_EQ(sites[1].total(), 4u) << testing::PrintToString(sites[1].top(10));
  EXPECT_EQ(sites[0].total(), 1u) << testing::PrintToString(sites[0].top(10));
  bool named = false;
  // The three ints come from one source line and so share one site with count 3. The prefix ends
  // at the colon, which leaves the line number open.
  for (const auto& [site, n] : sites[1].counts)
    if (site.starts_with("vantrel::app::(anonymous namespace)::allocateThree allocs_test.cpp:") && n == 3) named = true;
  EXPECT_TRUE(named) << testing::PrintToString(sites[1].top(10));
  EXPECT_FALSE(base::AllocRecording());
}

TEST(AllocsThrough, OtherThreadsUnderATagCountToo) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation hook here";
  std::vector<std::unique_ptr<int>> keep;
  std::thread t;
  pathSites sites = allocsThrough([&] {
    t = std::thread([&] {
      base::AllocTag tag(base::AllocPath::Change);
      keep.push_back(std::make_unique<int>(1));
    });
    // Joined inside the work, so the thread allocates while recording is still on.
    t.join();
  });
  // Growing the empty vector allocates under the tag as well as the int, so the count is only
  // bounded from below.
  EXPECT_GE(sites[0].total(), 1u);
  EXPECT_EQ(sites[1].total(), 0u);
}

TEST(AllocsThrough, OutsideRecordingNothingIsKeptButAllocationsCount) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation hook here";
  std::vector<std::unique_ptr<int>> keep;
  // Reserved before the counter starts, which leaves the int as the one allocation counted.
  keep.reserve(4);
  base::AllocCounter allocs;
  {
    base::AllocTag tag(base::AllocPath::Render);
    keep.push_back(std::make_unique<int>(1));
  }
  EXPECT_EQ(allocs.Count(), 1u);
  base::AllocRecordStart();
  EXPECT_TRUE(base::AllocRecordStop().empty());
}

TEST(AllocSites, TopOrdersByCountThenSiteText) {
  allocSites s;
  s.counts = {{"b f.cpp:2", 5}, {"a f.cpp:1", 5}, {"c f.cpp:3", 9}, {"d f.cpp:4", 1}};
  EXPECT_EQ(s.top(3), (std::vector<std::string>{"c f.cpp:3 (9)", "a f.cpp:1 (5)", "b f.cpp:2 (5)"}));
  EXPECT_EQ(s.top(10).size(), 4u);
  EXPECT_EQ(s.total(), 20u);
}

TEST(AllocSites, SiteIsTheFirstFrameOutsideTheHookAndTheLibrary) {
  struct tc {
    std::vector<allocFrame> frames;
    std::string site;
  };
  // The first case passes over hook and library frames to reach draw, the second passes over an
  // unresolved frame, and the last two have no frame left to name.
  const tc cases[] = {
      {{{"(anonymous namespace)::allocate", "/src/base/alloc_hook.cpp", 140},
        {"operator new", "/src/base/alloc_hook.cpp", 170},
        {"std::__new_allocator<int>::allocate", "/usr/include/c++/12/bits/new_allocator.h", 137},
        {"std::vector<int, std::allocator<int> >::_M_realloc_insert<int>", "/usr/include/c++/12/bits/vector.tcc", 440},
        {"vantrel::app::loop::draw", "/src/cmd/vantrel/loop.cpp", 201}},
       "vantrel::app::loop::draw loop.cpp:201"},
      {{{"", "", 0}, {"vantrel::app::app::handle", "app.cpp", 12}}, "vantrel::app::app::handle app.cpp:12"},
      {{{"operator new", "/src/base/alloc_hook.cpp", 1}}, "unknown site"},
      {{}, "unknown site"},
  };
  for (const tc& c : cases) EXPECT_EQ(siteOf(c.frames), c.site);
}

TEST(AllocSites, FunctionNamesLoseTheirParametersButOperatorCallStaysWhole) {
  // Neither the first nor the last "(" marks the cut: the lambda case has earlier pairs that must
  // stay, and ns::g has a pair nested inside its parameter list.
  const std::pair<const char*, const char*> cases[] = {
      {"ns::f(int, char) const", "ns::f"},
      {"ns::g(std::function<void (int)>)", "ns::g"},
      {"operator()", "operator()"},
      {"ns::f()::{lambda(int)#1}::operator()(int) const", "ns::f()::{lambda(int)#1}::operator()"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withoutParameters(in), want) << in;
}

}  // namespace
}  // namespace vantrel::app
