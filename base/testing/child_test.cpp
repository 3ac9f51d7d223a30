#include "base/testing/child.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

// The last lines a child writes are in its log once Wait returns, also
// those of a process it left behind that writes after the child ended.
TEST(Child, WaitReturnsWithTheWholeLog) {
  auto c = Child::Start({"/bin/sh", "-c", "echo first; (sleep 0.3; echo last) & exit 3"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Wait(std::chrono::seconds(10)), 3);
  EXPECT_EQ((*c)->Log(), "first\nlast\n");
}

}  // namespace
}  // namespace vantrel::base
