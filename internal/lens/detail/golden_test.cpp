/*
 * Draws two scenes at half and at full progress and hands each dump to golden under its own file
 * name; the first scene's open dump is also searched for two texts.
 */
#include <gtest/gtest.h>

#include "internal/lens/detail/scenes.h"

namespace vantrel::detail::testing {
namespace {

TEST_F(Scenes, DemoHostDumps) {
  demoHost();
  ASSERT_NE(lens.Entity(), nullptr);
  golden(drawAt(0.5f), "host_half.dump");
  std::string d = drawAt(1);
  golden(d, "host_open.dump");
  EXPECT_NE(d.find("runs here"), std::string::npos);
  EXPECT_NE(d.find("Actions: reboot (a)"), std::string::npos);
}

TEST_F(Scenes, MergedDumps) {
  merged();
  golden(drawAt(0.5f), "merged_half.dump");
  golden(drawAt(1), "merged_open.dump");
}

}  // namespace
}  // namespace vantrel::detail::testing
