#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(UTF8, ToValidReplacesRunsOfBadBytes) {
  struct tc {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff\xfe b", "a\xef\xbf\xbd b"},
      {"\xc3", "\xef\xbf\xbd"},  // cut short
      {"x\xed\xa0\x80y", "x\xef\xbf\xbdy"},  // a surrogate
  };
  for (const tc& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.in;
}

TEST(UTF8, DecodeCountsAnInvalidByteAsOneCharacter) {
  struct Case {
    std::string in;
    char32_t r;
    size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // an encoded U+FFFD is a valid character
      {"\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xc3", kRuneError, 1},              // truncated
      {"\xc3(", kRuneError, 1},             // bad continuation
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xe0\x80\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xf0\x9f\x98", kRuneError, 1},
      {"", kRuneError, 0},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.r, c.r) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(DecodeRune("x\xc3\xa9", 1).r, 0xE9u);

  EXPECT_EQ(RuneCount("a\xff" "b\xc3"), 4u);
  EXPECT_EQ(RuneCount("\xe6\x97"), 2u);
  EXPECT_EQ(RuneCount("\xe6\x97\xa5\xe6\x9c\xac\x80"), 3u);
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
}

TEST(UTF8, AppendRune) {
  std::string out;
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}})
    AppendRune(out, r);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(UTF8, Classes) {
  struct Case {
    char32_t r;
    bool space, print, letter, digit, upper;
  } cases[] = {
      {' ', true, true, false, false, false},
      {'\t', true, false, false, false, false},
      {'\n', true, false, false, false, false},
      {'\v', true, false, false, false, false},
      {0x85, true, false, false, false, false},    // next line
      {0xA0, true, false, false, false, false},    // no-break space
      {0x2028, true, false, false, false, false},  // line separator
      {0x3000, true, false, false, false, false},  // ideographic space
      {0x200B, false, false, false, false, false}, // zero width space (Cf)
      {0x180E, false, false, false, false, false}, // Mongolian vowel separator, no longer a space
      {0x7F, false, false, false, false, false},
      {'A', false, true, true, false, true},
      {'z', false, true, true, false, false},
      {0xC9, false, true, true, false, true},      // É
      {0x01C5, false, true, true, false, false},   // Dž, title case
      {0x0394, false, true, true, false, true},    // Δ
      {0x65E5, false, true, true, false, false},   // 日
      {'7', false, true, false, true, false},
      {0x0663, false, true, false, true, false},   // Arabic-Indic three
      {0xFF15, false, true, false, true, false},   // fullwidth five
      {0x00B2, false, true, false, false, false},  // superscript two: a number, not a digit
      {0x2167, false, true, false, false, false},  // Roman numeral eight (Nl)
      {'-', false, true, false, false, false},
      {0x20AC, false, true, false, false, false},  // €
      {0x0301, false, true, false, false, false},  // combining acute
      {0x1F600, false, true, false, false, false},
      {0xE000, false, false, false, false, false}, // private use
      {0xFFFD, false, true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsUpper(c.r), c.upper) << std::hex << static_cast<uint32_t>(c.r);
  }
  EXPECT_TRUE(IsGraphic(0x3000));
  EXPECT_FALSE(IsGraphic(0x200B));
}

TEST(UTF8, TrimSpaceTakesUnicodeSpacesOffBothEnds) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  512 MiB \r\n", "512 MiB"},
      {"\u3000\u00A0x\u2003", "x"},      // ideographic, no-break and em spaces
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width is no space
      {"\xE3\x80", "\xE3\x80"},           // a cut character stays
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(UTF8, LowerAndFoldingOrbits) {
  EXPECT_TRUE(IsLower('a'));
  EXPECT_FALSE(IsLower('A'));
  EXPECT_TRUE(IsLower(0x00E9));
  EXPECT_FALSE(IsLower(0x01C5));  // title case
  EXPECT_FALSE(IsLower(0x65E5));
  struct Case {
    char32_t in, least;
  } cases[] = {
      {'a', 'A'},         {'K', 'K'},         {0x212A, 'K'},      {0x017F, 'S'},  // Kelvin, long s
      {0x00E9, 0x00C9},   {0x00C9, 0x00C9},   {0x03C2, 0x03A3},   {0x03C3, 0x03A3},  // final sigma
      {0x1FBE, 0x0345},   {0x0399, 0x0345},   {0x00DF, 0x00DF},   {0x1E9E, 0x00DF},
      {0x0130, 0x0130},   {0x65E5, 0x65E5},   {0x10428, 0x10400}, {0xFFFD, 0xFFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldMin(c.in), c.least) << std::hex << static_cast<uint32_t>(c.in);
}

TEST(UTF8, SimpleCaseMapping) {
  struct Case {
    char32_t in, lower, upper;
  } cases[] = {
      {'A', 'a', 'A'},        {'a', 'a', 'A'},        {'1', '1', '1'},
      {0xC0, 0xE0, 0xC0},     {0x0394, 0x03B4, 0x0394}, {0x03A3, 0x03C3, 0x03A3},
      {0x0130, 'i', 0x0130},  {0x00DF, 0x00DF, 0x00DF},  // ß has no single upper-case rune
      {0x01C5, 0x01C6, 0x01C4}, {0x0410, 0x0430, 0x0410}, {0x10400, 0x10428, 0x10400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << std::hex << static_cast<uint32_t>(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << std::hex << static_cast<uint32_t>(c.in);
  }
  EXPECT_EQ(ToLowerString("HeLLo W\xc3\x96RLD"), "hello w\xc3\xb6rld");
  EXPECT_EQ(ToLowerString("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x83");  // simple mapping: no final sigma
  EXPECT_EQ(ToLowerString("A\xff" "B\xc3"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(ToLowerString(""), "");
}

}  // namespace
}  // namespace vantrel::base
