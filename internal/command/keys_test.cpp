/*
 * Checks how key text is read and shown. ParseSeq turns each text into a Seq of one or two
 * strokes, and the tables compare that Seq, the error text, or the name it gets back for linux.
 * The last test covers JoinKeys, which packs several key names into one hint.
 */
#include "internal/command/keys.h"

#include <gtest/gtest.h>

namespace vantrel::command {
namespace {

using namespace input;

// Builds the expected strokes directly, so the parse table does not depend on the parser for its
// own answers.
Stroke stroke(Key k, Mod m = 0) { return {k, m}; }

// Names and modifiers ignore case, but a capital letter or shifted symbol adds Shift: "A" equals
// "shift+a", and "+" is '=' with Shift, so "ctrl++" is Ctrl and Shift on '='. The bytes c3 a9 are
// UTF-8 for U+00E9, hence 0xE9.
TEST(Keys, Parse) {
  struct Case {
    const char* text;
    Seq want;
  } cases[] = {
      {"ctrl+k", Seq(stroke('k', ModCtrl))},
      {"CTRL+k", Seq(stroke('k', ModCtrl))},
      {"Ctrl+k", Seq(stroke('k', ModCtrl))},
      {"ctrl+K", Seq(stroke('k', ModCtrl | ModShift))},
      {"A", Seq(stroke('a', ModShift))},
      {"shift+a", Seq(stroke('a', ModShift))},
      {"Esc", Seq(stroke(KeyEsc))},
      {"ESC", Seq(stroke(KeyEsc))},
      {"esc", Seq(stroke(KeyEsc))},
      {"?", Seq(stroke('/', ModShift))},
      {"shift+/", Seq(stroke('/', ModShift))},
      {"+", Seq(stroke('=', ModShift))},
      {"ctrl++", Seq(stroke('=', ModCtrl | ModShift))},
      {"ctrl+ctrl+x", Seq(stroke('x', ModCtrl))},
      {"primary+t left", Seq(stroke('t', ModPrimary), stroke(KeyLeft))},
      {"  g\th ", Seq(stroke('g'), stroke('h'))},
      {"space", Seq(stroke(' '))},
      {"F4", Seq(stroke(KeyF4))},
      {"cmd+w", Seq(stroke('w', ModCmd))},
      {"super+alt+\xc3\xa9", Seq(stroke(0xE9, ModSuper | ModAlt))},
  };
  for (const auto& c : cases) {
    auto s = ParseSeq(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Text();
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

// The error quotes the whole text first, then the part that failed: "ctrl+a+" fails at "a+". A
// well-formed U+FFFD is quoted as it is, while the lone byte ff is no valid UTF-8 and appears
// escaped.
TEST(Keys, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"escape", "key \"escape\": unknown key \"escape\""},
      {"return", "key \"return\": unknown key \"return\""},
      {"a b c", "key \"a b c\": want one key or a chord of 2"},
      {"", "key \"\": want one key or a chord of 2"},
      {"  ", "key \"  \": want one key or a chord of 2"},
      {"ctrl+", "key \"ctrl+\": unknown key \"ctrl+\""},
      {"ctrl+a+", "key \"ctrl+a+\": unknown key \"a+\""},
      {"meta+a", "key \"meta+a\": unknown modifier \"meta\""},
      {"control+a", "key \"control+a\": unknown modifier \"control\""},
      {"shift+?", "key \"shift+?\": \"?\" already implies shift"},
      {"g shift+A", "key \"g shift+A\": \"A\" already implies shift"},
      {"ab", "key \"ab\": unknown key \"ab\""},
      {"\xef\xbf\xbd", "key \"\xef\xbf\xbd\": unknown key \"\xef\xbf\xbd\""},
      {"\xff", "key \"\\xff\": unknown key \"\\xff\""},
  };
  for (const auto& c : cases) {
    auto s = ParseSeq(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.want) << c.text;
  }
}

// Shift disappears into the symbol where there is one ("ctrl+shift+1" gives "Ctrl+!"), but beside
// Ctrl a letter is always capital, so Shift must be spelled out: "Ctrl+A" against "Ctrl+Shift+A".
// Modifiers come out in a fixed order, whatever order they were typed in.
TEST(Keys, Display) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"primary+q", "Ctrl+Q"},
      {"primary+t shift+left", "Ctrl+T Shift+Left"},
      {"?", "?"},
      {"shift+/", "?"},
      {"H", "H"},
      {"shift+f1", "Shift+F1"},
      {"shift+backspace", "Shift+Backspace"},
      {"{", "{"},
      {"shift+1", "!"},
      {"shift+a", "A"},
      {"ctrl+shift+1", "Ctrl+!"},
      {"ctrl+shift+a", "Ctrl+Shift+A"},
      {"ctrl+a", "Ctrl+A"},
      {"a", "a"},
      {"space", "Space"},
      {"alt+space", "Alt+Space"},
      {"super+ctrl+alt+x", "Ctrl+Alt+Super+X"},
      {"ctrl+t left", "Ctrl+T Left"},
  };
  for (const auto& c : cases) {
    auto s = ParseSeq(c.text);
    ASSERT_TRUE(s.has_value()) << c.text;
    EXPECT_EQ(s->Name("linux"), c.want) << c.text;
  }
  // String() shows the strokes as written; Name converts for the platform.
  auto p = ParseSeq("primary+k");
  EXPECT_EQ(p->String(), "Primary+K");
  auto cmd = ParseSeq("cmd+w");
  EXPECT_EQ(cmd->Name("linux"), "Cmd+W");
  // Cmd has no linux stroke, so For is empty although Name still gives a text.
  EXPECT_FALSE(cmd->For("linux").has_value());
  EXPECT_EQ(*p->For("linux"), Seq(stroke('k', ModCtrl)));
}

// Single letters and digits run together, brackets get a space, and one longer name such as "Left"
// switches the list to slashes.
TEST(Keys, JoinKeys) {
  EXPECT_EQ(JoinKeys({"h", "j", "k", "l"}), "hjkl");
  EXPECT_EQ(JoinKeys({"[", "]"}), "[ ]");
  EXPECT_EQ(JoinKeys({"1", "a"}), "1a");
  EXPECT_EQ(JoinKeys({"Ctrl+K", "Ctrl+J"}), "Ctrl+K/Ctrl+J");
  EXPECT_EQ(JoinKeys({"a", "Left"}), "a/Left");
  EXPECT_EQ(JoinKeys({}), "");
}

}  // namespace
}  // namespace vantrel::command
