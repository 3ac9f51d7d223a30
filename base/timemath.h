#pragma once
// Saturating arithmetic on nanosecond counts and times: a result past the
// range of int64 nanoseconds (about 1677 to 2262) stops at its end instead of
// wrapping. For times read from outside (boot times, recordings) and shifts
// applied to them.
//
// Threading: pure functions.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace vantrel::base {

constexpr int64_t AddSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

constexpr int64_t SubSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

constexpr int64_t MulSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// The product, or nothing when it leaves int64's range.
constexpr std::optional<int64_t> MulChecked(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// d without its fraction, or nothing when it is NaN or outside int64's range.
constexpr std::optional<int64_t> Int64Of(double d) {
  // 2^63 is exact as a double; every double below it converts.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// t + d, saturated.
template <class C>
constexpr std::chrono::time_point<C, std::chrono::nanoseconds> AddSat(std::chrono::time_point<C, std::chrono::nanoseconds> t,
                                                                      std::chrono::nanoseconds d) {
  return std::chrono::time_point<C, std::chrono::nanoseconds>(
      std::chrono::nanoseconds(AddSat(t.time_since_epoch().count(), d.count())));
}

// The wall time count units after the epoch (units of period Unit), saturated.
template <class Unit>
constexpr std::chrono::system_clock::time_point SinceEpochSat(int64_t count) {
  constexpr int64_t perUnit = std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(1)).count();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(MulSat(count, perUnit))));
}

}  // namespace vantrel::base
