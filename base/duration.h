#pragma once
// A span of time in signed 64-bit nanoseconds, written and read the way the
// program's configuration and messages show it ("1h30m0s", "250ms", "1.5s").
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // Rounded toward zero / to the nearest multiple of m (halves away from
  // zero); unchanged when m <= 0. Round saturates instead of overflowing.
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  // |d|; the smallest duration gives the largest.
  Duration Abs() const;

  // "1h2m3.5s", "1.5ms", "2µs", "0s".
  std::string String() const;
  void AppendTo(std::string& out) const;

  constexpr auto operator<=>(const Duration&) const = default;

  // Arithmetic wraps around like Go's int64 durations.
  constexpr Duration operator-() const { return Duration(static_cast<int64_t>(0 - static_cast<uint64_t>(ns_))); }
  constexpr Duration operator+(Duration o) const {
    return Duration(static_cast<int64_t>(static_cast<uint64_t>(ns_) + static_cast<uint64_t>(o.ns_)));
  }
  constexpr Duration operator-(Duration o) const {
    return Duration(static_cast<int64_t>(static_cast<uint64_t>(ns_) - static_cast<uint64_t>(o.ns_)));
  }
  constexpr Duration operator*(int64_t k) const {
    return Duration(static_cast<int64_t>(static_cast<uint64_t>(ns_) * static_cast<uint64_t>(k)));
  }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
  constexpr Duration& operator-=(Duration o) { return *this = *this - o; }
  constexpr Duration& operator*=(int64_t k) { return *this = *this * k; }
  friend constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000 * 1000};
inline constexpr Duration Second{1000 * 1000 * 1000};
inline constexpr Duration Minute{60 * Second.Nanoseconds()};
inline constexpr Duration Hour{60 * Minute.Nanoseconds()};

// time.ParseDuration: a sign, then one or more decimal numbers each with a
// unit (ns, us, µs, μs, ms, s, m, h): "300ms", "-1.5h", "2h45m", ".5s", "0".
// Errors read as Go's: `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace vantrel::base
