/*
 * Drives the number, bool and string-literal parsers through lists of accepted and rejected
 * inputs. Each table of accepted input asserts success before it dereferences the result, so a
 * failed parse reports its input and ends the test. Rejected numbers are checked by error kind, by
 * exact message text, or both, so a change in wording breaks these tests as surely as a change in
 * grammar. Quote is tested only through Unquote, by round trip.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A hex mantissa is scaled by a power of two: "0X1.8P1" is 1.5 * 2 = 3. Underscores just group
// digits, so "1_23.50_0_0e+1_2" is 123.5e12. Too small a value, "1e-400", gives 0 and no range
// error.
TEST(ParseFloat, Grammar) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"0", 0},          {"1", 1},          {"+1.5", 1.5},       {"-2.25", -2.25},   {".5", 0.5},
      {"5.", 5},         {"1e3", 1000},     {"1E-2", 0.01},      {"1e+2", 100},      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},    {"-0x.8p1", -1},   {"0x1_0p0", 16},     {"0x_1p4", 16},     {"inf", kInf},
      {"+Inf", kInf},    {"-INFINITY", -kInf}, {"infinity", kInf}, {"1e-400", 0},    {"00012.50", 12.5},
      {"0.1", 0.1},      {"1.7976931348623157e308", 1.7976931348623157e308}, {"5e-324", 5e-324},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1_000", 1000},   {"1_23.50_0_0e+1_2", 1.235e14},
  };
  for (const auto& c : cases) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    // The comparison is exact, so the parser must round to the same double as the compiler does
    // for the literal.
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // NaN differs even from itself, so it cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  // -0 == 0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
  // 16777217 is 2^24 + 1, halfway between two floats; the tie goes to the even one, 16777216.
  EXPECT_EQ(*ParseFloat("16777217", 32), 16777216.0);
}

TEST(ParseFloat, Errors) {
  // An underscore needs a digit on both sides, or the 0x prefix on its left. A hex float must have
  // a p exponent, and nan, unlike inf, takes no sign.
  const char* syntax[] = {"",      "+",     "-",      ".",    "e5",    "1e",   "1e+",   "1.2.3",
                          "0x1",   "0x1.8", "0xp1",   "0x",   "1f",    "infi", "+nan",  "nanx",  " 1",
                          "1 ",    "1__0",  "0x1__0p0", "0x_p0", "--1", "1e5e5", "0x1p", "_1",
                          "-_123.5e+12", "123_.5e+12", "123._5e+12", "123.5_e+12", "123.5e_+12",
                          "123.5e+_12", "123.5e+12_", "123.5__0e+12"};
  for (const char* in : syntax) {
    Result<double> r = ParseFloat(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_TRUE(Is(r.error(), ErrSyntax)) << in;
    EXPECT_EQ(r.error().Text(), "strconv.ParseFloat: parsing " + Quote(in) + ": invalid syntax");
  }
  for (const char* in : {"1e309", "-1e400", "0x1p1024", "1e1000000000"}) {
    Result<double> r = ParseFloat(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_TRUE(Is(r.error(), ErrRange)) << in;
    EXPECT_EQ(r.error().Text(), std::string("strconv.ParseFloat: parsing \"") + in + "\": value out of range");
  }
  // 1e39 fits a double but passes the largest float, about 3.4e38, so the error hangs on the bit
  // size.
  Result<double> f32 = ParseFloat("1e39", 32);
  ASSERT_FALSE(f32.has_value());
  EXPECT_TRUE(Is(f32.error(), ErrRange));
  const NumError* ne = As<NumError>(f32.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->func, "ParseFloat");
  EXPECT_EQ(ne->num, "1e39");
}

// Base 0 reads the base from the prefix, a bare leading 0 meaning octal: "017" is 8 + 7 = 15, and
// "08" fails. Only base 0 admits underscores here; "1_000" is a syntax error in base 10. Eight
// bits hold -128 to 127, hence the neighbours 128 and -129 among the bad cases.
TEST(ParseInt, BasesAndLimits) {
  struct Case {
    const char* in;
    int base, bits;
    int64_t want;
  } cases[] = {
      {"0", 10, 64, 0},        {"-42", 10, 64, -42},     {"+7", 10, 64, 7},       {"0x1F", 0, 64, 31},
      {"0b101", 0, 64, 5},     {"0o17", 0, 64, 15},      {"017", 0, 64, 15},      {"0", 0, 64, 0},
      {"1_000", 0, 64, 1000},  {"-0x_ff", 0, 64, -255},  {"zz", 36, 64, 1295},    {"-128", 10, 8, -128},
      {"127", 10, 8, 127},     {"9223372036854775807", 10, 0, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    int base, bits;
    const char* text;
  } bad[] = {
      {"", 10, 64, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12a", 10, 64, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"1_000", 10, 64, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"_1", 0, 64, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1__0", 0, 64, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"0x", 0, 64, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", 0, 64, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"128", 10, 8, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 10, 8, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775808", 10, 64, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"1", 1, 64, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
  };
  for (const auto& c : bad) {
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_TRUE(Is(ParseInt("x").error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseInt("99999999999999999999").error(), ErrRange));
}

// Unsigned input takes no sign at all: "+1" is a syntax error here, though ParseInt accepts "+7".
TEST(ParseUint, LimitsAndSign) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*ParseUint("255", 10, 8), 255u);
  EXPECT_EQ(*ParseUint("0xFF", 0), 255u);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("256", 10, 8).error().Text(), "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("-1").error().Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("+1").error().Text(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
}

TEST(ParseBool, Words) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Mixed case such as "tRUE" is refused; a word must be lower case, upper case or capitalised.
  for (const char* b : {"", "yes", "tRUE", "2"}) {
    Result<bool> r = ParseBool(b);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error().Text(), std::string("strconv.ParseBool: parsing \"") + b + "\": invalid syntax");
  }
}

// Double quotes take escapes, backquotes keep backslashes but drop carriage returns, and single
// quotes hold exactly one character. \x and octal escapes yield single bytes, so '\x80' is one
// byte, while a raw invalid byte in single quotes becomes U+FFFD.
TEST(Unquote, Literals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\u00e9\U0001F600"},
      {R"("\xff\377")", "\xff\xff"},
      {R"("'")", "'"},
      {"\"caf\u00e9\"", "caf\u00e9"},
      {"\"\xff\\n\"", "\uFFFD\n"},  // an invalid byte among escapes reads as U+FFFD
      {"`raw \\n \"x\"`", "raw \\n \"x\""},
      {"`a\r\nb`", "a\nb"},
      {"`\n`", "\n"},
      {"'a'", "a"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
      {"'\u00e9'", "\u00e9"},
      {R"('\n')", "\n"},
      {R"('\u263a')", "\u263a"},
      {R"('\x80')", "\x80"},
      {"'\xff'", "\uFFFD"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = Unquote(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Among these, \400 is octal for 256, more than a byte holds, \U00110000 lies past the last code
  // point, and surrogates are refused even as a pair. Each quote style may escape only its own
  // quote mark.
  const char* bad[] = {
      "",        "\"",         "\"a",       "a\"",        R"("\")",       R"("\9")",     R"("\19")",
      R"("\400")", R"("\x1!")", R"("\U00110000")", R"("\z")", "`",         "`xxx",        "``x",
      R"("\'")",  R"('\"')",    "\"\n\"",    "'\n'",       R"("\udead")",  R"("\ud83d\ude4f")",
      "'ab'",     "\"a\"b",    "x",          R"("\u12")",
  };
  for (const char* in : bad) {
    Result<std::string> r = Unquote(in);
    EXPECT_FALSE(r.has_value()) << in;
    // EXPECT_FALSE does not end the test, so this guard keeps error() from being called on a
    // success.
    if (!r) {
      EXPECT_TRUE(r.error().Same(ErrSyntax)) << in;
    }
  }
}

TEST(Quote, RoundTrip) {
  // The length argument keeps the NUL, which would otherwise end the string. The bytes \xff\xfe
  // must come back unchanged, so Quote has to escape them: raw among escapes, they would read as
  // U+FFFD.
  for (std::string s : {std::string("plain"), std::string("tab\there"), std::string("\x01\x7f\xff\xfe"),
                        std::string("\u00a0\u2028\U0001F600"), std::string("\"\\'"), std::string("\0", 1)}) {
    Result<std::string> back = Unquote(Quote(s));
    ASSERT_TRUE(back.has_value()) << Quote(s);
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
}  // namespace vantrel::base
