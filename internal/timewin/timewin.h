#pragma once
// The view's time window: live (ending now and moving with it) or fixed,
// with its arithmetic and the text form of a span ("15m", "1d12h"). Windows
// are plain values; the present moment is always passed in.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace vantrel::timewin {

// Wall time with nanosecond precision (the clock's WallTime).
using Time = std::chrono::system_clock::time_point;

inline constexpr base::Duration kMinSpan = 10 * base::Second;
inline constexpr base::Duration kMaxSpan = 90 * 24 * base::Hour;

// The span held within 10 s .. 90 days.
base::Duration clampSpan(base::Duration span);

struct Window {
  Time End{};  // the end of a fixed window; zero while live
  base::Duration Span;
  bool Live = false;

  bool operator==(const Window&) const = default;

  // The same span, live.
  Window GoLive() const;
  // (start, end): end is now for a live window.
  std::pair<Time, Time> Bounds(Time now) const;
  // Now for a live window, else the middle of the window.
  Time Pivot(Time now) const;
  // Moved by fraction of the span (negative: back); a fixed window ending at
  // or before now, with the same span.
  Window Pan(double fraction, Time now) const;
  // The span times factor (clamped), the pivot keeping its relative place;
  // stays live when live and pivoting at now.
  Window Zoom(double factor, Time pivot, Time now) const;
};

// The time bar's arithmetic. Positions are layout units along a track
// that starts at x0 and is w wide; a track 0 or less wide moves nothing.

// A drag from the window `from` that began at x0 and is now at x: panned by
// (x0 − x) / w of the span (rightwards shows earlier times), ending at or
// before now and fixed. Unchanged on a track 0 or less wide.
Window Drag(const Window& from, float x0, float x, float w, Time now);
// The time a wheel zooms about at pointer x: the time under x within the
// window (its start left of the track); the window's end over the track's
// last 4 units and right of it, and on a track 0 or less wide.
Time WheelPivot(const Window& win, float x, float x0, float w, Time now);
// e^(−amount × perNotch): a positive amount (away from the person) shortens
// the span; a huge amount gives 0 or infinity, which Zoom clamps. NaN
// gives 1.
double WheelFactor(double amount, double perNotch);
// How long a live bar waits between frames: the time the present takes to
// cross one physical pixel of the track (w × scale pixels), held to
// 250 ms .. 1 s; 250 ms for a track of no pixels.
base::Duration RedrawStep(base::Duration span, float w, float scale);
// A breathing lens's frame interval, 1/30 s.
inline constexpr base::Duration kBreathStep = base::Duration(33'333'333);

// Live, 15 minutes.
Window Default();
Window Live(base::Duration span);
// Fixed, ending at end or at now when end is later; the span clamped.
Window Until(Time end, base::Duration span, Time now);

// "15m", "6h", "2d", "1d12h": an optional whole count of days before "d",
// then a duration; the total must be positive.
[[nodiscard]] base::Result<base::Duration> ParseSpan(std::string_view text);
// At most two units of d, h, m, s, largest first, with no zero between;
// nothing for a span under one second.
void AppendSpan(std::string& out, base::Duration span);

}  // namespace vantrel::timewin
