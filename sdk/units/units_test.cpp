/*
 * Checks formatting, step size, parsing and value text against tables of inputs and expected
 * results. The append cases sit mostly on edges: where rounding moves a number to the next prefix,
 * where exponent form begins, and on zero, negative and non-finite input. A failed row in the
 * first three tables prints its input, so it can be found without a debugger.
 */
#include "sdk/units/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/model/value.h"

namespace vantrel::units {
namespace {

// Expected text and values below use it for both signs and for the "inf" input.
const double kInf = std::numeric_limits<double>::infinity();

// Starts from an empty string on each call, so a case sees only its own output.
std::string fmt(std::string_view unit, double x) {
  std::string s;
  Append(s, unit, x);
  return s;
}

TEST(Units, Append) {
  struct Case {
    const char* unit;
    double x;
    const char* want;
  } cases[] = {
      {"bytes", 0, "0 B"},
      {"bytes", 999, "999 B"},
      {"bytes", 1000, "0.977 KiB"},
      {"bytes", 1536, "1.5 KiB"},
      {"bytes", 1e9, "954 MiB"},
      {"bytes", -1536, "-1.5 KiB"},
      {"bytes", 1.2e24, "1.2e24 B"},
      {"count", 999.5, "1k"},
      {"count", 1234, "1.23k"},
      {"count", 12345678, "12.3M"},
      {"count", 0.5, "0.5"},
      {"count", 1e21, "1000E"},
      {"seconds", 0, "0 s"},
      {"seconds", 0.0005, "500 \u00b5s"},
      {"seconds", 59.9, "59.9 s"},
      {"seconds", 59.99, "1 min"},
      {"seconds", 90, "1.5 min"},
      {"seconds", 3599, "1 h"},
      {"seconds", 86400 * 3, "3 d"},
      {"per_second", 1500, "1.5k/s"},
      {"bits_per_second", 1e8, "100 Mbit/s"},
      {"bytes_per_second", 2048, "2 KiB/s"},
      {"ratio", 0.1234, "12.3%"},
      {"percent", 99.99, "100%"},
      {"watts", 0, "0 W"},
      {"watts", 0.0005, "0.5 mW"},
      {"amperes", 0, "0 A"},
      {"pascals", 101325, "1013 hPa"},
      {"celsius", 21.456, "21.5 \u00b0C"},
      {"micrograms_per_cubic_metre", 12, "12 \u00b5g/m\u00b3"},
      {"decibel_milliwatts", -67.25, "-67.3 dBm"},
      {"", 1234567, "1234567"},
      {"", 1e15, "1e15"},
      {"", 2.5e-7, "2.5e-7"},
      {"", 0.012345, "0.0123"},
      {"", 1.125, "1.13"},
      {"no-such-unit", 1.5e15, "1.5e15"},
      {"Bytes", 1536, "1536"},
      {"", std::nan(""), "\u2013"},
      {"bytes", kInf, "\u221e"},
      {"bytes", -kInf, "-\u221e"},
      {"", -0.0, "0"},
      {"bytes", -0.0, "0 B"},
  };
  // The left side is a std::string, so this compares contents and not pointers.
  for (const Case& c : cases) EXPECT_EQ(fmt(c.unit, c.x), c.want) << c.unit << " " << c.x;
}

TEST(Units, Step) {
  struct Case {
    const char* unit;
    double x, want;
  } cases[] = {
      {"bytes", 1000, 1.024}, {"bytes", 1536, 10.24}, {"seconds", 90, 0.6}, {"count", 1234, 10},
      {"ratio", 0.1234, 0.001}, {"", 0, 0},           {"", std::nan(""), 0}, {"", kInf, 0},
      {"", -2.5e-7, 1e-9},    {"percent", 12.34, 0.1}, {"bytes", 1.2e24, 1e22},
  };
  // Steps come from divisions and products of doubles, so the comparison allows a few units in the
  // last place.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(Step(c.unit, c.x), c.want) << c.unit << " " << c.x;
}

// A nullopt row means the text must be refused. "2k" is a valid suffix but of the wrong family for
// bytes, and "2 KiB" fails on its space.
TEST(Units, Parse) {
  struct Case {
    const char* text;
    const char* unit;
    std::optional<double> want;
  } cases[] = {
      {"1.5k", "count", 1500},
      {"5ms", "seconds", 0.005},
      {"1.5h", "seconds", 5400},
      {"3us", "seconds", 3e-6},
      {"10%", "ratio", 0.1},
      {"10%", "percent", 10},
      {"2GiB", "bytes", 2147483648.0},
      {"100Mbit/s", "bits_per_second", 1e8},
      {"100Mbit/s", "bits", std::nullopt},
      {"1k", "no-such-unit", 1000},
      {"1k/s", "", 1000},
      {"2 KiB", "bytes", std::nullopt},
      {"1E", "count", std::nullopt},
      {"5/s", "", std::nullopt},
      {"1e3", "bytes", 1000},
      {"-2.5", "seconds", -2.5},
      {"inf", "count", kInf},
      {"0x1p4", "count", 16},
      {"1e999", "count", std::nullopt},
      {"5\u03bcs", "seconds", std::nullopt},
      {"5\u00b5s", "seconds", 5e-6},
      {"2k", "bytes", std::nullopt},
      {"20\u00b0C", "celsius", 20},
      {"3kW", "watts", 3000},
      {"3kW", "volts", std::nullopt},
      {"1013hPa", "pascals", 101300},
      {"k", "count", std::nullopt},
      {"", "count", std::nullopt},
      {"1.5e3k", "count", 1.5e6},
  };
  for (const Case& c : cases) {
    std::optional<double> got = Parse(c.text, c.unit);
    // Stops the test on a mismatch, so that a wanted value is there whenever a result is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text << " " << c.unit;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.text << " " << c.unit;
    }
  }
  // NaN is not equal even to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(*Parse("NaN", "bytes")));
}

// INT64_MIN is the one value whose magnitude does not fit int64_t, and 1000 is the smallest that
// gets a comma.
TEST(Units, CountAndValues) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{-1234567, "-1,234,567"}, {999, "999"}, {-12000, "-12,000"}, {0, "0"},
               {1000, "1,000"}, {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const Case& c : cases) {
    // Text already in the buffer shows that AppendCount adds to it and does not replace it.
    std::string s = "n=";
    AppendCount(s, c.n);
    EXPECT_EQ(s, std::string("n=") + c.want);
  }
  using model::Number;
  // Only the number with a unit is scaled; the string stands without quotes.
  EXPECT_EQ(ValueString(model::List({Number(1536).In("bytes"), model::String("x"), Number(0.5)})),
            "[1.5 KiB, x, 0.5]");
  EXPECT_EQ(ValueString(model::String("text")), "text");
  EXPECT_EQ(ValueString(model::Bool(true)), "true");
  EXPECT_EQ(ValueString(Number(0.25).In("ratio")), "25%");
}

}  // namespace
}  // namespace vantrel::units
