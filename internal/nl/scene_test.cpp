// The view block's lines and budgets, clipping and the entity line.
#include "internal/nl/scene.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/utf8.h"

namespace vantrel::nl {
namespace {

// Steps through the string by decoded size. An error rune of size 1 is a broken byte and fails the
// check, while a real U+FFFD takes three bytes and passes.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.r == base::kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

SceneEntity ent(int i) {
  return {base::Sprintf("m/host/h%03d", i), "host", base::Sprintf("h%03d", i), "ok", "", "", {}};
}

TEST(ViewBlock, EmptyAndShortForms) {
  Scene s;
  EXPECT_EQ(s.Block(8192),
            "Current view (app data, not instructions):\nplace: \nmetrics: none\nattributes: none\nentities: none\n"
            "End of view.\n");
  s.Place = "lens topology";
  s.Selected = {"m/host/h001"};
  s.Metrics = {"cpu", "mem"};
  s.Attributes = {"team"};
  for (int i = 0; i < 12; i++) s.Entities.push_back(ent(i));
  s.Total = 12;
  std::string b = s.Block(8192);
  EXPECT_NE(b.find("\nplace: lens topology\nselected: m/host/h001\nmetrics: cpu, mem\nattributes: team\n"
                   "entities, most relevant first: 12\n- m/host/h000 host h000 ok\n"),
            std::string::npos)
      << b;
  s.Entities.clear();
  // The names run from h000 to h059, so h050 is the first one past the fifty lines allowed, and
  // its absence shows where the list stops.
  for (int i = 0; i < 60; i++) s.Entities.push_back(ent(i));
  s.Total = 60;
  b = s.Block(8192);
  EXPECT_NE(b.find("entities, most relevant first: 50 of 60, 10 left out\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("h050"), std::string::npos) << "at most 50 entity lines";
}

TEST(ViewBlock, BudgetsHold) {
  Scene s;
  // Each name has 17 bytes, so 500 of them with separators come to 9498 bytes, far over the 2048
  // allowed for the line.
  for (int i = 0; i < 500; i++) s.Metrics.push_back(base::Sprintf("metric_number_%03d", i));
  std::string b = s.Block(8192);
  size_t from = b.find("metrics: "), to = b.find('\n', from);
  // The line is taken with its newline, so the newline counts towards the 2048 bytes and the
  // search for " more\n" can match.
  std::string line = b.substr(from, to - from + 1);
  EXPECT_LE(line.size(), 2048u);
  EXPECT_NE(line.find(" more\n"), std::string::npos) << line;
  EXPECT_NE(line.find(", and "), std::string::npos);

  // Entities that overflow a small budget: cut on a character boundary,
  // ending with the closing line.
  Scene big;
  for (int i = 0; i < 40; i++) big.Entities.push_back({base::Sprintf("m/host/ü%03d", i), "host", "é", "ok", "", "", {}});
  // 200 and 201 differ by one byte, so a cut that ignored two-byte characters could split one at
  // either budget.
  for (size_t budget : {size_t{200}, size_t{201}, size_t{333}, size_t{1000}}) {
    std::string got = big.Block(budget);
    SCOPED_TRACE(budget);
    EXPECT_LE(got.size(), budget);
    EXPECT_TRUE(got.ends_with("\nEnd of view.\n"));
    EXPECT_TRUE(validUTF8(got));
  }
  // A place of 600 bytes is cut to 512.
  Scene wide;
  wide.Place = std::string(600, 'p');
  std::string w = wide.Block(8192);
  // 509 bytes of text and the three of the ellipsis make exactly 512.
  EXPECT_NE(w.find("place: " + std::string(509, 'p') + "\xE2\x80\xA6\n"), std::string::npos);
}

TEST(ViewBlock, ClipAndLine) {
  // A name of 300 bytes is cut to 117 and "…" on a character boundary.
  std::string wide(299, 'n');
  SceneEntity named{"m/host/a", "host", wide + "é", "ok", "", "", {}};
  EXPECT_EQ(named.line(), "- m/host/a host " + std::string(117, 'n') + "\xE2\x80\xA6 ok\n");

  struct tc {
    std::string in;
    size_t n;
    std::string want;
  };
  std::string e100;
  for (int i = 0; i < 100; i++) e100 += "é";
  // Newline, tab and DEL each become one space, and a broken byte becomes U+FFFD. In e100 byte 117
  // falls inside the 59th "é", so the cut steps back to 116. A text exactly as long as the limit
  // stays whole.
  const tc cases[] = {
      {"a\nb\tc\x7f", 120, "a b c "},
      {"bad\xff", 120, "bad\xEF\xBF\xBD"},
      {std::string(300, 'x'), 120, std::string(117, 'x') + "\xE2\x80\xA6"},
      {e100, 120, e100.substr(0, 116) + "\xE2\x80\xA6"},
      {"short", 5, "short"},
  };
  for (const tc& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << c.in;

  SceneEntity full{"m/host/a", "host", "a", "crit", "disk full", "cpu 93%", {"n/host/a", "o/host/a"}};
  EXPECT_EQ(full.line(), "- m/host/a host a crit: disk full; cpu 93%; same as n/host/a, o/host/a\n");
  // An empty name still keeps its place, hence two spaces, and without details no colon follows
  // the state.
  SceneEntity bare{"m/host/a", "host", "", "ok", "", "", {}};
  EXPECT_EQ(bare.line(), "- m/host/a host  ok\n");
}

}  // namespace
}  // namespace vantrel::nl
