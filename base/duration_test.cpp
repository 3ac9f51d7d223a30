/*
 * Pins down Duration's text form, its parser and its arithmetic with fixed values. Three tests
 * walk tables of cases, one sends values through String and ParseDuration and back, and the last
 * works through conversions, rounding and operators on a handful of durations. The limits kMax and
 * kMin recur in several tests, because overflow and the lopsided range of int64_t are where the
 * code has special branches.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Rows cover each range AppendTo treats apart: zero, below a microsecond, below a millisecond,
// below a second, and from there up through minutes and hours. Inner zeros stay ("1h0m1s") while
// trailing zeros of the fraction go ("1.5s").
TEST(Duration, String) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(), "0s"},
      {Nanosecond, "1ns"},
      {Microsecond, "1\u00b5s"},
      {Millisecond, "1ms"},
      {Second, "1s"},
      {2 * Millisecond, "2ms"},
      {Duration(1100), "1.1\u00b5s"},
      {Duration(2200000), "2.2ms"},
      {500 * Millisecond, "500ms"},
      {1500 * Millisecond, "1.5s"},
      {Duration(3300000000), "3.3s"},
      {4 * Minute + 5 * Second, "4m5s"},
      {4 * Minute + 5001 * Millisecond, "4m5.001s"},
      {Hour + 30 * Minute, "1h30m0s"},
      {5 * Hour + 6 * Minute + 7001 * Millisecond, "5h6m7.001s"},
      {8 * Minute + Duration(1), "8m0.000000001s"},
      {-Duration(1), "-1ns"},
      {-(Hour + Second), "-1h0m1s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
}

// The long rows sit on the parser's limits. 9007199254740993 is 2^53 + 1, which a double cannot
// hold, so integer parts must stay in integers. 0.100000000000000000000h has more digits than f
// can take: the first 19 are kept, the rest skipped, and the result is still 6 minutes. The two
// rows with kMin reach 2^63, which passes with a minus sign only.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration()},
      {"-0", Duration()},
      {"+0", Duration()},
      {"0s", Duration()},
      {"5s", 5 * Second},
      {"30s", 30 * Second},
      {"1478s", 1478 * Second},
      {"-5s", -5 * Second},
      {"+5s", 5 * Second},
      {"5.0s", 5 * Second},
      {"5.6s", 5 * Second + 600 * Millisecond},
      {"5.s", 5 * Second},
      {".5s", 500 * Millisecond},
      {".5h", 30 * Minute},
      {"1.004s", Second + 4 * Millisecond},
      {"100.00100s", 100 * Second + Millisecond},
      {"10ns", 10 * Nanosecond},
      {"11us", 11 * Microsecond},
      {"12\u00b5s", 12 * Microsecond},
      {"12\u03bcs", 12 * Microsecond},
      {"13ms", 13 * Millisecond},
      {"14s", 14 * Second},
      {"15m", 15 * Minute},
      {"16h", 16 * Hour},
      {"3h30m", 3 * Hour + 30 * Minute},
      {"10.5s4m", 4 * Minute + 10 * Second + 500 * Millisecond},
      {"-2m3.4s", -(2 * Minute + 3 * Second + 400 * Millisecond)},
      {"1h2m3s4ms5us6ns", Hour + 2 * Minute + 3 * Second + 4 * Millisecond + 5 * Microsecond + 6 * Nanosecond},
      {"39h9m14.425s", 39 * Hour + 9 * Minute + 14 * Second + 425 * Millisecond},
      {"52763797000ns", Duration(52763797000)},
      {"0.3333333333333333333h", 20 * Minute},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"0.100000000000000000000h", 6 * Minute},
      {"0.830103483285477580700h", 49 * Minute + 48 * Second + 372539827 * Nanosecond},
  };
  for (const auto& c : cases) {
    Result<Duration> r = ParseDuration(c.in);
    // Must be an ASSERT: the next line dereferences r, which needs a value.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->Nanoseconds(), c.want.Nanoseconds()) << c.in;
  }
}

// Rows differ in where parsing stops. 3000000h exceeds 2^63 / 3600000000000, about 2562047, and
// fails before the multiplication by the unit; 9223372036854ms775us808ns passes part by part and
// fails on the positive total of 2^63. "\xff" "ff" is split into two literals because the hex
// escape would otherwise swallow the letters after it.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1", "time: missing unit in duration \"1\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"1s 2s", "time: unknown unit \"s \" in duration \"1s 2s\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"\xff" "ff", "time: invalid duration \"\\xffff\""},
      {"1\xc2\xb5x", "time: unknown unit \"\\xc2\\xb5x\" in duration \"1\\xc2\\xb5x\""},
      {"2\"s", "time: unknown unit \"\\\"s\" in duration \"2\\\"s\""},
  };
  for (const auto& c : cases) {
    Result<Duration> r = ParseDuration(c.in);
    // error() may be called only on a result without a value.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(Duration, RoundTripsThroughText) {
  // 999 and 1001 lie on either side of a microsecond; the last value is 25 hours and 7 ns, printed
  // as "25h0m0.000000007s", so hours do not roll over into days.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789}, int64_t{-987654321012},
                     kMax, kMin, int64_t{3600} * 1000000000 * 25 + 7}) {
    Result<Duration> back = ParseDuration(Duration(ns).String());
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->Nanoseconds(), ns);
  }
}

TEST(Duration, UnitsAndRounding) {
  Duration d = Hour + 30 * Minute + 1500 * Millisecond;
  EXPECT_DOUBLE_EQ(d.Seconds(), 5401.5);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90.025);
  EXPECT_DOUBLE_EQ((90 * Minute).Hours(), 1.5);
  EXPECT_EQ(d.Milliseconds(), 5401500);
  // Integer division drops the fraction toward zero for both signs.
  EXPECT_EQ(Duration(1999).Microseconds(), 1);
  EXPECT_EQ(Duration(-1999).Microseconds(), -1);

  EXPECT_EQ(Duration(1500).Truncate(Microsecond), Microsecond);
  EXPECT_EQ(Duration(-1500).Truncate(Microsecond), -Microsecond);
  EXPECT_EQ(Duration(1500).Round(Microsecond), 2 * Microsecond);
  EXPECT_EQ(Duration(1499).Round(Microsecond), Microsecond);
  EXPECT_EQ(Duration(-1500).Round(Microsecond), -2 * Microsecond);
  EXPECT_EQ(Duration(7).Round(Duration()), Duration(7));
  // 2562047h47m would round up to 2562048h, past the range, so Round stops at the limit; kMin does
  // the same downward.
  EXPECT_EQ(Duration(kMax).Round(Hour), Duration(kMax));
  EXPECT_EQ(Duration(kMin).Round(Hour), Duration(kMin));
  EXPECT_EQ(Duration(kMin).Abs(), Duration(kMax));
  EXPECT_EQ((-Second).Abs(), Second);

  EXPECT_EQ((2 * Hour) / Minute, 120);
  EXPECT_EQ((Hour % (7 * Minute)), 4 * Minute);
  Duration acc = Second;
  acc += 500 * Millisecond;
  acc -= Millisecond;
  EXPECT_EQ(acc.String(), "1.499s");
  EXPECT_LT(Millisecond, Second);
  // Checked by the compiler, so Hour must stay a constant expression.
  static_assert(Hour.Nanoseconds() == 3600000000000);
}

}  // namespace
}  // namespace vantrel::base
