#include "internal/search/fuzzy/fuzzy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pcg.h"
#include "base/testing/alloc_counter.h"

namespace vantrel::fuzzy {
namespace {

struct Case {
  const char* query;
  const char* text;
  bool ok;
  int score;
  std::vector<int64_t> pos;  // empty: not checked (but for the empty query)
};

TEST(Fuzzy, ScoresAndPositions) {
  const Case cases[] = {
      {"", "anything", true, 0, {}},
      {"", "", true, 0, {}},
      {"a", "a", true, 40, {0}},
      {"a", "xa", true, 15, {1}},
      {"a", "x a", true, 30, {2}},
      {"web", "web-1", true, 96, {0, 1, 2}},
      {"WEB", "web-1", true, 96, {0, 1, 2}},
      {"web", "WEB-1", true, 96, {0, 1, 2}},
      {"web", "my-web-01", true, 77, {3, 4, 5}},
      {"fb", "foo-bar", true, 59, {0, 4}},
      {"fb", "fooBar", true, 59, {0, 3}},
      {"fb", "foobar", true, 52, {0, 3}},
      {"xyz", "x-y-z", true, 82, {0, 2, 4}},
      {"ng", "nginx", true, 68, {0, 1}},
      {"ng", "nginx-gateway", true, 68, {0, 1}},
      {"webx", "web-1", false, 0, {}},
      {"web-1x", "web-1", false, 0, {}},  // longer than the text
      {"a", "", false, 0, {}},
  };
  Matcher m;
  std::vector<int64_t> pos{7, 7, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.text);
    m.SetQuery(c.query);
    Scored s = m.Match(c.text, pos);
    EXPECT_EQ(s.OK, c.ok);
    EXPECT_EQ(s.Score, c.score);
    EXPECT_EQ(pos, c.pos);
    Scored fast = m.Score(c.text);
    EXPECT_EQ(fast.OK, c.ok);
    EXPECT_EQ(fast.Score, c.score);
  }
}

TEST(Fuzzy, FoldsBeyondASCII) {
  EXPECT_EQ(Fold('a'), U'A');
  EXPECT_EQ(Fold('-'), U'-');
  EXPECT_EQ(Fold(0xE9), 0xC9u);
  EXPECT_EQ(Fold(0x212A), U'K');  // Kelvin sign
  Matcher m;
  std::vector<int64_t> pos;
  m.SetQuery("é");
  Scored s = m.Match("É", pos);
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Score, 40);
  EXPECT_EQ(m.Score("xé").Score, 15);
  EXPECT_EQ(m.Score("xÉ").Score, 29);  // a hump
  // An ASCII query meets a text that is not: the general path folds the
  // Kelvin sign to K.
  m.SetQuery("k");
  EXPECT_TRUE(m.Score("\u212A").OK);
  m.SetQuery("kb");
  s = m.Match("\u212A-b", pos);
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(pos, (std::vector<int64_t>{0, 4}));  // byte offsets
  // Classes beyond ASCII: a hump after a lower-case letter, a word start after
  // a CJK letter's neighbour punctuation.
  m.SetQuery("b");
  EXPECT_EQ(m.Score("éB").Score, 16 + 14 - 1);
  EXPECT_EQ(m.Score("日·b").Score, 16 + 16 - 2);
}

TEST(Fuzzy, InvalidBytesAreOneCharacterEach) {
  Matcher m;
  std::vector<int64_t> pos;
  m.SetQuery("ab");
  Scored s = m.Match("\xff\xfe" "a\x80" "b", pos);
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(pos, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(m.Score("\xff\xfe" "a\x80" "b").Score, s.Score);
  m.SetQuery("\xff");  // matches U+FFFD, whether written validly or not
  EXPECT_TRUE(m.Score("x\xef\xbf\xbd").OK);
  EXPECT_TRUE(m.Score("x\xc3").OK);
}

TEST(Fuzzy, Lead) {
  const std::pair<const char*, int> cases[] = {
      {"server", 15}, {"x a", 30}, {"foo-bar", 28}, {"", 15}, {"a", 15}, {"a-b", 30}, {"aB", 29}, {"-b", 31}, {"abcdefghij-k", 32 - 8},
  };
  for (auto [text, lead] : cases) EXPECT_EQ(Lead(text), lead) << text;
}

TEST(Fuzzy, LongInputIsCut) {
  // Only the first 1,024 bytes of a text count, cut before a character that
  // would cross the limit.
  std::string text(1023, 'x');
  text += "é";  // bytes 1023 and 1024
  EXPECT_EQ(Prefix(text).size(), 1023u);
  EXPECT_EQ(Prefix(std::string(5000, 'a')).size(), 1024u);
  std::string stray = std::string(1020, 'x') + std::string(10, '\x80');
  EXPECT_EQ(Prefix(stray).size(), 1024u);
  Matcher m;
  m.SetQuery("é");
  EXPECT_FALSE(m.Score(text).OK);
  std::string huge = "web" + std::string(1 << 20, 'q') + "z";
  m.SetQuery("wz");
  EXPECT_FALSE(m.Score(huge).OK);
  m.SetQuery("wq");
  EXPECT_EQ(m.Score(huge).Score, 40 - 4 + 16);  // w, a gap of two, q
  // A query beyond 256 characters is matched by its first 256.
  m.SetQuery(std::string(256, 'a') + "b");
  EXPECT_TRUE(m.Score(std::string(300, 'a')).OK);
}

// The ASCII path of Score equals the general path of Match.
TEST(Fuzzy, ASCIIPathEqualsGeneralPath) {
  base::PCG rng(1, 2);
  const std::string alphabet = "abcAB-_ 01x.";
  auto word = [&](int max) {
    std::string s;
    int n = rng.IntN(max + 1);
    for (int i = 0; i < n; i++) s += alphabet[static_cast<size_t>(rng.IntN(static_cast<int>(alphabet.size())))];
    return s;
  };
  Matcher m;
  std::vector<int64_t> pos;
  int matched = 0;
  for (int i = 0; i < 100000; i++) {
    std::string q = word(4), t = word(24);
    m.SetQuery(q);
    Scored slow = m.Match(t, pos);
    Scored fast = m.Score(t);
    ASSERT_EQ(fast.OK, slow.OK) << q << " / " << t;
    ASSERT_EQ(fast.Score, slow.Score) << q << " / " << t;
    if (slow.OK && !q.empty()) {
      matched++;
      ASSERT_EQ(pos.size(), q.size());
      for (size_t j = 0; j + 1 < pos.size(); j++) ASSERT_LT(pos[j], pos[j + 1]);
    }
  }
  EXPECT_GT(matched, 10000);
}

TEST(Fuzzy, WarmScoringAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP();
  Matcher m;
  std::vector<int64_t> pos;
  const char* texts[] = {"nginx-gateway", "my-web-01", "wébserver-été", "x"};
  m.SetQuery("wé");
  for (const char* t : texts) (void)m.Match(t, pos), (void)m.Score(t);
  base::AllocCounter allocs;
  for (int i = 0; i < 10; i++)
    for (const char* t : texts) (void)m.Match(t, pos), (void)m.Score(t);
  EXPECT_EQ(allocs.Count(), 0u);
}

}  // namespace
}  // namespace vantrel::fuzzy
