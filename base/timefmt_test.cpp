/*
 * Checks formatting and parsing against fixed texts. The format tables compare the written text
 * and then parse it back to the same count, so the two directions check each other. Tests of local
 * time use a fixture that switches the process's TZ and restores it afterwards, since the zone is
 * state shared by the whole process. Error cases compare the complete message, which pins down
 * both the kind of error and the position it quotes.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <limits>
#include <optional>
#include <string>

namespace vantrel::base {
namespace {

constexpr int64_t kSec = 1000000000;

// Runs a test body in a named zone; the previous TZ comes back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    std::string path = std::string("/usr/share/zoneinfo/") + tz;
    if (std::string(tz) != "UTC" && access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no tzdata for " << tz;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the change is made effective here.
    tzset();
  }
  void SetUp() override {
    // Copied, because setenv may invalidate the string getenv returned. An unset TZ leaves saved_
    // empty, and TearDown then unsets it again instead of setting it to an empty value.
    if (const char* old = getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The cases cover leading zeros in the fraction (1000 ns), a leap day in a century year, the
// borrow below zero (-1) and both ends of int64.
TEST(RFC3339, FormatUTC) {
  struct Case {
    int64_t ns;
    const char* nano;
    const char* millis;
    const char* secs;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {1704164645 * kSec + 500000000, "2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500Z", "2024-01-02T03:04:05Z"},
      {1704164645 * kSec + 123456789, "2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123Z",
       "2024-01-02T03:04:05Z"},
      {1704164645 * kSec + 1000, "2024-01-02T03:04:05.000001Z", "2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z"},
      {951782400 * kSec, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z",
       "2262-04-11T23:47:16Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145Z",
       "1677-09-21T00:12:43Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.ns), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(c.ns), c.millis);
    EXPECT_EQ(FormatRFC3339(c.ns), c.secs);
    // Only the nano form is parsed back, as the other two drop digits.
    Result<int64_t> back = ParseRFC3339(c.nano);
    // The assert leaves the test before a failed result would be dereferenced.
    ASSERT_TRUE(back.has_value()) << c.nano << ": " << back.error().Text();
    EXPECT_EQ(*back, c.ns) << c.nano;
  }
}

// A local zone at offset zero ends in "Z", not "+00:00". The 5 ms case keeps the leading zeros of
// ".005" and drops the trailing ones.
TEST_F(ZoneTest, LocalUnderUTC) {
  SetZone("UTC");
  EXPECT_EQ(FormatRFC3339Nano(1704164645 * kSec + 5000000, TimeZone::Local), "2024-01-02T03:04:05.005Z");
  EXPECT_EQ(FormatRFC3339Millis(1704164645 * kSec, TimeZone::Local), "2024-01-02T03:04:05.000Z");
}

// Looks at the seconds on both sides of each clock change. In March the local hour 02 is skipped;
// in October it occurs twice, and only the offset tells 02:59:59+02:00 from the later
// 02:00:00+01:00.
TEST_F(ZoneTest, LocalAcrossDaylightSaving) {
  SetZone("Europe/Berlin");
  // Summer time in 2024 starts at 01:00 UTC on March 31st.
  int64_t start = 1711846800 * kSec;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {1705320000 * kSec, "2024-01-15T13:00:00+01:00"},
      {1721044800 * kSec + 250000000, "2024-07-15T14:00:00.25+02:00"},
      {start - kSec, "2024-03-31T01:59:59+01:00"},
      {start, "2024-03-31T03:00:00+02:00"},
      {1729990800 * kSec - kSec, "2024-10-27T02:59:59+02:00"},  // summer time ends at 01:00 UTC
      {1729990800 * kSec, "2024-10-27T02:00:00+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.ns, TimeZone::Local), c.want);
    // Parsing uses the offset in the text and not TZ, so the repeated hour still maps back to the
    // right instant.
    Result<int64_t> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.ns) << c.want;
  }
  EXPECT_EQ(FormatRFC3339(start, TimeZone::Local), "2024-03-31T03:00:00+02:00");
  EXPECT_EQ(FormatRFC3339Millis(start, TimeZone::Local), "2024-03-31T03:00:00.000+02:00");
  EXPECT_EQ(FormatRFC3339(start), "2024-03-31T01:00:00Z");  // UTC ignores the zone
}

// Both instants are 12:00 UTC. An offset of -210 minutes must come out as "-03:30", with the sign
// once and the minutes positive.
TEST_F(ZoneTest, LocalNegativeHalfHourOffset) {
  SetZone("America/St_Johns");
  EXPECT_EQ(FormatRFC3339(1705320000 * kSec, TimeZone::Local), "2024-01-15T08:30:00-03:30");
  EXPECT_EQ(FormatRFC3339(1721044800 * kSec, TimeZone::Local), "2024-07-15T09:30:00-02:30");
}

// Covers fractions of one, three and twelve digits, the last cut after the ninth. The offset cases
// name one instant: 21:34:05-05:30 on January 1st is 03:04:05 UTC on the 2nd. The half second
// before 1970 takes the negative branch, where -1 s and 500000000 ns become 0 s and -500000000 ns.
TEST(RFC3339, ParseForms) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645 * kSec},
      {"2024-01-02T03:04:05.1Z", 1704164645 * kSec + 100000000},
      {"2024-01-02T03:04:05.123456789123Z", 1704164645 * kSec + 123456789},
      {"2024-01-02T04:04:05+01:00", 1704164645 * kSec},
      {"2024-01-01T21:34:05-05:30", 1704164645 * kSec},
      {"2024-01-02T03:04:05.000+00:00", 1704164645 * kSec},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", -kSec / 2},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// Syntax errors quote the rest of the text from the element that failed, while range errors name
// just the field. The final case lies one nanosecond below the lowest int64, and the 2263 case is
// past the upper end.
TEST(RFC3339, ParseErrors) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-1-02T03:04:05Z",
       R"(parsing time "2024-1-02T03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T03:04:05Z" as "01")"},
      {"2024-01-02 03:04:05Z",
       R"(parsing time "2024-01-02 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")"},
      {"2024-01-02T03:04:05",
       R"(parsing time "2024-01-02T03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-02T03:04:05z",
       R"(parsing time "2024-01-02T03:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-01-02T03:04:05+0100",
       R"(parsing time "2024-01-02T03:04:05+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2024-01-02T03:04:05.Z",
       R"(parsing time "2024-01-02T03:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-01-02T03:04:05Zjunk", R"(parsing time "2024-01-02T03:04:05Zjunk": extra text: "junk")"},
      {"2024-13-02T03:04:05Z", R"(parsing time "2024-13-02T03:04:05Z": month out of range)"},
      {"2023-02-29T03:04:05Z", R"(parsing time "2023-02-29T03:04:05Z": day out of range)"},
      {"2024-04-31T03:04:05Z", R"(parsing time "2024-04-31T03:04:05Z": day out of range)"},
      {"2024-01-02T24:00:00Z", R"(parsing time "2024-01-02T24:00:00Z": hour out of range)"},
      {"2024-01-02T23:60:00Z", R"(parsing time "2024-01-02T23:60:00Z": minute out of range)"},
      {"2024-12-31T23:59:60Z", R"(parsing time "2024-12-31T23:59:60Z": second out of range)"},
      {"2024-01-02T03:04:05+24:00", R"(parsing time "2024-01-02T03:04:05+24:00": time zone offset out of range)"},
      {"2263-01-01T00:00:00Z", R"(parsing time "2263-01-01T00:00:00Z": time out of range)"},
      {"1677-09-21T00:12:43.145224191Z", R"(parsing time "1677-09-21T00:12:43.145224191Z": time out of range)"},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseRFC3339(c.in);
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace vantrel::base
