/*
 * Computes the time window shown by a view and the gestures that move it. A live window stores
 * only its span and takes its end from the now passed in; Until, Pan and the fixed results of Zoom
 * go through frozen, which caps the end at now. Drag feeds Pan, while WheelPivot and WheelFactor
 * supply the arguments of Zoom. Floating-point results return to integers through saturate, so
 * extreme input ends at a limit instead of overflowing.
 */
#include "internal/timewin/timewin.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strconv.h"
#include "base/timemath.h"

namespace vantrel::timewin {

namespace {

constexpr base::Duration kDay = 24 * base::Hour;

std::chrono::nanoseconds ns(base::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

base::Duration between(Time a, Time b) {  // b - a
  return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// x as nanoseconds, saturated at int64's ends; NaN gives 0.
int64_t saturate(double x) {
  if (x != x) return 0;
  // 2^63 is exact as a double; every double below it converts.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strict, unlike the upper bound, because -2^63 itself fits in an int64.
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Spans up to 90 days stay below 2^53 nanoseconds, so they convert to double exactly and only the
// product rounds.
base::Duration scale(base::Duration d, double factor) {
  return base::Duration(saturate(static_cast<double>(d.Nanoseconds()) * factor));
}

// The span is taken as given; callers clamp it first or pass on the one they have.
Window frozen(Time end, base::Duration span, Time now) { return {std::min(end, now), span, false}; }

}  // namespace

base::Duration clampSpan(base::Duration span) { return std::clamp(span, kMinSpan, kMaxSpan); }

Window Default() { return Live(15 * base::Minute); }
// End stays zero, so two live windows of the same span compare equal.
Window Live(base::Duration span) { return {Time{}, clampSpan(span), true}; }
Window Until(Time end, base::Duration span, Time now) { return frozen(end, clampSpan(span), now); }

// Qualified because inside Window the name Live means the member.
Window Window::GoLive() const { return timewin::Live(Span); }

std::pair<Time, Time> Window::Bounds(Time now) const {
  Time end = Live ? now : End;
  return {end - ns(Span), end};
}

Time Window::Pivot(Time now) const {
  if (Live) return now;
  return Bounds(now).first + ns(Span / 2);
}

// The result is fixed even for a fraction of 0. With a span of one hour, -0.25 moves the end back
// 15 minutes.
Window Window::Pan(double fraction, Time now) const {
  Time end = Bounds(now).second;
  return frozen(base::AddSat(end, ns(scale(Span, fraction))), Span, now);
}

Window Window::Zoom(double factor, Time pivot, Time now) const {
  auto [start, end] = Bounds(now);
  base::Duration span = clampSpan(scale(Span, factor));
  // Pivot returns exactly now for a live window, and so does WheelPivot at the right end, so those
  // zooms stay live.
  if (Live && pivot == end) return timewin::Live(span);
  // The offset grows by the clamped span over the old one, not by factor, so the pivot holds its
  // place at the limits too. For 12:00 to 13:00, pivot 12:15 and factor 2, it goes from 15 to 30
  // minutes, giving 11:45 to 13:45 before the cap at now.
  base::Duration offset = between(start, pivot);
  if (span != Span) {
    // an unchanged span keeps the offset exactly; floating point might not
    offset = base::Duration(saturate(static_cast<double>(offset.Nanoseconds()) /
                                     static_cast<double>(Span.Nanoseconds()) * static_cast<double>(span.Nanoseconds())));
  }
  int64_t until = base::AddSat(base::SubSat(pivot.time_since_epoch().count(), offset.Nanoseconds()), span.Nanoseconds());
  return frozen(Time(std::chrono::nanoseconds(until)), span, now);
}

Window Drag(const Window& from, float x0, float x, float w, Time now) {
  // Written as a negation so that a NaN width is caught as well.
  if (!(w > 0)) return from;
  // Dragging from 100 to 200 on a track 400 wide gives -0.25, a quarter of the span back. The
  // distance is measured from the start of the drag, so from must be the window as it was then.
  float dx = x0 - x;
  double fraction = static_cast<double>(dx) / static_cast<double>(w);
  if (!std::isfinite(fraction)) return from;
  return from.Pan(fraction, now);
}

Time WheelPivot(const Window& win, float x, float x0, float w, Time now) {
  auto [start, end] = win.Bounds(now);
  if (!(w > 0) || !(x < x0 + w - 4)) return end;
  double t = static_cast<double>((x - x0) / w);
  if (!(t > 0)) t = 0;  // left of the track, and NaN
  int64_t off = saturate(static_cast<double>(win.Span.Nanoseconds()) * t);
  return Time(std::chrono::nanoseconds(base::AddSat(start.time_since_epoch().count(), off)));
}

double WheelFactor(double amount, double perNotch) {
  // An amount of 1 at 0.1 per notch gives about 0.905, a span some 10% shorter.
  double f = std::exp(-amount * perNotch);
  return f == f ? f : 1;  // 0 and infinity clamp the span; NaN zooms nothing
}

base::Duration RedrawStep(base::Duration span, float w, float scale) {
  constexpr base::Duration kFastest = 250 * base::Millisecond, kSlowest = base::Second;
  float px = w * scale;
  if (!(px > 0)) return kFastest;
  // 15 minutes over 1800 pixels is 0.5 s a pixel; an hour over 1000 would be 3.6 s and is held to
  // one second.
  auto step = base::Duration(saturate(static_cast<double>(span.Nanoseconds()) / static_cast<double>(px)));
  return std::clamp(step, kFastest, kSlowest);
}

base::Result<base::Duration> ParseSpan(std::string_view text) {
  base::Duration days;
  std::string_view rest = text;
  if (size_t d = text.find('d'); d != std::string_view::npos) {
    std::string_view count = text.substr(0, d);
    std::string_view digits = count;
    // The sign belongs to the days alone: "-1d36h" is 36 hours less 24, so 12 hours.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty() &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) return base::Fail(base::New("span: want a count of days before d"));
    int64_t n = 0;
    bool overflow = false;
    for (char c : digits) {
      // Once set, overflow stops further arithmetic, so a wrapped n is not used.
      overflow = overflow || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n);
    }
    int64_t nanos = 0;
    // 106751 days is the most that fits in 64-bit nanoseconds.
    overflow = overflow || __builtin_mul_overflow(n, kDay.Nanoseconds(), &nanos);
    if (overflow) return base::Fail(base::Errorf("span: %q days are too many", count));
    days = base::Duration(count[0] == '-' ? -nanos : nanos);
    rest = text.substr(d + 1);
  }
  base::Duration more;
  if (!rest.empty()) {
    auto parsed = base::ParseDuration(rest);
    if (!parsed) return base::Fail(parsed.error());
    more = *parsed;
  }
  int64_t total = 0;
  if (__builtin_add_overflow(days.Nanoseconds(), more.Nanoseconds(), &total)) {
    return base::Fail(base::Errorf("span: %q is too long", text));
  }
  if (total <= 0) return base::Fail(base::New("span must be positive"));
  return base::Duration(total);
}

void AppendSpan(std::string& out, base::Duration span) {
  struct Unit {
    base::Duration size;
    char letter;
  };
  static constexpr Unit kUnits[] = {{kDay, 'd'}, {base::Hour, 'h'}, {base::Minute, 'm'}, {base::Second, 's'}};
  int written = 0;
  for (const Unit& u : kUnits) {
    int64_t count = span / u.size;
    // Leading zero units are skipped, but a zero after the first written unit ends the text: 1 day
    // and 5 minutes gives "1d". What remains is dropped, not rounded.
    if (written > 0 && count == 0) break;
    if (count <= 0) continue;
    base::AppendInt(out, count);
    out += u.letter;
    span -= u.size * count;
    if (++written == 2) break;
  }
}

}  // namespace vantrel::timewin
