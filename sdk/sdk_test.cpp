#include "sdk/sdk.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Sdk, ReExports) {
  auto p = sdk::IntParam("n", "Count", 1, 5);
  EXPECT_EQ(p.Type, module::ParamInt);
  auto d = sdk::DurationParam("for", "For", base::Minute, base::Hour);
  EXPECT_EQ(d.Max, base::Hour.Nanoseconds());
  EXPECT_TRUE(base::Is(module::NotOffered("search"), sdk::ErrNotOffered));
  auto ref = sdk::NewEntityRef("web", "host", "a/b");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->str(), "web/host/a%2Fb");
  EXPECT_EQ(sdk::List({sdk::String("a"), sdk::Number(1)}).String(), "[a, 1]");
  EXPECT_EQ(sdk::NewEventLog(2).Cap(), 2u);
}

}  // namespace
}  // namespace vantrel
