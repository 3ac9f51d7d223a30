/*
 * Turns numbers into short display text, works out what one step of the last shown digit is worth,
 * and reads typed text with a suffix back into base units. Append takes the sign off, finds the
 * prefix table by unit index, rounds within the chosen prefix and moves up one prefix when
 * rounding reaches it. Step repeats the same choice of prefix and decimals, so the two must change
 * together. Parse has a suffix table of its own: a prefix added for output is not read back until
 * it is added there too. No state is kept between calls.
 */
#include "sdk/units/units.h"

#include <charconv>
#include <cmath>
#include <span>

#include "base/strconv.h"
#include "sdk/model/value.h"

namespace vantrel::units {

namespace {

// Indexes of the unit table.
enum UnitIndex : int {
  // These are compared with what model::unitIndex returns, so the numbers must stay in step with
  // it.
  kNone = 0,
  kBytes = 1,
  kBytesPerSecond = 2,
  kBits = 3,
  kBitsPerSecond = 4,
  kPercent = 5,
  kRatio = 6,
  kSeconds = 7,
  kCount = 8,
  kPerSecond = 9,
  kCelsius = 10,
  kWatts = 11,
  kWattHours = 12,
  kVolts = 13,
  kAmperes = 14,
  kHertz = 15,
  kLux = 16,
  kPascals = 17,
  kPPM = 18,
  kMicrograms = 19,
  kDBm = 20,
};

// Entries of one table must rise in factor, because shown() keeps the last one that is not above
// the value. The suffix brings its own leading space; the count prefixes have none and stick to
// the number.
struct Prefix {
  double factor;
  std::string_view suffix;
};

// base is the index of the entry with factor 1, which is 3 for seconds and 2 for amperes. It names
// the unit for zero and for exponent form, where no prefix is applied.
struct Scale {
  std::span<const Prefix> prefixes;
  int base;
};

constexpr double KiB = 1024.0;
constexpr Prefix kCountP[] = {{1, ""}, {1e3, "k"}, {1e6, "M"}, {1e9, "G"}, {1e12, "T"}, {1e15, "P"}, {1e18, "E"}};
constexpr Prefix kBitsP[] = {{1, " bit"},   {1e3, " kbit"},  {1e6, " Mbit"},
                             {1e9, " Gbit"}, {1e12, " Tbit"}, {1e15, " Pbit"}};
constexpr Prefix kBytesP[] = {{1, " B"},
                              {KiB, " KiB"},
                              {KiB * KiB, " MiB"},
                              {KiB * KiB * KiB, " GiB"},
                              {KiB * KiB * KiB * KiB, " TiB"},
                              {KiB * KiB * KiB * KiB * KiB, " PiB"},
                              {KiB * KiB * KiB * KiB * KiB * KiB, " EiB"}};
constexpr Prefix kSecondsP[] = {{1e-9, " ns"}, {1e-6, " \u00b5s"}, {1e-3, " ms"}, {1, " s"},
                                {60, " min"},  {3600, " h"},       {86400, " d"}};
constexpr Prefix kWattsP[] = {{1e-3, " mW"}, {1, " W"}, {1e3, " kW"}, {1e6, " MW"}, {1e9, " GW"}};
constexpr Prefix kWattHoursP[] = {{1, " Wh"}, {1e3, " kWh"}, {1e6, " MWh"}, {1e9, " GWh"}, {1e12, " TWh"}};
constexpr Prefix kVoltsP[] = {{1e-3, " mV"}, {1, " V"}, {1e3, " kV"}};
constexpr Prefix kAmperesP[] = {{1e-6, " \u00b5A"}, {1e-3, " mA"}, {1, " A"}, {1e3, " kA"}};
constexpr Prefix kHertzP[] = {{1, " Hz"}, {1e3, " kHz"}, {1e6, " MHz"}, {1e9, " GHz"}};
constexpr Prefix kLuxP[] = {{1, " lx"}, {1e3, " klx"}};
constexpr Prefix kPascalsP[] = {{1, " Pa"}, {100, " hPa"}};

constexpr Scale kCount_{kCountP, 0}, kBits_{kBitsP, 0}, kBytes_{kBytesP, 0}, kSeconds_{kSecondsP, 3},
    kWatts_{kWattsP, 1}, kWattHours_{kWattHoursP, 0}, kVolts_{kVoltsP, 1}, kAmperes_{kAmperesP, 2},
    kHertz_{kHertzP, 0}, kLux_{kLuxP, 0}, kPascals_{kPascalsP, 0};

// The scale of a unit index and whether it is a rate; null when unscaled.
const Scale* scaleOf(int unit, bool* rate) {
  *rate = false;
  // A rate shares the table of its plain unit: its case sets the flag and falls through, and
  // appendScaled adds "/s" after the suffix.
  switch (unit) {
    case kBytesPerSecond:
      *rate = true;
      [[fallthrough]];
    case kBytes:
      return &kBytes_;
    case kBitsPerSecond:
      *rate = true;
      [[fallthrough]];
    case kBits:
      return &kBits_;
    case kPerSecond:
      *rate = true;
      [[fallthrough]];
    case kCount:
      return &kCount_;
    case kSeconds:
      return &kSeconds_;
    case kWatts:
      return &kWatts_;
    case kWattHours:
      return &kWattHours_;
    case kVolts:
      return &kVolts_;
    case kAmperes:
      return &kAmperes_;
    case kHertz:
      return &kHertz_;
    case kLux:
      return &kLux_;
    case kPascals:
      return &kPascals_;
    default:
      return nullptr;
  }
}

std::string_view plainSuffix(int unit) {
  switch (unit) {
    case kCelsius:
      return " \u00b0C";
    case kPPM:
      return " ppm";
    case kMicrograms:
      return " \u00b5g/m\u00b3";
    case kDBm:
      return " dBm";
    default:
      return "";
  }
}

// A double holds the powers of ten exactly up to 1e22 and no further, so the table ends there.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

double pow10(int n) {
  if (n >= 0 && n <= 22) return kPow10[n];
  if (n < 0 && n >= -22) return 1.0 / kPow10[-n];
  return std::pow(10.0, n);
}

// x * 10^n with exact powers where there are.
double scale10(double x, int n) {
  // Dividing by an exact power rounds once, while multiplying by an inexact reciprocal would add
  // an error of its own and could tip the last digit.
  if (n >= 0) return n <= 22 ? x * kPow10[n] : x * std::pow(10.0, n);
  return -n <= 22 ? x / kPow10[-n] : x * std::pow(10.0, n);
}

struct Rounded {
  int d;
  double v;
};

// Starts from two decimals, drops one for each digit beyond the first before the point and adds
// one for each leading zero. 12.345 gives d 1 and v 12.3; 0.012345 gives d 4 and v 0.0123. d stops
// at 0, so 1234.5 keeps its whole digits and becomes 1235. Halves round away from zero. x must not
// be negative.
Rounded round3(double x) {
  int d = 2;
  for (double c = x; c >= 10 && d > 0; c /= 10) d--;
  for (double c = x; c > 0 && c < 1; c *= 10) d++;
  return {d, scale10(std::round(scale10(x, d)), -d)};
}

void appendFixed(std::string& out, int d, double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, d);
  char* end = r.ptr;
  // Zeros are trimmed only from a fraction: 1.50 becomes 1.5 and 2.00 becomes 2, but 100 with d 0
  // must keep its zeros.
  if (d > 0) {
    while (end > buf && end[-1] == '0') end--;
    if (end > buf && end[-1] == '.') end--;
  }
  out.append(buf, end);
}

void appendExponent(std::string& out, double x) {
  // x must be above zero, since log10 of zero is not finite and could not be cast to int; both
  // callers see to that.
  int e = static_cast<int>(std::floor(std::log10(x)));
  double m = std::round(scale10(x, -e) * 100) / 100;
  // Rounding can carry the mantissa to 10: 9.999e20 gives 10 here, which is rewritten as 1 with
  // exponent 21.
  if (m >= 10) {
    m /= 10;
    e++;
  }
  appendFixed(out, 2, m);
  out += 'e';
  base::AppendInt(out, e);
}

void appendSignificant(std::string& out, double x) {
  // significantStep tests the same two limits; if they drift apart, Step reports the wrong digit.
  if (x != 0 && (x >= 1e15 || x < 1e-6)) {
    appendExponent(out, x);
    return;
  }
  Rounded r = round3(x);
  appendFixed(out, r.d, r.v);
}

struct Shown {
  int i;
  double a;
};

// Picks the largest prefix not above x, or the first one when x is below them all, so 0.0005 W
// shows as 0.5 mW. x must be finite and not negative.
Shown shown(const Scale& s, double x) {
  const auto& p = s.prefixes;
  int i = s.base;
  // Zero is below every factor and would end up on the first prefix as "0 ns"; the base entry
  // makes it "0 s".
  if (x != 0) {
    i = 0;
    for (int j = 0; j < static_cast<int>(p.size()); j++) {
      if (p[j].factor <= x) i = j;
    }
  }
  double a = round3(x / p[i].factor).v;
  // Rounding may reach the next prefix: 59.99 s rounds to 60 and becomes 1 min, and 999.5 becomes
  // 1k. The test for 1000 is for binary prefixes: 1000 B is short of 1024 but would need four
  // digits, so it moves up to 0.977 KiB.
  if (i + 1 < static_cast<int>(p.size()) && (a >= 1000 || p[i + 1].factor <= p[i].factor * a)) {
    return {i + 1, p[i].factor * a / p[i + 1].factor};
  }
  return {i, a};
}

void appendScaled(std::string& out, const Scale& s, double x, bool rate) {
  Shown sh = shown(s, x);
  // Only the last prefix can leave so large a number, since elsewhere shown() has moved up. 1.2e24
  // bytes are over a million EiB, so x itself is printed in the base unit as "1.2e24 B".
  if (sh.a >= 1e6) {
    appendExponent(out, x);
    out += s.prefixes[s.base].suffix;
  } else {
    appendSignificant(out, sh.a);
    out += s.prefixes[sh.i].suffix;
  }
  if (rate) out += "/s";
}

// The exponent form has two decimals in its mantissa, so 2.5e-7 steps by 1e-9. In fixed form the
// step follows the decimals of round3: 12.34 has one, giving 0.1. y must be above zero.
double significantStep(double y) {
  if (y >= 1e15 || y < 1e-6) return pow10(static_cast<int>(std::floor(std::log10(y))) - 2);
  return 1.0 / pow10(round3(y).d);
}

// Reading suffixes.
enum class Family : uint8_t {
  None,
  Bytes,
  Bits,
  Seconds,
  Count,
  Percent,
  Celsius,
  Watts,
  WattHours,
  Volts,
  Amperes,
  Hertz,
  Lux,
  Pascals,
  PPM,
  Micrograms,
  DBm
};

struct Suffix {
  std::string_view text;
  Family family;
  double factor;
};

// Texts must match exactly, including case, after Parse has cut off any "/s". The micro sign is
// U+00B5, with "us" as a second spelling for seconds; the Greek letter U+03BC matches nothing.
constexpr Suffix kSuffixes[] = {
    {"B", Family::Bytes, 1},
    {"KiB", Family::Bytes, KiB},
    {"MiB", Family::Bytes, KiB * KiB},
    {"GiB", Family::Bytes, KiB * KiB * KiB},
    {"TiB", Family::Bytes, KiB * KiB * KiB * KiB},
    {"PiB", Family::Bytes, KiB * KiB * KiB * KiB * KiB},
    {"EiB", Family::Bytes, KiB * KiB * KiB * KiB * KiB * KiB},
    {"bit", Family::Bits, 1},
    {"kbit", Family::Bits, 1e3},
    {"Mbit", Family::Bits, 1e6},
    {"Gbit", Family::Bits, 1e9},
    {"Tbit", Family::Bits, 1e12},
    {"Pbit", Family::Bits, 1e15},
    {"ns", Family::Seconds, 1e-9},
    {"\u00b5s", Family::Seconds, 1e-6},
    {"us", Family::Seconds, 1e-6},
    {"ms", Family::Seconds, 1e-3},
    {"s", Family::Seconds, 1},
    {"min", Family::Seconds, 60},
    {"h", Family::Seconds, 3600},
    {"d", Family::Seconds, 86400},
    {"k", Family::Count, 1e3},
    {"M", Family::Count, 1e6},
    {"G", Family::Count, 1e9},
    {"T", Family::Count, 1e12},
    {"%", Family::Percent, 1},
    {"\u00b0C", Family::Celsius, 1},
    {"mW", Family::Watts, 1e-3},
    {"W", Family::Watts, 1},
    {"kW", Family::Watts, 1e3},
    {"MW", Family::Watts, 1e6},
    {"GW", Family::Watts, 1e9},
    {"Wh", Family::WattHours, 1},
    {"kWh", Family::WattHours, 1e3},
    {"MWh", Family::WattHours, 1e6},
    {"GWh", Family::WattHours, 1e9},
    {"TWh", Family::WattHours, 1e12},
    {"mV", Family::Volts, 1e-3},
    {"V", Family::Volts, 1},
    {"kV", Family::Volts, 1e3},
    {"\u00b5A", Family::Amperes, 1e-6},
    {"mA", Family::Amperes, 1e-3},
    {"A", Family::Amperes, 1},
    {"kA", Family::Amperes, 1e3},
    {"Hz", Family::Hertz, 1},
    {"kHz", Family::Hertz, 1e3},
    {"MHz", Family::Hertz, 1e6},
    {"GHz", Family::Hertz, 1e9},
    {"lx", Family::Lux, 1},
    {"klx", Family::Lux, 1e3},
    {"Pa", Family::Pascals, 1},
    {"hPa", Family::Pascals, 100},
    {"ppm", Family::PPM, 1},
    {"\u00b5g/m\u00b3", Family::Micrograms, 1},
    {"dBm", Family::DBm, 1},
};

// The family of a unit and whether it takes rate suffixes.
Family familyOf(int unit, bool* rate) {
  *rate = false;
  switch (unit) {
    case kBytesPerSecond:
      *rate = true;
      [[fallthrough]];
    case kBytes:
      return Family::Bytes;
    case kBitsPerSecond:
      *rate = true;
      [[fallthrough]];
    case kBits:
      return Family::Bits;
    case kPerSecond:
      *rate = true;
      [[fallthrough]];
    case kCount:
      return Family::Count;
    case kSeconds:
      return Family::Seconds;
    // Both read "%"; Parse tells them apart again by unit index to divide for a ratio.
    case kPercent:
    case kRatio:
      return Family::Percent;
    case kCelsius:
      return Family::Celsius;
    case kWatts:
      return Family::Watts;
    case kWattHours:
      return Family::WattHours;
    case kVolts:
      return Family::Volts;
    case kAmperes:
      return Family::Amperes;
    case kHertz:
      return Family::Hertz;
    case kLux:
      return Family::Lux;
    case kPascals:
      return Family::Pascals;
    case kPPM:
      return Family::PPM;
    case kMicrograms:
      return Family::Micrograms;
    case kDBm:
      return Family::DBm;
    default:
      *rate = true;
      // A unit without a family takes suffixes of every family, with or without "/s".
      return Family::None;
  }
}

std::optional<double> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto r = base::ParseFloat(s);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

void Append(std::string& buf, std::string_view unit, double x) {
  if (std::isnan(x)) {
    buf += "\u2013";
    return;
  }
  if (std::isinf(x)) {
    buf += x > 0 ? "\u221e" : "-\u221e";
    return;
  }
  // From here on x is a magnitude, which the prefix search and round3 need. Rounding is thus the
  // same on both sides of zero: -67.25 gives -67.3.
  if (x < 0) {
    buf += '-';
    x = -x;
  }
  if (x == 0) x = 0;  // no sign for -0
  int u = model::unitIndex(unit);
  bool rate = false;
  if (const Scale* s = scaleOf(u, &rate)) {
    appendScaled(buf, *s, x, rate);
  } else if (u == kPercent) {
    appendSignificant(buf, x);
    buf += '%';
  } else if (u == kRatio) {
    appendSignificant(buf, x * 100);
    buf += '%';
  } else {
    appendSignificant(buf, x);
    buf += plainSuffix(u);
  }
}

void AppendValue(std::string& buf, const model::Value& v) {
  switch (v.Type()) {
    case model::Type::Number:
      Append(buf, v.UnitName(), v.Num());
      return;
    case model::Type::List: {
      buf += '[';
      bool first = true;
      for (const model::Value& e : v.List()) {
        if (!first) buf += ", ";
        first = false;
        // Recursion gives each number its own unit and an inner list its own brackets.
        AppendValue(buf, e);
      }
      buf += ']';
      return;
    }
    default:
      v.Append(buf);
  }
}

std::string ValueString(const model::Value& v) {
  if (v.Type() == model::Type::String) return std::string(v.Str());
  std::string s;
  AppendValue(s, v);
  return s;
}

void AppendCount(std::string& buf, int64_t n) {
  // Negating as unsigned wraps instead of overflowing, so INT64_MIN correctly yields
  // 9223372036854775808.
  uint64_t m = static_cast<uint64_t>(n);
  if (n < 0) {
    buf += '-';
    m = 0 - m;
  }
  // Twenty digits hold the largest uint64_t. They are stored lowest first and written out
  // backwards.
  char digits[20];
  int nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  for (int i = nd - 1; i >= 0; i--) {
    buf += digits[i];
    // i is the count of digits still to come: for 1234567 commas follow the 1 at i 6 and the 4 at
    // i 3.
    if (i > 0 && i % 3 == 0) buf += ',';
  }
}

// Takes the step of the number as displayed and scales it back: 1536 bytes show as 1.5 KiB, whose
// step of 0.01 is 10.24 bytes. The sign has no effect.
double Step(std::string_view unit, double x) {
  x = std::fabs(x);
  if (x == 0 || std::isnan(x) || std::isinf(x)) return 0;
  int u = model::unitIndex(unit);
  bool rate = false;
  if (const Scale* s = scaleOf(u, &rate)) {
    Shown sh = shown(*s, x);
    if (sh.a >= 1e6) return significantStep(x);
    return significantStep(sh.a) * s->prefixes[sh.i].factor;
  }
  // Append shows a ratio times 100, so the step is taken there and divided back: 0.1234 shows as
  // 12.3%, a step of 0.001.
  if (u == kRatio) return significantStep(100 * x) / 100;
  return significantStep(x);
}

std::optional<double> Parse(std::string_view text, std::string_view unit) {
  // Text that is a number as a whole is taken as base units, whatever the unit. This also lets in
  // forms the scan below would cut short, such as "inf" and "0x1p4".
  if (auto n = number(text)) return n;
  size_t end = text.find_first_not_of("0123456789.+-eE");
  if (end == std::string_view::npos) end = text.size();
  std::optional<double> n;
  size_t len = end;
  // An "E" may belong to the number or to the suffix, so the longest start that reads as a number
  // wins: "2EiB" fails as "2E" and then gives 2 with "EiB". "1e999" is cut to 1e99, and the
  // leftover "9" matches no suffix.
  for (; len > 0; len--) {
    if ((n = number(text.substr(0, len)))) break;
  }
  if (!n) return std::nullopt;
  std::string_view suffix = text.substr(len);
  bool isRate = false;
  // A lone "/s" is left as it is and matches no suffix, so "5/s" is not read.
  if (suffix.size() > 2 && suffix.ends_with("/s")) {
    isRate = true;
    suffix.remove_suffix(2);
  }
  int u = model::unitIndex(unit);
  bool acceptsRate = false;
  Family fam = familyOf(u, &acceptsRate);
  for (const Suffix& s : kSuffixes) {
    if (s.text != suffix) continue;
    // The check goes one way: a rate unit also takes a suffix without "/s", but a plain unit
    // refuses one that has it.
    if (isRate && !acceptsRate) return std::nullopt;
    if (fam != Family::None && fam != s.family) return std::nullopt;
    if (u == kRatio && s.family == Family::Percent) return *n / 100;
    return *n * s.factor;
  }
  return std::nullopt;
}

}  // namespace vantrel::units
