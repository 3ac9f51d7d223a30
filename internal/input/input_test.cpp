/*
 * Checks modifier resolution, key code values, cursor offsets and button mapping against fixed
 * results. Calls that take a platform are made with "linux".
 */
#include "internal/input/input.h"

#include <gtest/gtest.h>

namespace vantrel::input {
namespace {

TEST(Input, ForLinux) {
  auto m = For(ModPrimary | ModShift, "linux");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, ModCtrl | ModShift);
  // super is already a reported bit, so For passes it through.
  EXPECT_EQ(*For(ModSuper, "linux"), ModSuper);
  auto cmd = For(ModCmd | ModCtrl, "linux");
  ASSERT_FALSE(cmd.has_value());
  EXPECT_TRUE(base::Is(cmd.error(), ErrCmdKey));
  EXPECT_EQ(cmd.error().Text(),
            "\"cmd\" is a macOS key; \"primary\" is Cmd there and Ctrl elsewhere");
  EXPECT_EQ(Primary("linux"), ModCtrl);
  EXPECT_EQ(WordMod("linux"), ModCtrl);
}

TEST(Input, KeyCodes) {
  // 0x110000 lies one past the last code point, 0x10FFFF, so no character key can collide.
  EXPECT_EQ(KeyLeft, 1114112);
  EXPECT_EQ(KeyF4, 1114126);
  EXPECT_EQ(KeyEnter - KeyLeft, 5);
}

TEST(Input, CursorBytes) {
  EXPECT_EQ(CursorBytes("ab", 1), 1);
  EXPECT_EQ(CursorBytes("\xc3\xa9\xc3\xa9", 1), 2);  // two two-byte characters
  // One three-byte character, then x: the offset counts bytes, so it is 3.
  EXPECT_EQ(CursorBytes("\xe2\x82\xac" "x", 1), 3);
  EXPECT_EQ(CursorBytes("ab", 5), 2);
  EXPECT_EQ(CursorBytes("ab", -1), 2);
  EXPECT_EQ(CursorBytes("", 0), 0);
}

TEST(Input, Buttons) {
  for (int b = 1; b <= 5; b++) EXPECT_EQ(ButtonFrom(b), b);
  EXPECT_EQ(ButtonFrom(6), 0);
  EXPECT_EQ(ButtonFrom(0), 0);
  EXPECT_TRUE(IsPointer(Kind::Wheel));
  EXPECT_TRUE(IsPointer(Kind::TouchCancel));
  EXPECT_FALSE(IsPointer(Kind::KeyPress));
}

}  // namespace
}  // namespace vantrel::input
