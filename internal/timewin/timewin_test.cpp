/*
 * Checks the arithmetic of time windows, from zoom and pan to the text form of a span and the
 * mouse handling of a time bar. A window is either live, ending at whatever now is passed in, or
 * fixed, with an end of its own. The tests choose their own now and hand it to the calls that need
 * one, so no result depends on the real clock. Most cases compare whole windows, so a wrong live
 * flag fails as surely as a wrong end or span. The bar tests feed the factor and pivot they
 * compute into Zoom, as a wheel event would.
 */
#include "internal/timewin/timewin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::timewin {
namespace {

using base::Duration;
using base::Hour;
using base::Millisecond;
using base::Minute;
using base::Second;

constexpr Duration kDay = 24 * Hour;

Time at(int h, int m, int s = 0) {
  // some day, 00:00 UTC
  return Time(std::chrono::seconds(1'794'009'600 + h * 3600 + m * 60 + s));
}
// Turns a Duration into the chrono type that a Time can be shifted by.
std::chrono::nanoseconds ns(Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

TEST(Window, Zoom) {
  Time now = at(12, 0);
  // Zoom keeps the pivot at the same fraction of the window. For 10:00 to 11:00 about 10:15 by
  // 0.5, the 45 minutes after the pivot become 22.5, so the end is 10:37:30. The end follows the
  // ratio reached after the limits: 20 s by 0.1 would be 2 s, is raised to 10 s, and the 10 s
  // after the pivot shrink to 5. A window already at 10 s therefore stays put for either pivot.
  struct Case {
    const char* name;
    Window w;
    double factor;
    Time pivot;
    Window want;
  } cases[] = {
      {"live around now", Default(), 0.5, now, Live(7 * Minute + 30 * Second)},
      {"live capped at 90 days", Live(60 * kDay), 2, now, Live(90 * kDay)},
      {"fixed 10s stays", Until(at(10, 0, 10), 10 * Second, now), 0.5, at(10, 0, 3),
       Until(at(10, 0, 10), 10 * Second, now)},
      {"fixed 10s, pivot at the start", Until(at(10, 0, 10), 10 * Second, now), 0.5, at(10, 0),
       Until(at(10, 0, 10), 10 * Second, now)},
      {"fixed around 10:15", Until(at(11, 0), Hour, now), 0.5, at(10, 15),
       Window{at(10, 37, 30), 30 * Minute, false}},
      {"live, pivot in the past", Live(Hour), 2, at(11, 30),
       Window{now, 2 * Hour, false}},  // 11:30 - 1h + 2h, capped at now
      {"live, zoom in off now", Live(Hour), 0.5, at(11, 30), Window{at(11, 45), 30 * Minute, false}},
      {"floor at 10 s", Until(at(11, 0), 20 * Second, now), 0.1, at(10, 59, 50),
       Window{at(10, 59, 55), 10 * Second, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.Zoom(c.factor, c.pivot, now), c.want) << c.name;
  }
}

TEST(Window, PanAndBounds) {
  Time now = at(12, 0);
  Window live = Default();
  // Panning forward would end at 12:03:45 and is capped at now, yet the result is fixed: a pan
  // gives up live even when the end does not move.
  EXPECT_EQ(live.Pan(0.25, now), (Window{now, 15 * Minute, false}));
  Window back = live.Pan(-0.25, now);
  // A quarter of 15 minutes is 3 min 45 s.
  EXPECT_EQ(back, (Window{now - ns(3 * Minute + 45 * Second), 15 * Minute, false}));
  EXPECT_EQ(back.Pan(1, now), (Window{now, 15 * Minute, false}));  // capped, span kept
  // a span outside the limits is kept by Pan
  Window odd{at(11, 0), 5 * Second, false};
  EXPECT_EQ(odd.Pan(-1, now).Span, 5 * Second);

  auto [start, end] = Until(at(11, 0), Hour, now).Bounds(now);
  EXPECT_EQ(start, at(10, 0));
  EXPECT_EQ(end, at(11, 0));
  auto [ls, le] = live.Bounds(now);
  EXPECT_EQ(le, now);
  EXPECT_EQ(ls, at(11, 45));
  EXPECT_EQ(Until(at(11, 0), Hour, now).Pivot(now), at(10, 30));
  // The middle of 3 ns falls between two ticks; the earlier one is expected, as start plus 3 / 2
  // in whole numbers gives.
  EXPECT_EQ(Window({at(11, 0), Duration(3), false}).Pivot(now), at(11, 0) - std::chrono::nanoseconds(2));
  // A live window pivots on its end, not its middle, so that zooming about it can stay live.
  EXPECT_EQ(live.Pivot(now), now);
}

// Factors far outside int64's range, or NaN, saturate instead of wrapping.
TEST(Window, HugeFactorsSaturate) {
  Time now = at(12, 0);
  Window fixed = Until(at(11, 0), Hour, now);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Converting a double that int64 cannot hold is undefined in C++, so the shift has to be clamped
  // first. Panning back from 11:00 clamps the shift alone, and the sum still fits. From -9e18 ns
  // there is only about 0.22e18 left above the minimum, so the sum must be clamped too. NaN zooms
  // to the shortest span but pans by nothing.
  struct Case {
    const char* name;
    Window got, want;
  } cases[] = {
      {"zoom out by 1e300", fixed.Zoom(1e300, at(10, 30), now), Window{now, 90 * kDay, false}},
      {"live zoom out by 1e300", Default().Zoom(1e300, now, now), Live(90 * kDay)},
      {"zoom by -1e300", Default().Zoom(-1e300, now, now), Live(10 * Second)},
      {"zoom by NaN", Default().Zoom(kNaN, now, now), Live(10 * Second)},
      {"pan forward by 1e300", fixed.Pan(1e300, now), Window{now, Hour, false}},
      {"pan back by 1e300", fixed.Pan(-1e300, now),
       Window{at(11, 0) + std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), Hour, false}},
      {"pan back past the range", Window{Time(std::chrono::seconds(-9'000'000'000)), Hour, false}.Pan(-1e300, now),
       Window{Time(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())), Hour, false}},
      {"pan by NaN", fixed.Pan(kNaN, now), fixed},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Window, LimitsWhereSet) {
  Time now = at(12, 0);
  // An end after now is pulled back to now with the span kept, so the start moves as well.
  EXPECT_EQ(Until(at(13, 0), Hour, now), (Window{now, Hour, false}));
  EXPECT_EQ(Until(at(11, 0), Second, now).Span, 10 * Second);
  EXPECT_EQ(Live(Duration(0)).Span, 10 * Second);
  EXPECT_EQ(Live(100 * kDay).Span, 90 * kDay);
  // Built as a plain aggregate, the window skips the limits that Until and Live apply; GoLive has
  // to apply them.
  Window tiny{at(11, 0), Second, false};
  EXPECT_EQ(tiny.GoLive(), Live(10 * Second));
  EXPECT_TRUE(tiny.GoLive().Live);
  // A live window holds a zero end, so two of them compare equal whenever they were made.
  EXPECT_EQ(Default(), (Window{Time{}, 15 * Minute, true}));
}

TEST(Span, Parse) {
  // The sign belongs to the day count alone: -1d48h is -24 h plus 48 h, which gives 24 h. A sign
  // over the whole text would give -72 h.
  struct Case {
    const char* text;
    Duration want;
  } ok[] = {
      {"15m", 15 * Minute}, {"6h", 6 * Hour},       {"2d", 48 * Hour},
      {"1d12h", 36 * Hour}, {"-1d48h", 24 * Hour},  {"1.5h", 90 * Minute},
      {"+1d", kDay},        {"90m", 90 * Minute},   {"1h30m", 90 * Minute},
  };
  for (const auto& c : ok) {
    auto d = ParseSpan(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // The sign of the total is judged after the parts are added: 1d-24h reads well but comes to
  // zero.
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"d", "span: want a count of days before d"},
      {"1.5d", "span: want a count of days before d"},
      {"xd", "span: want a count of days before d"},
      {"-d", "span: want a count of days before d"},
      {"0", "span must be positive"},
      {"0d", "span must be positive"},
      {"-5m", "span must be positive"},
      {"1d-24h", "span must be positive"},
  };
  for (const auto& c : bad) {
    auto d = ParseSpan(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Text(), c.want) << c.text;
  }
  // the duration reader's own errors come through; huge counts are refused
  for (const char* text : {"", "5", "1dx", "abc", "99999999999999999999d", "106752d"}) {
    // int64 nanoseconds hold just under 106752 days, so that is the first whole count to overflow;
    // the 20-digit count does not even fit int64.
    EXPECT_FALSE(ParseSpan(text).has_value()) << text;
  }
}

TEST(Span, Append) {
  // At most two neighbouring units are written and the rest is cut, not rounded: 25h30m gives
  // 1d1h, and 24h30m gives 1d because the hours next to the day are zero. Under a second, zero and
  // negative spans write nothing.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {15 * Minute, "15m"},
      {90 * Minute, "1h30m"},
      {36 * Hour, "1d12h"},
      {25 * Hour + 30 * Minute, "1d1h"},
      {24 * Hour + 30 * Minute, "1d"},
      {90 * Second, "1m30s"},
      {45 * Second, "45s"},
      {500 * Millisecond, ""},
      {Duration(0), ""},
      {-5 * Minute, ""},
      {90 * kDay, "90d"},
      {Hour + 59 * Second, "1h"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the text is appended and what was there is kept.
    std::string out = "x";
    AppendSpan(out, c.d);
    EXPECT_EQ(out, std::string("x") + c.want) << c.want;
  }
}

// A track 1000 units wide from x 100; the present is at now.
TEST(Bar, DragsPanFromWhereTheDragBegan) {
  const Time now = Time(std::chrono::hours(500000));
  const Window live = Live(Hour);
  // 100 of 1000 units is a tenth of the hour, so dragging right moves the end 6 minutes back.
  Window right = Drag(live, 500, 600, 1000, now);
  EXPECT_FALSE(right.Live);
  EXPECT_EQ(right.End, now - std::chrono::minutes(6));
  EXPECT_EQ(right.Span, Hour);
  // Back to where it began: ending at the present, still fixed.
  Window back = Drag(live, 500, 500, 1000, now);
  EXPECT_EQ(back, (Window{now, Hour, false}));
  // Leftwards stops at the present.
  EXPECT_EQ(Drag(right, 500, 100, 1000, now), (Window{now, Hour, false}));
  // A track of no width moves nothing.
  for (float w : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) EXPECT_EQ(Drag(live, 500, 600, w, now), live);
}

TEST(Bar, TheWheelZoomsAboutTheTimeUnderThePointer) {
  const Time now = Time(std::chrono::hours(500000));
  const Window live = Live(Hour);
  // One step at a rate of ln 2 halves the span, which keeps the expected times round.
  const double f = WheelFactor(1, std::log(2.0));
  EXPECT_DOUBLE_EQ(f, 0.5);
  // Over the legend and the track's last 4 units: the end, so it stays live.
  for (float x : {1096.5f, 1100.0f, 1300.0f}) {
    // 1096.5 is 3.5 units short of the track's end, or 12.6 s before now. Without the snap to the
    // end, Zoom would return a fixed window.
    Time pivot = WheelPivot(live, x, 100, 1000, now);
    EXPECT_EQ(pivot, now) << x;
    EXPECT_EQ(live.Zoom(f, pivot, now), Live(30 * Minute)) << x;
  }
  // Mid-track: fixed, with the middle time still in the middle.
  Time mid = WheelPivot(live, 600, 100, 1000, now);
  EXPECT_EQ(mid, now - std::chrono::minutes(30));
  Window z = live.Zoom(f, mid, now);
  EXPECT_FALSE(z.Live);
  EXPECT_EQ(z.Span, 30 * Minute);
  // The half hour after the pivot shrinks to 15 minutes.
  EXPECT_EQ(z.End, now - std::chrono::minutes(15));
  // Left of the track: about the start.
  EXPECT_EQ(WheelPivot(live, 20, 100, 1000, now), now - std::chrono::hours(1));
  EXPECT_EQ(WheelPivot(live, 600, 100, 0, now), now);
  // Huge amounts stop at 10 s and 90 days; NaN zooms nothing.
  EXPECT_EQ(live.Zoom(WheelFactor(1e9, 0.1), now, now).Span, kMinSpan);
  EXPECT_EQ(live.Zoom(WheelFactor(-1e9, 0.1), now, now).Span, kMaxSpan);
  EXPECT_EQ(WheelFactor(std::numeric_limits<double>::quiet_NaN(), 0.1), 1);
}

TEST(Bar, ALiveBarRedrawsAsThePresentCrossesAPixel) {
  // The step is the span divided by the device pixels, w times scale, held between 250 ms and 1 s.
  // Eight minutes over 1000 pixels is 480 ms, an hour would be 3.6 s and is cut to 1 s, and 10 s
  // would be 10 ms and is raised. A track without width takes the shortest step.
  struct {
    Duration span;
    float w, scale;
    Duration want;
  } cases[] = {
      {10 * Second, 1000, 1, 250 * Millisecond},
      {Hour, 1000, 1, Second},
      {4 * Minute, 1000, 1, 250 * Millisecond},
      {8 * Minute, 1000, 1, 480 * Millisecond},
      {8 * Minute, 500, 2, 480 * Millisecond},
      {Hour, 0, 1, 250 * Millisecond},
      {Hour, -3, 1, 250 * Millisecond},
  };
  for (const auto& c : cases) EXPECT_EQ(RedrawStep(c.span, c.w, c.scale), c.want) << c.span.Nanoseconds() << " " << c.w;
  // A thirtieth of a second, cut to whole nanoseconds.
  EXPECT_EQ(kBreathStep, Duration(33'333'333));
}

}  // namespace
}  // namespace vantrel::timewin
