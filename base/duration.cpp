/*
 * Turns signed 64-bit nanosecond counts into text and back, and converts and rounds them.
 * Formatting fills a small buffer from its end toward its start, so the digit helpers take the
 * current start index and return the new one. Parsing adds up number-and-unit pairs as an unsigned
 * magnitude and applies the sign at the end, which lets the most negative value through.
 */
#include "base/duration.h"

#include <limits>

namespace vantrel::base {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// 2^63, the magnitude of kMin and one more than kMax: the parser works up to it so that a negative
// duration can reach kMin.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Writes the fraction v / 10^prec (".125", trailing zeros and a bare point
// left out) before buf[w]; returns the new start, v / 10^prec in v.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come off the low end, so print stays false through the trailing zeros: 1500000 with
  // prec 6 writes ".5" and leaves 1 in v.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The time package's own quoting: bytes outside printable ASCII as \xHH.
std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that c >> 4 stays within the hex table for bytes from 0x80 up.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) { return New("time: invalid duration " + quote(orig)); }

// Nanoseconds per unit, 0 for an unknown one. Both the micro sign (U+00B5) and the Greek mu
// (U+03BC) are accepted.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

double Duration::Seconds() const {
  int64_t sec = ns_ / Second.ns_;
  int64_t nsec = ns_ % Second.ns_;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  int64_t min = ns_ / Minute.ns_;
  int64_t nsec = ns_ % Minute.ns_;
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t hour = ns_ / Hour.ns_;
  int64_t nsec = ns_ % Hour.ns_;
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // % takes the sign of ns_, so this moves toward zero: -1500 to a multiple of 1000 is -1500 -
  // -500 = -1000.
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // Doubles in unsigned arithmetic, where twice a remainder below m cannot overflow. An exact half
  // is not less, so it goes away from zero: 1500 by 1000 gives 2000.
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    r = -r;
    if (lessThanHalf(r, m.ns_)) return Duration(ns_ + r);
    if (ns_ - kMin >= m.ns_ - r) return Duration(ns_ - m.ns_ + r);
    return Duration(kMin);
  }
  if (lessThanHalf(r, m.ns_)) return Duration(ns_ - r);
  if (kMax - ns_ >= m.ns_ - r) return Duration(ns_ + m.ns_ - r);
  return Duration(kMax);
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == kMin) return Duration(kMax);
  return Duration(-ns_);
}

void Duration::AppendTo(std::string& out) const {
  // The longest is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negating in unsigned gives kMin its magnitude 2^63, which int64_t cannot hold.
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    // Below a second: the largest unit that keeps an integer part.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // fmtFrac takes nine decimals off u and leaves whole seconds. 3723500000000 gives ".5" and
    // 3723, then 3 s, 2 m and 1 h: "1h2m3.5s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        // Hours are the largest unit: days differ in length.
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string Duration::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return Fail(invalid(orig));
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Tested before the multiplication, so v * 10 plus a digit stays far below 2^64; the test
      // after it catches the last few values above kLimit.
      if (v > kLimit / 10) return Fail(invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); i++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Fail(invalid(orig));  // ".s", "-.s"
    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); i++) {
    }
    if (i == 0) return Fail(New("time: missing unit in duration " + quote(orig)));
    // The unit runs up to the next digit or point, so in "1s 2s" it is "s " with the blank, and
    // unitOf rejects it.
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) return Fail(New("time: unknown unit " + quote(u) + " in duration " + quote(orig)));
    if (v > kLimit / unit) return Fail(invalid(orig));
    v *= unit;
    // For "1.5h" f is 5 and scale 10: 5 * (3600000000000 / 10) adds half an hour to v.
    if (f > 0) {
      // A double holds a fraction of an hour to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(invalid(orig));
    }
    d += v;
    if (d > kLimit) return Fail(invalid(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  // A positive 2^63 is one too many, while the line above turned the same magnitude into kMin.
  if (d > kLimit - 1) return Fail(invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace vantrel::base
