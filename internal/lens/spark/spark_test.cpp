/*
 * Checks how a line is fitted and drawn: what triggers a refit, how the range and newest value
 * come about, how NaN gaps survive thinning, and that a repeated draw allocates nothing. Drawing
 * is mostly compared as the text dump of a display list, with expected coordinates worked out by
 * hand. The last test paints three series onto a canvas for a picture check.
 */
#include "internal/lens/spark/spark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/testing/alloc_counter.h"
#include "internal/draw/drawtest/paint.h"
#include "internal/draw/list.h"

namespace vantrel::spark {
namespace {

constexpr int64_t S = 1000000000;  // one second in nanoseconds

data::TimeWindow window(int64_t from, int64_t to) {
  return {model::TimePoint(std::chrono::nanoseconds(from)), model::TimePoint(std::chrono::nanoseconds(to))};
}

Line line(std::vector<double> values, int64_t step = S) {
  auto s = std::make_shared<data::Series>();
  s->Ref = {model::EntityRef("m/host/a"), "cpu"};
  // Value i sits at (i + 1) steps, so the first point is one step after time 0 and never on the
  // left edge of a window that starts there.
  for (size_t i = 0; i < values.size(); i++) s->Points.push_back({int64_t(i + 1) * step, values[i]});
  return Line::New(s);
}

std::string dump(const Line& l, draw::Rect r) {
  draw::List list;
  l.Draw(list, r, {1, 1, 1, 1}, 1);
  return list.Dump([](draw::RunID) { return std::string(); });
}

TEST(Fit, RefitsOnlyOnChange) {
  Line l = line({1, 2, 3});
  EXPECT_TRUE(std::isnan(l.Last));
  EXPECT_EQ(l.Ref.Metric, "cpu");
  EXPECT_TRUE(l.Fit(100, window(0, 10 * S)));
  EXPECT_FALSE(l.Fit(100, window(0, 10 * S)));
  EXPECT_TRUE(l.Fit(120, window(0, 10 * S)));
  EXPECT_TRUE(l.Fit(120, window(0, 11 * S)));
  EXPECT_EQ(l.Last, 3);
}

TEST(Fit, RangeIncludesZero) {
  struct {
    std::vector<double> v;
    double lo, hi;
  } cases[] = {
      {{5, 7, 6}, 0, 7},
      {{-3, -1}, -3, 0},
      {{0, 0, 0}, 0, 1},
      {{NAN, NAN}, 0, 1},
  };
  for (const auto& c : cases) {
    Line l = line(c.v);
    ASSERT_TRUE(l.Fit(50, window(0, 10 * S)));
    EXPECT_EQ(l.Lo(), c.lo);
    EXPECT_EQ(l.Hi(), c.hi);
  }
  Line pinned = line({5, 7, 6});
  // A high end below the low one falls back to lo + 1, so 10..5 becomes 10..11, and the fit that
  // follows must leave it alone.
  pinned.Pin(10, 5);
  ASSERT_TRUE(pinned.Fit(50, window(0, 10 * S)));
  EXPECT_EQ(pinned.Lo(), 10);
  EXPECT_EQ(pinned.Hi(), 11) << "kept by Fit";
}

TEST(Fit, LastExcludesTheWindowEnd) {
  Line l = line({1, 2, 3});  // at 1 s, 2 s, 3 s
  l.Fit(50, window(0, 3 * S));
  EXPECT_EQ(l.Last, 2) << "the point at the end is outside";
  // From 2.5 s to 3 s: the point at 3 s is cut off by the end and the one at 2 s comes before the
  // start.
  l.Fit(50, window(2500000000, 3 * S));
  EXPECT_TRUE(std::isnan(l.Last)) << "the point before lies before the start";
  l.Fit(50, window(0, S));
  EXPECT_TRUE(std::isnan(l.Last));
}

TEST(Draw, GapsAndDots) {
  draw::Rect r{10, 20, 100, 50};
  Line single = line({4});
  single.Fit(100, window(0, 2 * S));
  // The point lies at 1 s of 2 s, so x is 10 + 50 = 60, and 4 is the top of the range 0..4, so y
  // is 20. The dot starts one unit left of and above that.
  EXPECT_EQ(dump(single, r), "fill 59,19 3x3 r=1 #ffffffff\n");

  Line gap = line({1, NAN, 2});
  gap.Fit(100, window(0, 4 * S));
  EXPECT_EQ(dump(gap, r), "fill 84,19 3x3 r=1 #ffffffff\n") << "no two numbers in a row: no line";

  Line two = line({1, 2, NAN});
  two.Fit(100, window(0, 4 * S));
  // In the range 0..2, value 1 at 1 s maps to x 10 + 25 = 35 and y 20 + 25 = 45; value 2 at 2 s
  // maps to 60 and 20.
  EXPECT_EQ(dump(two, r), "line 35,45 -> 60,20 w=1.25 #ffffffff\n") << "a NaN last point has no dot";
}

TEST(Fit, ThinningKeepsGaps) {
  std::vector<double> v;
  for (int i = 0; i < 1000; i++) v.push_back(i >= 400 && i < 450 ? NAN : 1 + (i % 7));
  Line l = line(v);
  l.Fit(100, window(0, 1001 * S));
  int breaks = 0;
  for (size_t i = 1; i < l.Points().size(); i++) {
    ASSERT_LE(l.Points()[i - 1].T, l.Points()[i].T);
    breaks += std::isnan(l.Points()[i].V);
  }
  EXPECT_EQ(breaks, 1) << "one gap, one break";
  // At most 100 thinned points for 100 px, plus the one NaN put back.
  EXPECT_LE(l.Points().size(), 101u);
  std::string d = dump(l, {0, 0, 100, 10});
  // Of P points one is NaN, so P - 1 numbers make P - 2 neighbouring pairs. The pair across the
  // gap is not joined, which leaves P - 3 lines, and the dot adds one.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), static_cast<long>(l.Points().size()) - 3 + 1)
      << "a line between every two numbers but across the gap, and the dot";
}

TEST(X, Ends) {
  Line l = line({1});
  draw::Rect r{10, 0, 200, 10};
  l.Fit(10, window(100, 300));
  EXPECT_EQ(l.X(r, 100), 10);
  EXPECT_EQ(l.X(r, 300), 210);
  EXPECT_EQ(l.X(r, 200), 110);
  l.Fit(10, window(300, 300));
  EXPECT_EQ(l.X(r, 5), 210) << "an empty window maps to the right edge";
}

TEST(Draw, WarmDrawAllocatesNothing) {
  std::vector<double> v;
  for (int i = 0; i < 1000; i++) v.push_back(std::sin(i / 30.0));
  Line l = line(v, S / 10);
  l.Fit(120, window(0, 100 * S));
  draw::List list;
  // This draw lets the list grow its storage before counting starts, so the counted draw can reuse
  // it.
  l.Draw(list, {0, 0, 120, 30}, {1, 1, 1, 1}, 1);
  list.Reset();
  base::AllocCounter allocs;
  EXPECT_FALSE(l.Fit(120, window(0, 100 * S)));
  l.Draw(list, {0, 0, 120, 30}, {1, 1, 1, 1}, 1);
  if (base::AllocCounter::Supported()) {
    EXPECT_EQ(allocs.Count(), 0u);
  }
  EXPECT_LE(l.Points().size(), 120u);
}

}  // namespace
}  // namespace vantrel::spark

namespace vantrel::spark {
namespace {

// Three lines at scale 2 of 200 points over 120 px: a positive wave, one
// with a gap, and a series that crosses zero.
TEST(Draw, Picture) {
  base::Canvas c(2 * 140, 2 * 110, {18, 22, 30, 255});
  draw::List list;
  std::vector<std::vector<double>> series(3);
  for (int i = 0; i < 200; i++) {
    series[0].push_back(2 + std::sin(i / 12.0));
    series[1].push_back(i >= 80 && i < 110 ? NAN : 1 + std::cos(i / 9.0));
    series[2].push_back(std::sin(i / 25.0) * (i / 100.0));
  }
  for (int k = 0; k < 3; k++) {
    Line l = line(series[k], S);
    // The last of the 200 points is at 200 s; ending the window at 201 s keeps it inside, as the
    // end itself is excluded.
    l.Fit(120, window(0, 201 * S));
    l.Draw(list, {10, 10.0f + 34 * k, 120, 26}, {0.45f, 0.7f, 1, 1}, 1);
  }
  drawtest::Paint(list, c, 2);
  base::Error err = drawtest::Picture(c, VANTREL_BINARY_DIR, VANTREL_TESTDATA, "spark_lines.png");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantrel::spark
