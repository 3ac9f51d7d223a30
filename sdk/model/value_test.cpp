/*
 * Checks values through their public interface: typed reading, sharing, equality against digests,
 * text forms and unit names. Most cases sit in tables that a loop runs through, while the time
 * test changes the process's time zone and puts it back at the end.
 */
#include "sdk/model/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vantrel::model {
namespace {

TEST(Value, Size) { EXPECT_LE(sizeof(Value), 48u); }

// Reading a value as the wrong type must give the empty or zero result instead of failing.
TEST(Value, Accessors) {
  Value zero;
  EXPECT_EQ(zero.Type(), Type::None);
  EXPECT_EQ(zero.Str(), "");
  EXPECT_TRUE(zero.Equal(Value()));

  Value t = Bool(true);
  EXPECT_EQ(t.Num(), 0);
  EXPECT_EQ(t.Str(), "");
  EXPECT_TRUE(t.Bool());
  EXPECT_EQ(t.String(), "true");
  EXPECT_FALSE(Number(1).Bool());

  EXPECT_EQ(Number(5).In("bytes").Unit(), "bytes");
  // Names match by exact case, so "Bytes" is unknown and the number comes back without a unit; the
  // next line shows that an unknown name also keeps a unit set earlier.
  EXPECT_EQ(Number(5).In("Bytes").Unit(), "");
  EXPECT_EQ(Number(5).In("bytes").In("nope").Unit(), "bytes");
  EXPECT_EQ(Number(5).In("bytes").In("").Unit(), "");
  EXPECT_EQ(String("x").In("bytes").Unit(), "");

  // 100 characters exceed the 24 inline bytes, so this text takes the shared heap path.
  std::string longText(100, 'z');
  Value s = String(longText);
  Value copy = s;
  Value moved = std::move(s);
  EXPECT_EQ(copy.Str(), longText);
  EXPECT_EQ(moved.Str(), longText);
  EXPECT_EQ(copy.Str().data(), moved.Str().data());  // shared
  // Assigning over one owner drops only its own reference; the text must stay readable through the
  // other.
  copy = String("short");
  EXPECT_EQ(copy.Str(), "short");
  EXPECT_EQ(moved.Str(), longText);

  auto when = TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  EXPECT_EQ(Time(when).Time(), when);
  EXPECT_EQ(Time(when).UnixNano(), 1'700'000'000'123'456'789);
  EXPECT_EQ(Number(3).Time(), TimePoint());
}

// The text cases sit around the storage limits: 7 and 8 bytes for the word the digest reads, 24
// and 25 for inline against heap.
TEST(Value, Equal) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  Value list1 = List({Number(1), String("a"), Bool(true)});
  Value list2 = List({String("a"), Number(1), Bool(true)});
  struct Case {
    Value a, b;
    bool want;
  } cases[] = {
      {Number(nan), Number(nan), false},
      {Number(0), Number(-0.0), true},
      {Number(1).In("bytes"), Number(1), false},
      {Bool(true), Number(1), false},
      {String("a"), String("a"), true},
      {String("a"), String("b"), false},
      {String(std::string(40, 'a')), String(std::string(40, 'a')), true},
      {list1, List({Number(1), String("a"), Bool(true)}), true},
      {list1, list2, false},
      {List(ValueList{}), List(std::shared_ptr<const ValueList>()), true},
      {List({List({Number(1)})}), List({List({Number(2)})}), false},
      {Time(TimePoint(std::chrono::seconds(5))), Time(TimePoint(std::chrono::seconds(5))), true},
      {Value(), Value(), true},
      {Value(), String(""), false},
      {String("abcdefg"), String("abcdefg"), true},
      {String("abcdefgh"), String("abcdefgh"), true},
      {String("abcdefghX"), String("abcdefghY"), false},
      {String(std::string(24, 'b')), String(std::string(24, 'b')), true},
      {String(std::string(24, 'b') + "c"), String(std::string(24, 'b') + "d"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Equal(c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // The store takes different digests for different values.
    if (c.want) {
      // Checked in one direction only: "abcdefghX" and "abcdefghY" are unequal, yet share length
      // and first eight bytes and so have the same digest.
      EXPECT_EQ(c.a.Digest(), c.b.Digest()) << c.a.String();
    }
  }
  // What the digest reads tells these apart.
  EXPECT_NE(Number(1).Digest(), Number(2).Digest());
  // Only the unit byte differs here.
  EXPECT_NE(Number(1).Digest(), Number(1).In("bytes").Digest());
  // The texts differ in their fifth byte, within the eight that the digest reads.
  EXPECT_NE(String("linux").Digest(), String("linuy").Digest());
  // Both start with the same eight bytes, so only the length, 30 against 31, separates them.
  EXPECT_NE(String(std::string(30, 'a')).Digest(), String(std::string(31, 'a')).Digest());
  EXPECT_NE(Bool(true).Digest(), Bool(false).Digest());
}

// The number cases pin where the form switches to an exponent: 999999 stays plain while 1000000
// does not, and 0.0001 stays plain while 0.00001 does not.
TEST(Value, Text) {
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), ""},
      {String("plain text"), "plain text"},
      {Number(1000000), "1e+06"},
      {Number(999999), "999999"},
      {Number(0.00001), "1e-05"},
      {Number(0.0001), "0.0001"},
      {Number(-0.0), "-0"},
      {Number(1.5).In("bytes"), "1.5"},
      {Number(std::nan("")), "NaN"},
      {Number(inf), "+Inf"},
      {Number(-inf), "-Inf"},
      {Bool(false), "false"},
      {List({Number(1), String("a"), Bool(true)}), "[1, a, true]"},
      {List({List(ValueList{}), List({Number(2)})}), "[[], [2]]"},
      {List(ValueList{}), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.String(), c.want);
}

TEST(Value, TimeText) {
  const char* old = getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so each change of the variable is followed by tzset.
  tzset();
  EXPECT_EQ(Time(TimePoint(std::chrono::nanoseconds(1'700'000'000'120'000'000))).String(),
            "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time(TimePoint(std::chrono::seconds(0))).String(), "1970-01-01T00:00:00Z");
  setenv("TZ", "America/New_York", 1);
  tzset();
  // One nanosecond past the second keeps all nine digits, and the zone is five hours behind UTC,
  // so 22:13 prints as 17:13.
  EXPECT_EQ(Time(TimePoint(std::chrono::nanoseconds(1'700'000'000'000'000'001))).String(),
            "2023-11-14T17:13:20.000000001-05:00");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // A half-hour zone exercises the minutes of the offset and moves the date to the next day.
  EXPECT_EQ(Time(TimePoint(std::chrono::seconds(1'700'000'000))).String(), "2023-11-15T03:43:20+05:30");
  // An unset variable is removed again, since an empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Value, UnitValidate) {
  EXPECT_TRUE(Unit("").Validate().ok());
  for (int i = 1; i < kUnitCount; i++) EXPECT_TRUE(Unit(unitName(i)).Validate().ok());
  // The full message fixes the order of the table and shows that the empty unit is not offered.
  EXPECT_EQ(Unit("byte").Validate().Text(),
            R"(unknown unit "byte" (want one of ["bytes" "bytes_per_second" "bits" "bits_per_second" "percent" )"
            R"("ratio" "seconds" "count" "per_second" "celsius" "watts" "watt_hours" "volts" "amperes" "hertz" )"
            R"("lux" "pascals" "parts_per_million" "micrograms_per_cubic_metre" "decibel_milliwatts"]))");
  EXPECT_FALSE(Unit("Bytes").Validate().ok());
  EXPECT_EQ(unitIndex("bytes"), 1);
  // The last name sits at kUnitCount - 1, so a name added or removed before it shows up here.
  EXPECT_EQ(unitIndex("decibel_milliwatts"), 20);
}

}  // namespace
}  // namespace vantrel::model
