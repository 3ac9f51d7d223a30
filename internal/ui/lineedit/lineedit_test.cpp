#include "internal/ui/lineedit/lineedit.h"

#include <gtest/gtest.h>

namespace vantrel::lineedit {
namespace {

input::Event key(input::Key k, input::Mod mods = 0) {
  input::Event ev;
  ev.Kind = input::Kind::KeyPress;
  ev.Key = k;
  ev.Mods = mods;
  return ev;
}
input::Event text(std::string s) {
  input::Event ev;
  ev.Kind = input::Kind::TextInput;
  ev.Text = std::move(s);
  return ev;
}

struct fixedClip : Clipboard {
  std::string s;
  std::string ClipboardText() override { return s; }
};

TEST(Clean, ControlsBreaksAndInvalidBytes) {
  struct tc {
    std::string in, want;
  };
  for (const tc& c : std::vector<tc>{
           {"a\r\nb\tc\x01", "a b c"},
           {"a\n\rb", "a  b"},
           {"x\x7f\xc2\x85y", "xy"},                       // DEL and U+0085 vanish
           {"a\xff\xfe" "b", "a\xef\xbf\xbd" "b"},          // one U+FFFD per run
           {"caf\xc3\xa9 \xe2\x80\x8b", "caf\xc3\xa9 \xe2\x80\x8b"},  // U+200B is kept
       })
    EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(Editor, PasteCleansAndFillsTheSelection) {
  Editor e;
  fixedClip clip;
  clip.s = "a\r\nb\tc\x01";
  EXPECT_TRUE(e.Handle(key('v', input::ModCtrl), &clip));
  EXPECT_EQ(e.Text(), "a b c");
  EXPECT_EQ(e.Cursor(), 5);
  e.Home(true);  // caret 0, anchor 5: all selected
  clip.s = "xy";
  e.Handle(key('v', input::ModCtrl), &clip);
  EXPECT_EQ(e.Text(), "xy");
  // Without a clipboard the shortcut is still used.
  EXPECT_TRUE(e.Handle(key('v', input::ModCtrl), nullptr));
  EXPECT_EQ(e.Text(), "xy");
}

TEST(Editor, ClustersAreOneStep) {
  Editor e;
  e.Set("e\xcc\x81");  // e + U+0301
  e.Handle(key(input::KeyBackspace), nullptr);
  EXPECT_EQ(e.Text(), "");
  // man, ZWJ, woman, ZWJ, girl: 18 bytes, one cluster.
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  e.Set("a" + family);
  EXPECT_EQ(e.Bounds(), (std::vector<int64_t>{0, 1, 19}));
  e.Left(false);
  EXPECT_EQ(e.Cursor(), 1);
  e.Right(false);
  EXPECT_EQ(e.Cursor(), 19);
  e.DeleteBack();
  EXPECT_EQ(e.Text(), "a");
  // At either end a move changes nothing.
  e.Right(false);
  EXPECT_EQ(e.Cursor(), 1);
  e.Home(false);
  e.Left(false);
  EXPECT_EQ(e.Cursor(), 0);
}

TEST(Editor, SelectionCollapsesOrExtends) {
  Editor e;
  e.Set("abcdef");
  e.Left(false);
  e.Left(true);
  e.Left(true);  // caret 3, anchor 5
  EXPECT_EQ(e.Selection(), (std::pair<int64_t, int64_t>{3, 5}));
  EXPECT_EQ(e.Selected(), "de");
  e.Left(true);
  EXPECT_EQ(e.Selection(), (std::pair<int64_t, int64_t>{2, 5}));
  e.Handle(key(input::KeyLeft), nullptr);
  EXPECT_EQ(e.Selection(), (std::pair<int64_t, int64_t>{2, 2}));
  // From a selection made towards the right, Left still goes to its start.
  e.Right(true);
  e.Right(true);
  e.Left(false);
  EXPECT_EQ(e.Cursor(), 2);
  e.Right(true);
  e.Right(false);
  EXPECT_EQ(e.Cursor(), 3);
  // Typing replaces the selection.
  e.SelectAll();
  e.Handle(text("z"), nullptr);
  EXPECT_EQ(e.Text(), "z");
}

TEST(Editor, Words) {
  struct tc {
    const char* text;
    int64_t caret;
    input::Key k;
    input::Mod mods;
    const char* want;
    int64_t wantCaret;
  };
  const input::Mod ctrl = input::ModCtrl;
  for (const tc& c : std::vector<tc>{
           {"foo bar", 6, input::KeyBackspace, ctrl, "foo r", 4},     // inside a word: to its start
           {"foo bar   ", 10, input::KeyBackspace, ctrl, "foo ", 4},  // after spaces: spaces and the word
           {"foo, bar", 3, input::KeyDelete, ctrl, "foo", 3},         // punctuation is no word
           {"foo bar", 0, input::KeyRight, ctrl, "foo bar", 3},
           {"foo bar", 3, input::KeyRight, ctrl, "foo bar", 7},       // from a word's end to the next's
           {"foo bar", 7, input::KeyLeft, ctrl, "foo bar", 4},
           {"  foo", 2, input::KeyLeft, ctrl, "  foo", 0},
           {"foo bar", 7, input::KeyLeft, input::ModAlt, "foo bar", 6},  // alt is a character move here
       }) {
    Editor e;
    e.Set(c.text);
    while (e.Cursor() > c.caret) e.Left(false);
    EXPECT_TRUE(e.Handle(key(c.k, c.mods), nullptr));
    EXPECT_EQ(e.Text(), c.want) << c.text;
    EXPECT_EQ(e.Cursor(), c.wantCaret) << c.text;
  }
}

TEST(Editor, PlatformModifiers) {
  Editor e;
  e.Set("foo bar");
  EXPECT_FALSE(e.Handle(key('a', input::ModCtrl | input::ModShift), nullptr));
  EXPECT_EQ(e.Selection(), (std::pair<int64_t, int64_t>{7, 7}));
  EXPECT_TRUE(e.Handle(key('a', input::ModCtrl), nullptr));
  EXPECT_EQ(e.Selection(), (std::pair<int64_t, int64_t>{0, 7}));

  Editor m;
  m.SetPlatform("darwin");
  m.Set("foo bar");
  m.Handle(key(input::KeyLeft, input::ModAlt), nullptr);
  EXPECT_EQ(m.Cursor(), 4);
  EXPECT_FALSE(m.Handle(key('a', input::ModCtrl), nullptr));
  EXPECT_TRUE(m.Handle(key('a', input::ModSuper), nullptr));
  EXPECT_EQ(m.Selection(), (std::pair<int64_t, int64_t>{0, 7}));
}

TEST(Editor, KeysUsedOrLeft) {
  struct tc {
    input::Key k;
    input::Mod mods;
    bool used;
  };
  for (const tc& c : std::vector<tc>{{'x', 0, true},
                                     {'x', input::ModShift, true},
                                     {'x', input::ModAlt, false},
                                     {'x', input::ModCtrl, false},
                                     {input::KeyUp, 0, false},
                                     {input::KeyEnter, 0, false},
                                     {input::KeyTab, 0, false},
                                     {input::KeyEsc, 0, false},
                                     {input::KeyF3, 0, false}}) {
    Editor e;
    e.Set("ab");
    EXPECT_EQ(e.Handle(key(c.k, c.mods), nullptr), c.used) << c.k;
    EXPECT_EQ(e.Text(), "ab");  // a key press never types
  }
  Editor e;
  e.Handle(text("x"), nullptr);
  EXPECT_EQ(e.Text(), "x");
  input::Event other;
  other.Kind = input::Kind::PointerDown;
  EXPECT_FALSE(e.Handle(other, nullptr));
}

TEST(Editor, Composition) {
  Editor e;
  struct tc {
    std::string s;
    int64_t c, want;
  };
  for (const tc& c : std::vector<tc>{{"ab", 9, 2},
                                     {"a\xe3\x81\x8b" "b", 2, 1},  // inside a 3-byte character
                                     {"a\xe3\x81\x8b" "b", 3, 1},
                                     {"a\xe3\x81\x8b" "b", 4, 4},
                                     {"ab", -1, 0}}) {
    e.Compose(c.s, c.c);
    EXPECT_EQ(e.Composing().second, c.want) << c.s << " " << c.c;
  }
  e.Compose("a\xff", 5);
  EXPECT_EQ(e.Composing().first, "a\xef\xbf\xbd");
  // An editing event composes at the caret without touching the text; the
  // committed text ends the composition.
  input::Event ev;
  ev.Kind = input::Kind::TextEditing;
  ev.Text = "ni";
  ev.Cursor = 2;
  EXPECT_TRUE(e.Handle(ev, nullptr));
  EXPECT_EQ(e.Composing(), (std::pair<std::string_view, int64_t>{"ni", 2}));
  EXPECT_EQ(e.Text(), "");
  e.Handle(text("\xe4\xbd\xa0"), nullptr);
  EXPECT_EQ(e.Composing().first, "");
  EXPECT_EQ(e.Text(), "\xe4\xbd\xa0");
}

TEST(Editor, TextIsBounded) {
  Editor e;
  // A pasted megabyte keeps what fits.
  e.Insert(std::string(1 << 20, 'x'));
  EXPECT_EQ(e.Text().size(), size_t(kMaxBytes));
  EXPECT_EQ(e.Cursor(), kMaxBytes);
  e.Insert("y");
  EXPECT_EQ(e.Text().size(), size_t(kMaxBytes));
  // The cut falls on a cluster boundary: no half accent or character.
  e.Set(std::string(kMaxBytes - 2, 'x'));
  e.Insert("e\xcc\x81" "e\xcc\x81");
  EXPECT_EQ(e.Text().size(), size_t(kMaxBytes - 2));
  e.Set(std::string(kMaxBytes - 4, 'x'));
  e.Insert("e\xcc\x81" "e\xcc\x81");
  EXPECT_EQ(e.Text().substr(kMaxBytes - 4), "e\xcc\x81");
  // Replacing a selection frees its room.
  e.SelectAll();
  e.Insert(std::string(kMaxBytes + 10, 'z'));
  EXPECT_EQ(e.Text(), std::string(kMaxBytes, 'z'));
}

}  // namespace
}  // namespace vantrel::lineedit
