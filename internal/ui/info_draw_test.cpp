// The info panel's line breaking, layout cache, colours, cut and hit test,
// over the real text system.
#include <gtest/gtest.h>

#include <deque>

#include "base/utf8.h"
#include "internal/draw/list.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/ui.h"

namespace vantrel::ui {
namespace {

using testing::same;
using testing::sys;
using testing::th;

// A column n characters wide.
Fits chars(size_t n) {
  // The width is counted in code points, not bytes, so "\xc3\xa9" is one character of the column
  // although it takes two bytes. The lambda copies n and so can outlive this call.
  return [n](std::string_view s) { return base::RuneCount(s) <= n; };
}

std::vector<std::string> wrapped(std::string_view s, size_t n) {
  std::vector<std::string> out;
  for (std::string_view l : wrapWidth(s, chars(n))) out.emplace_back(l);
  return out;
}

TEST(WrapWidth, BreaksAtSpacesAfterSlashesOrCutsAWord) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  };
  // Two cases traced: "a/b cdefgh" at 5 has "a/b c" within the width, and the space at offset 3
  // wins over the slash at 1, so "a/b" is the first line and "cdefgh" is then cut after five. In
  // "abcde fgh" the five letters fill the width and the space right behind them still counts as
  // the break, so no word is cut.
  const std::vector<Case> cases = {
      {"fits whole", "one line", 20, {"one line"}},
      {"empty", "", 5, {""}},
      {"empty, narrow", "", 0, {""}},
      {"the last space that keeps the line within the width", "the quick brown fox", 12, {"the quick", "brown fox"}},
      {"a space just past the width", "abcde fgh", 5, {"abcde", "fgh"}},
      {"after a slash, which ends the line", "/home/person/.local/share/vantrel", 14,
       {"/home/person/", ".local/share/", "vantrel"}},
      {"a slash just past the width is not taken", "abcde/fgh", 5, {"abcde", "/fgh"}},
      {"a space wins over an earlier slash", "a/b cdefgh", 5, {"a/b", "cdefg", "h"}},
      {"a word longer than the width is cut", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a trailing space leaves no empty line", "abcd ", 4, {"abcd"}},
      {"a leading space is no break", " abcdef", 3, {" ab", "cde", "f"}},
      {"narrower than one character", "abc", 0, {"a", "b", "c"}},
      {"whole code points", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, {"\xc3\xa9\xc3\xa9", "\xc3\xa9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapped(c.text, c.width), c.lines) << c.name;
}

// Taking at least one character is what lets a caller that cuts a text piece by piece advance even
// at width 0. The three-byte character below must come back as 3, since 1 would split it.
TEST(FitPrefix, TakesTheFirstCharacterEvenWhenItDoesNotFit) {
  EXPECT_EQ(fitPrefix("", chars(3)), 0u);
  EXPECT_EQ(fitPrefix("abcdef", chars(3)), 3u);
  EXPECT_EQ(fitPrefix("abcdef", chars(0)), 1u);
  EXPECT_EQ(fitPrefix("\xe2\x80\xa6x", chars(0)), 3u);
  // An invalid byte is one character.
  EXPECT_EQ(fitPrefix("\xff\xfe" "a", chars(2)), 2u);
}

// One UI and one command list serve several draws, so a test can draw the same panel again and see
// what its stored layout does.
struct Drawn {
  draw::List l;
  UI ui{sys(), th()};
  // The panel is taken by reference because the drawing writes its rectangle and layout back into
  // it. The list is reset first so that texts() reports the last draw alone.
  void draw(ui::InfoPanel& p, float w = 1280, float h = 800, float scale = 1) {
    l.Reset();
    ui.SetScale(scale);
    ui.Begin(l, w, h);
    ui.InfoPanel(p);
  }
  struct shown {
    std::string s;
    float x, y;
    draw::Color c;
  };
  // Text commands carry a run rather than a string, so the text system is asked for the string
  // behind it; a run it does not know shows up as "?".
  std::vector<shown> texts() const {
    std::vector<shown> out;
    for (const auto& c : l.Commands())
      if (c.Kind == draw::KindText) out.push_back({std::string(sys().RunText(c.Run).value_or("?")), c.P0.X, c.P0.Y, c.Color});
    return out;
  }
  // A deque leaves its existing elements in place when one is pushed at the back. It is mutable
  // because find is const and still has to store each answer.
  mutable std::deque<std::vector<shown>> kept;
  const shown* find(std::string_view s) const {
    // Each answer is kept as long as the fixture, so that pointers from
    // earlier calls stay valid.
    kept.push_back(texts());
    for (const shown& t : kept.back())
      if (t.s == s) return &t;
    return nullptr;
  }
};

// The second value is long enough to wrap in the panel. The third row has no label and is the
// muted one, a flag that the layout cache test turns off.
ui::InfoPanel sample() {
  ui::InfoPanel p;
  p.Title = "Updates";
  p.Keys = "Esc";
  p.Rows = {{"This release", "built 2026-01-10", false, false},
            {"Kept", "the release the last update replaced, at /opt/vantrel/.previous; it can be brought back with "
                     "the undo of the last update, which swaps the two trees",
             false, false},
            {"", "an unlabelled row", true, false}};
  return p;
}

TEST(InfoPanel, LabelsOnTheFirstLineValuesIndentedToOneColumn) {
  Drawn d;
  ui::InfoPanel p = sample();
  d.draw(p);
  // A reference into the panel, so it holds the lines only because the draw above has filled them.
  const rowsLayout& lay = p.rows;
  ASSERT_GT(lay.n, 3u);  // the long value wraps
  int kept = 0;
  // The loop stops at n and not at lines.size(), because the storage is reused and entries past n
  // may be left from an earlier layout.
  for (size_t j = 0; j < lay.n; j++) {
    if (lay.lines[j].row != 1) continue;
    EXPECT_EQ(lay.lines[j].first, kept == 0);
    kept++;
  }
  EXPECT_GE(kept, 2);
  auto all = d.texts();
  // The long value covers several lines, so a label repeated on each of them would be counted more
  // than once here.
  int labels = 0;
  for (const auto& t : all) labels += t.s == "Kept";
  EXPECT_EQ(labels, 1);
  // Every value line starts at the same x, right of the widest label plus
  // the gaps.
  const auto* first = d.find("built 2026-01-10");
  ASSERT_NE(first, nullptr);
  const auto& sp = th().Spacing;
  // The label has to be measured in the caption style for the sum below to match the drawn column.
  const float widest = d.ui.Measure("This release", d.ui.Caption());
  // The first sp.M is the panel's own left edge, checked further down; the label's width and the
  // gaps follow. Snap is applied once to the whole sum, as rounding the parts separately could
  // give another result.
  EXPECT_EQ(first->x, d.ui.Snap(sp.M + widest + sp.M + sp.L));
  for (size_t j = 0; j < lay.n; j++) {
    const auto* t = d.find(lay.lines[j].value);
    ASSERT_NE(t, nullptr) << lay.lines[j].value;
    EXPECT_EQ(t->x, first->x);
  }
  // The lines joined at their dropped spaces give the value back.
  std::string joined;
  // A break at a space dropped that space, so it is put back; a break after "/" dropped nothing. A
  // word cut in the middle would gain a false space here and fail the comparison.
  for (size_t j = 0; j < lay.n; j++)
    if (lay.lines[j].row == 1)
      joined += (joined.empty() || joined.back() == '/' ? "" : " ") + lay.lines[j].value;
  EXPECT_EQ(joined, p.Rows[1].Value);
  EXPECT_EQ(p.panel.X, sp.M);
  EXPECT_EQ(p.panel.Y, d.ui.Snap(d.ui.Top() + sp.M));
  EXPECT_EQ(p.panel.W, d.ui.Snap(34 * th().Type.Body));
}

TEST(InfoPanel, ColoursMutedWrongAndBothInFail) {
  Drawn d;
  ui::InfoPanel p;
  // The four rows cover each combination of Muted and Wrong, and the last one pins that Wrong
  // wins.
  p.Rows = {{"", "plain", false, false}, {"", "muted", true, false}, {"", "wrong", false, true}, {"", "both", true, true}};
  d.draw(p);
  const auto& t = th();
  EXPECT_TRUE(same(d.find("plain")->c, t.Colours.Text));
  EXPECT_TRUE(same(d.find("muted")->c, t.Colours.TextMuted));
  EXPECT_TRUE(same(d.find("wrong")->c, t.Status.Fail));
  EXPECT_TRUE(same(d.find("both")->c, t.Status.Fail));
}

TEST(InfoPanel, AnEmptyValueIsOneLineAndNoLabelsLeaveNoColumn) {
  Drawn d;
  ui::InfoPanel p;
  p.Rows = {{"", "", false, false}, {"", "x", false, false}};
  d.draw(p);
  // The empty value still has its own line, so "x" is the second line and not the first.
  ASSERT_EQ(p.rows.n, 2u);
  EXPECT_EQ(p.rows.lines[0].value, "");
  const auto& sp = th().Spacing;
  // This is the column formula of the first panel test with a label width of zero, which leaves
  // only the margins and gaps.
  EXPECT_EQ(d.find("x")->x, d.ui.Snap(sp.M + sp.M + sp.L));
}

TEST(InfoPanel, TooManyLinesAreCutAtTheBottomOfTheContentArea) {
  Drawn d;
  ui::InfoPanel p;
  // Sixty rows need more height than the 500 window has, so the last ones must be missing from the
  // command list.
  for (int i = 0; i < 60; i++) p.Rows.push_back({"Module", "row " + std::to_string(i), false, false});
  const float h = 500;
  d.draw(p, 1280, h);
  const auto& sp = th().Spacing;
  EXPECT_EQ(p.panel.H, d.ui.Snap(h - d.ui.Top() - d.ui.ChromeHeight() - 2 * sp.M));
  EXPECT_NE(d.find("row 0"), nullptr);
  EXPECT_EQ(d.find("row 59"), nullptr);
  // Everything is clipped to the panel.
  bool clipped = false;
  // Only the top and the height of the clip are compared, as the cut at the bottom is what matters
  // here.
  for (const auto& c : d.l.Commands())
    if (c.Kind == draw::KindPushClip && c.Rect.Y == p.panel.Y && c.Rect.H == p.panel.H) clipped = true;
  EXPECT_TRUE(clipped);
  // A short panel is as tall as its lines.
  ui::InfoPanel small = sample();
  // This draw uses the default height of 800, where the few lines of the sample fit and the height
  // follows from the content.
  d.draw(small);
  const float natural = 32 + d.ui.Hairline() + float(small.rows.n) * d.ui.bodyLineHeight() + 3 * sp.S +
                        d.ui.stepLineHeight();
  EXPECT_EQ(small.panel.H, d.ui.Snap(natural));
}

TEST(InfoPanel, SameRowsAreNotLaidOutAgainAChangedFlagWidthOrScaleIs) {
  Drawn d;
  ui::InfoPanel p = sample();
  d.draw(p);
  EXPECT_EQ(p.rows.passes, 1);
  d.draw(p);
  EXPECT_EQ(p.rows.passes, 1);
  // Muted changes a colour and no line break, yet it counts as a change, because the stored rows
  // are compared with all their fields.
  p.Rows[2].Muted = false;
  d.draw(p);
  EXPECT_EQ(p.rows.passes, 2);
  // The rows are the same as in the draw before, so only the narrower window can cause this pass;
  // the next draw changes only the scale.
  d.draw(p, 400);
  EXPECT_EQ(p.rows.passes, 3);
  d.draw(p, 400, 800, 2);
  EXPECT_EQ(p.rows.passes, 4);
  d.draw(p, 400, 800, 2);
  EXPECT_EQ(p.rows.passes, 4);
}

TEST(InfoPanel, HitTakesTheLeftAndTopEdgesNotTheRightAndBottom) {
  Drawn d;
  ui::InfoPanel p = sample();
  d.draw(p);
  const draw::Rect r = p.panel;
  EXPECT_TRUE(p.Hit({r.X, r.Y}));
  // Half a unit inside the right and bottom edges still hits, while the edges themselves belong to
  // whatever lies beside the panel.
  EXPECT_TRUE(p.Hit({r.X + r.W - 0.5f, r.Y + r.H - 0.5f}));
  EXPECT_FALSE(p.Hit({r.X + r.W, r.Y + 1}));
  EXPECT_FALSE(p.Hit({r.X + 1, r.Y + r.H}));
  EXPECT_FALSE(p.Hit({r.X - 0.5f, r.Y + 1}));
}

TEST(InfoPanel, OnlyTheProgramsOwnValuesGetChips) {
  Drawn d;
  Hints hints;
  hints.Command = [](std::string_view w) { return w == "updates.undo"; };
  // Every key name is accepted, so a plain second row cannot be explained by a hint that was
  // refused.
  hints.Key = [](std::string_view) { return true; };
  d.ui.SetHints(&hints);
  ui::InfoPanel p;
  // The two rows differ only in Hinted, the last field, so the flag alone decides which one gets a
  // chip.
  p.Rows = {{"", "run >updates.undo", false, false, true}, {"", "run >updates.undo", false, false, false}};
  d.draw(p);
  // A chip is drawn as a text of its own, which splits the hinted row, so the full string can only
  // come from the plain row. Each comparison adds 0 or 1.
  int chips = 0, whole = 0;
  for (const auto& t : d.texts()) {
    chips += t.s == ">updates.undo";
    whole += t.s == "run >updates.undo";
  }
  EXPECT_EQ(chips, 1);
  EXPECT_EQ(whole, 1);
}

}  // namespace
}  // namespace vantrel::ui
