/*
 * Checks Sprintf and Errorf against literal expected texts, grouped by argument kind. In the
 * larger tables a row pairs a finished call with its wanted text, and ExpectRows compares them one
 * by one. The last tests turn from text to error identity: what Is and As find through the layers
 * that %w and Join build. The tests share no state.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantrel::base {
namespace {

// Has nothing but a String() member, which is how FmtArg gets its text.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("line %d: %q", 3, "a\"b\n"), "line 3: \"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%s/%v/%t", std::string("x"), 42, true), "x/42/true");
  // The sign counts toward the width: %05d of -42 is one sign, two zeros and two digits.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff");
  EXPECT_EQ(Sprintf("%x", "hi"), "6869");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // This call and the next two pin the notes for an argument that is missing, of the wrong kind or
  // left over.
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%.2f %6.3f %e", 3.14159, 2.5, 1234.5), "3.14  2.500 1.234500e+03");
  // The accented letter is two bytes but one rune, so three blanks fill a width of four.
  EXPECT_EQ(Sprintf("%-4s|%4s|", "é", "é"), "é   |   é|");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

// Pins where %v switches notation: 999999 stays plain and 1e6 takes an exponent, 0.0001 stays
// plain and 0.00001 does not. The digits are the fewest that read back as the same value, so 0.1 +
// 0.2 needs seventeen.
TEST(Sprintf, ShortestFloats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1e6, "1e+06"},       {999999, "999999"},       {0.0001, "0.0001"},  {0.00001, "1e-05"},
      {1.5, "1.5"},         {0, "0"},                 {-0.0, "-0"},        {123456789, "1.23456789e+08"},
      {0.1 + 0.2, "0.30000000000000004"},             {100, "100"},        {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},  {5e-324, "5e-324"},     {2.5e-3, "0.0025"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
  EXPECT_EQ(Sprintf("%v", 16777216.0f), "1.6777216e+07");
}

struct Row {
  std::string got;
  const char* want;
};

void ExpectRows(const std::vector<Row>& rows) {
  // The calls ran before the table was built, so the row number is what points to the failing one;
  // EXPECT lets the remaining rows be checked too.
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

// Negative numbers in other bases show a sign and the magnitude, not two's complement: -255 is
// -ff. Character verbs turn -1 and 0x110000 into U+FFFD.
TEST(Sprintf, Integers) {
  ExpectRows({
      {Sprintf("%d|%v", -42, uint64_t{18446744073709551615u}), "-42|18446744073709551615"},
      {Sprintf("%x|%X|%#x|%#X", -255, -255, -255, 255), "-ff|-FF|-0xff|0XFF"},
      {Sprintf("%o|%#o|%O|%b|%#b", 8, 8, 8, 5, 5), "10|010|0o10|101|0b101"},
      {Sprintf("%#o|%#x", 0, 0), "0|0x0"},
      {Sprintf("%+d|% d|%+d", 5, 5, -5), "+5| 5|-5"},
      {Sprintf("%6.3d|%-6.3d|%.3d", 7, -7, 1234), "   007|-007  |1234"},
      {Sprintf("%010d|%010d|%+06d|% 06d", 12345, -12345, 42, 42), "0000012345|-000012345|+00042| 00042"},
      {Sprintf("%08.3d|%-08d|", 5, 5), "     005|5       |"},
      {Sprintf("[%.0d]|[%5.0d]|[%.0d]", 0, 0, 3), "[]|[     ]|[3]"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%x", std::numeric_limits<int64_t>::min()), "-8000000000000000"},
      {Sprintf("%c|%c|%c", 'A' + 0, 0x263A, -1), "A|\u263a|\ufffd"},
      {Sprintf("%q|%q|%q|%q", U'x', U'\'', U'"', U'\n'), R"('x'|'\''|'"'|'\n')"},
      {Sprintf("%q|%+q|%q", U'\u263a', U'\u263a', 0x110000), "'\u263a'|'\\u263a'|'\ufffd'"},
      {Sprintf("%5c|%-3c|", U'\u00e9', U'x'), "    \u00e9|x  |"},
      {Sprintf("%s|%t", 3, 4), "%!s(int=3)|%!t(int=4)"},
  });
}

// Invalid UTF-8 is quoted byte by byte as hex escapes, whereas a real U+FFFD is printed as it
// stands, so the two can be told apart. %#q falls back to double quotes when the text holds a
// backquote or a newline.
TEST(Sprintf, Strings) {
  ExpectRows({
      {Sprintf("%q", "\a\b\f\n\r\t\v\\\""), R"("\a\b\f\n\r\t\v\\\"")"},
      {Sprintf("%q", std::string("\x00\x01\x1f\x7f", 4)), R"("\x00\x01\x1f\x7f")"},
      {Sprintf("%q", "\xff\xfe ok \xc3"), R"("\xff\xfe ok \xc3")"},
      {Sprintf("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},  // an encoded surrogate is three bad bytes
      {Sprintf("%q", "caf\u00e9 \u65e5\u672c \U0001F600 '"), "\"caf\u00e9 \u65e5\u672c \U0001F600 '\""},
      {Sprintf("%q", "\u00a0\u00ad\u2028\ufeff\U000E0001\U000F0000"),
       R"("\u00a0\u00ad\u2028\ufeff\U000e0001\U000f0000")"},
      {Sprintf("%q", "\ufffd"), "\"\ufffd\""},
      {Sprintf("%+q", "caf\u00e9 \U0001F600"), R"("caf\u00e9 \U0001f600")"},
      {Sprintf("%#q|%#q|%#q", "a\"b", "a`b", "tab\there"), "`a\"b`|\"a`b\"|`tab\there`"},
      {Sprintf("%#q", "line\n"), R"("line\n")"},
      {Sprintf("%7q|%-7q|", "a", "\u00e9"), "    \"a\"|\"\u00e9\"    |"},
      {Sprintf("%.1q|%.2s|%.0s|", "\u65e5\u672c", "\u65e5\u672c\u8a9e", "x"), "\"\u65e5\"|\u65e5\u672c||"},
      {Sprintf("%-5s|%5s|%05s", "\u65e5\u672c", "\u00e9", "ab"), "\u65e5\u672c   |    \u00e9|   ab"},
      {Sprintf("%x|%X|% x|%#x|%# x|%.1x", "hi", "hi", "hi", "hi", "hi", "hi"), "6869|6869|68 69|0x6869|0x68 0x69|68"},
      {Sprintf("%6x|%-6x|", "hi", "hi"), "  6869|6869  |"},
      {Sprintf("%c|%s", 'z', 'z'), "z|z"},
      {Sprintf("%s|%v|%q", Error(), Error(), New("a\tb")), "%!s(<nil>)|<nil>|\"a\\tb\""},
      {Sprintf("%v|%s|%d", true, false, true), "true|%!s(bool=false)|%!d(bool=true)"},
  });
}

TEST(Sprintf, Floats) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  ExpectRows({
      {Sprintf("%v|%v|%v", 1e20, 123456.0, 1234567.0), "1e+20|123456|1.234567e+06"},
      {Sprintf("%v|%v|%v", 0.000012345, 0.00012345, -2.5e-300), "1.2345e-05|0.00012345|-2.5e-300"},
      {Sprintf("%v|%v|%v", 1.0f / 3, 0.3f, 3.4028235e38f), "0.33333334|0.3|3.4028235e+38"},
      {Sprintf("%v|%v", 1e-7f, 1.0 / 3), "1e-07|0.3333333333333333"},
      {Sprintf("%g|%G|%g|%G", 1e6, 1e-7, 100000.0, 1.5), "1e+06|1E-07|100000|1.5"},
      {Sprintf("%e|%E|%.3e|%.0e", 1.0, 1234.5678, 123456.0, 5.5), "1.000000e+00|1.234568E+03|1.235e+05|6e+00"},
      {Sprintf("%.3g|%.3g|%.10g|%.1g", 1234.5, 1.0, 0.1, 0.15), "1.23e+03|1|0.1|0.1"},
      {Sprintf("%f|%.0f|%.0f|%.1f|%F", 1e6, 2.5, 3.5, 0.05, 1.5), "1000000.000000|2|4|0.1|1.500000"},
      {Sprintf("%.30f", 0.1), "0.100000000000000005551115123126"},
      {Sprintf("%.2f", 1e300).size() == 304 ? std::string("long") : Sprintf("%.2f", 1e300), "long"},
      {Sprintf("%+v|% v|%+.1f|% .1f", 1.5, 1.5, -1.0, 2.0), "+1.5| 1.5|-1.0| 2.0"},
      {Sprintf("%08.3f|%8.3f|%-8.3f|%+08.2f", -3.14159, 3.14159, 3.14159, 2.5), "-003.142|   3.142|3.142   |+0002.50"},
      {Sprintf("%v|%v|%v|%v", inf, -inf, std::nan(""), -0.0), "+Inf|-Inf|NaN|-0"},
      {Sprintf("%5v|%05v|%-6v|%06v", -inf, inf, inf, std::nan("")), " -Inf| +Inf|+Inf  |   NaN"},
      {Sprintf("%+v|% v|% v|%+v", std::nan(""), std::nan(""), inf, inf), "+NaN| NaN| Inf|+Inf"},
      {Sprintf("%.2f|%e|%g", -0.0, 0.0, 0.0), "-0.00|0.000000e+00|0"},
      {Sprintf("%x|%X|%x|%x|%.1x|%.1x", 2.5, -1.0, 0.0, 5e-324, 1.9, 1.96875),
       "0x1.4p+01|-0X1P+00|0x0p+00|0x1p-1074|0x1.ep+00|0x1.0p+01"},
      {Sprintf("%x|%.0x", 1.0f / 3, 1.5), "0x1.555556p-02|0x1p+01"},
      {Sprintf("%d|%s", 1.5, 2.5), "%!d(float64=1.5)|%!s(float64=2.5)"},
  });
}

// A * argument that is refused is still used up, so with "x" and 42 the note is followed by 42. A
// precision of -1 counts as not given.
TEST(Sprintf, StarWidthAndPrecision) {
  ExpectRows({
      {Sprintf("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
      {Sprintf("%.*f|%*.*f", 2, 3.14159, 8, 3, 3.14159), "3.14|   3.142"},
      {Sprintf("%.*s|%.*d", 1, "abc", -1, 7), "a|7"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", "x", 42), "%!(BADPREC)42"},
      {Sprintf("%*d", 10000000, 1), "%!(BADWIDTH)1"},
  });
}

TEST(Errorf, WrapsAndJoins) {
  Error base = New("boom");
  Error other = New("other");
  Error e = Errorf("start %s: %w", "x", base);
  EXPECT_EQ(e.Text(), "start x: boom");
  EXPECT_TRUE(Is(e, base));
  EXPECT_FALSE(Is(e, other));
  // Is compares identity, not text: a second error reading boom is not base.
  EXPECT_FALSE(Is(New("boom"), base));
  Error two = Errorf("%w and %w", base, other);
  EXPECT_TRUE(Is(two, base));
  EXPECT_TRUE(Is(two, other));
  // Empty errors are skipped and add no blank line; a join of nothing but empty errors is itself
  // empty.
  Error j = Join({Error(), e, Error(), other});
  EXPECT_EQ(j.Text(), "start x: boom\nother");
  EXPECT_TRUE(Is(j, base));
  EXPECT_FALSE(Join({Error(), Error()}));
}

struct Payload {
  std::string kind;
};

TEST(Errorf, TypedPayload) {
  Error t = NewTyped(Payload{"foo/bar"}, "foreign kind");
  // As has to reach the payload through the layer that %w adds.
  Error wrapped = Errorf("submit: %w", t);
  const Payload* p = As<Payload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, "foo/bar");
  EXPECT_EQ(As<Payload>(New("x")), nullptr);
}

}  // namespace
}  // namespace vantrel::base
