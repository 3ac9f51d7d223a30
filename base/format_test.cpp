#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::base {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("line %d: %q", 3, "a\"b\n"), "line 3: \"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%s/%v/%t", std::string("x"), 42, true), "x/42/true");
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff");
  EXPECT_EQ(Sprintf("%x", "hi"), "6869");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%.2f %6.3f %e", 3.14159, 2.5, 1234.5), "3.14  2.500 1.234500e+03");
  EXPECT_EQ(Sprintf("%-4s|%4s|", "é", "é"), "é   |   é|");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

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

TEST(Errorf, WrapsAndJoins) {
  Error base = New("boom");
  Error other = New("other");
  Error e = Errorf("start %s: %w", "x", base);
  EXPECT_EQ(e.Text(), "start x: boom");
  EXPECT_TRUE(Is(e, base));
  EXPECT_FALSE(Is(e, other));
  EXPECT_FALSE(Is(New("boom"), base));
  Error two = Errorf("%w and %w", base, other);
  EXPECT_TRUE(Is(two, base));
  EXPECT_TRUE(Is(two, other));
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
  Error wrapped = Errorf("submit: %w", t);
  const Payload* p = As<Payload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, "foo/bar");
  EXPECT_EQ(As<Payload>(New("x")), nullptr);
}

}  // namespace
}  // namespace vantrel::base
