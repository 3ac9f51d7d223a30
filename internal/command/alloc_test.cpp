/*
 * Checks that command lookups and bound key presses, including two-stroke sequences, make no heap
 * allocation once registry and keymap are built. The test skips itself where allocations cannot be
 * counted.
 */
#include <gtest/gtest.h>

#include "base/testing/alloc_counter.h"
#include "internal/command/keymap.h"

namespace vantrel::command {
namespace {

using namespace std::chrono_literals;

TEST(Alloc, LookupAndBoundKeyPress) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported here";
  Registry reg;
  int runs = 0;
  auto count = [&runs](const Args&) { runs++; };
  for (const char* id : {"app.quit", "view.pan-left", "time.back", "help.show"}) {
    ASSERT_FALSE(reg.Add({id, id, {}, count}));
  }
  ASSERT_FALSE(reg.Add({"lens.set", "Switch lens",
                        {{"name", "lens", true, OneOf("grid", "topology")}}, count}));
  int observed = 0;
  reg.Observe([&observed](std::string_view) { observed++; });
  std::vector<DefaultBinding> defaults = {
      {"primary+q", "app.quit", ""},        {"h", "view.pan-left", ""},
      {"primary+t left", "time.back", ""},  {"g h", "help.show", ""},
      {"primary+l", "lens.set name=grid", ""},
  };
  auto km = NewKeymap(reg, "linux", defaults, {});
  ASSERT_TRUE(km.has_value()) << km.error().Text();
  Keymap::Time t{};
  const Stroke ctrlT{'t', input::ModCtrl}, left{input::KeyLeft, 0}, ctrlL{'l', input::ModCtrl};

  // Declared after all the setup, so the allocations made by registering commands and building the
  // keymap stay out of the count.
  base::AllocCounter allocs;
  for (int i = 0; i < 100; i++) {
    t += 10ms;
    EXPECT_NE(reg.Lookup("lens.set"), nullptr);
    EXPECT_EQ(reg.Lookup("nothing"), nullptr);
    EXPECT_TRUE(km->Press({'h', 0}, t));
    EXPECT_TRUE(km->Press(ctrlL, t));
    EXPECT_TRUE(km->Press(ctrlT, t));
    EXPECT_TRUE(km->Press(left, t + 1ms));
    EXPECT_TRUE(km->Press({'g', 0}, t + 2ms));
    EXPECT_TRUE(km->Press({'h', 0}, t + 3ms));
  }
  EXPECT_EQ(allocs.Count(), 0u);
  // Six presses a round run four commands: h, ctrl+l, ctrl+t then left, and g then h. The opening
  // strokes ctrl+t and g are accepted but run nothing, so 100 rounds give 400.
  EXPECT_EQ(runs, 400);
  EXPECT_EQ(observed, 400);
}

}  // namespace
}  // namespace vantrel::command
