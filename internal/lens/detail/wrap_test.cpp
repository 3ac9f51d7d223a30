/*
 * Checks how a value's text is split into at most three lines and how a time span is worded, with
 * a fixed-width measure so results can be counted by hand. The table runs wrapValue and compares
 * its pieces as shown lines, while the smaller tests call fitting and softBreak directly, whose
 * results are byte counts.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "internal/lens/detail/fixture.h"

namespace vantrel::detail {
namespace {

// Every character is 10 wide, "…" too.
float fixed(std::string_view s) { return 10.0f * static_cast<float>(base::RuneCount(s)); }

// Cut puts the ellipsis on the last piece, so it needs at least one piece.
std::vector<std::string> lines(const Wrapped& w) {
  std::vector<std::string> out;
  for (int i = 0; i < w.N; i++) out.emplace_back(w.Pieces[i]);
  if (w.Cut) out.back() += "…";
  return out;
}

using L = std::vector<std::string>;

TEST(Wrap, Table) {
  struct tc {
    const char* name;
    std::string text;
    float width;
    L want;
  } cases[] = {
      {"empty", "", 100, {}},
      {"fits", "short", 100, {"short"}},
      {"path breaks after a slash in the second half", "/var/lib/data/pg/base/161", 100,
       {"/var/lib/", "data/pg/", "base/161"}},
      {"sentence breaks after a blank", "the quick brown fox", 120, {"the quick ", "brown fox"}},
      {"long word on a character boundary", "ééééééééééééé", 50, {"ééééé", "ééééé", "ééé"}},
      {"exactly three lines, no ellipsis", "aaaaabbbbbccccc", 50, {"aaaaa", "bbbbb", "ccccc"}},
      {"more than three: the third cut for …", "aaaaabbbbbcccccd", 50, {"aaaaa", "bbbbb", "cccc…"}},
      {"third cut softly", "aaaaabbbbbcc dddddd", 50, {"aaaaa", "bbbbb", "cc …"}},
      {"narrower than a character", "abcde", 5, {"a", "b", "c…"}},
      {"narrower, three characters only", "abc", 5, {"a", "b", "c"}},
      {"break point in the first half ignored", "a bcdefghijk", 100, {"a bcdefghi", "jk"}},
  };
  for (const auto& c : cases) {
    Wrapped w = wrapValue(c.text, fixed, c.width, 10);
    EXPECT_EQ(lines(w), c.want) << c.name;
    // Pieces are consecutive views into the text.
    const char* p = c.text.data();
    // Joined pieces must give the text back without a gap, so a blank or slash at a break stays at
    // the end of its piece.
    for (int i = 0; i < w.N; i++) {
      EXPECT_EQ(w.Pieces[i].data(), p) << c.name;
      p += w.Pieces[i].size();
    }
  }
}

TEST(Wrap, FittingAndSoftBreak) {
  EXPECT_EQ(fitting("héllo", fixed, 25), 3u) << "two characters, the é whole";
  EXPECT_EQ(fitting("\xff\xfe", fixed, 0), 1u) << "an invalid byte is one character";
  EXPECT_EQ(fitting("€uro", fixed, 0), 3u);
  // The slash ends at byte 8 of 10, in the second half; in the next case it ends at 2 of 9, so the
  // whole length comes back.
  EXPECT_EQ(softBreak("ab cdef/gh"), 8u);
  EXPECT_EQ(softBreak("a/bcdefgh"), 9u);
  EXPECT_EQ(softBreak(""), 0u);
}

TEST(Span, Footer) {
  struct tc {
    base::Duration d;
    const char* want;
  } cases[] = {
      {15 * base::Minute, "15 min"},
      {24 * base::Hour, "24 h"},
      {30 * base::Second, "30 s"},
      {59 * base::Second + 500 * base::Millisecond, "60 s"},
      {59 * base::Minute + 40 * base::Second, "60 min"},
      {89 * base::Minute, "1 h"},
      {90 * base::Minute, "2 h"},
      {base::Duration(), "0 s"},
  };
  // The unit is settled before rounding: 59.5 s is under a minute and gives 60 s, and 89 min is
  // 1.48 h and gives 1 h.
  for (const auto& c : cases) {
    std::string s = "last ";
    EXPECT_EQ(appendSpan(s, c.d), std::string("last ") + c.want);
  }
}

}  // namespace
}  // namespace vantrel::detail
