/*
 * Converts between Unix nanoseconds and RFC 3339 text. Formatting splits the count into whole
 * seconds and a non-negative nanosecond part, takes the date fields from localtime_r or from its
 * own day arithmetic, and appends padded numbers. Parsing moves a cursor through the text and
 * keeps the first error, which turns the later steps into no-ops. Date and clock ranges are
 * checked once the whole text has matched, and the fields are then folded into seconds, less the
 * offset, and scaled with overflow checks.
 */
#include "base/timefmt.h"

#include <time.h>

#include "base/strconv.h"

namespace vantrel::base {

namespace {

constexpr int64_t kNanos = 1000000000;
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

// Rounds down where C++ division rounds toward zero: floorDiv(-1, 86400) is -1, so a second before
// 1970 falls in the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, which puts the leap day last: 2000-02-29 counts as year 1999, day
  // 365 from zero.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would be 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 to 9 are March to December; 10 and 11 are January and February, which belong to the next
  // civil year, hence the added one below.
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool leapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  // month must be 1 to 12; ParseRFC3339 checks that before it calls.
  return days[month - 1];
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  int n = 0;
  // Negating as unsigned avoids overflow for the lowest int64, and 20 digits hold any uint64.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0) out += '-';
  // The sign is not counted in the width: -5 at width 4 gives "-0005".
  for (int i = n; i < width; i++) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

void AppendRFC3339(std::string& out, int64_t unixNano, TimeFraction frac, TimeZone zone) {
  int64_t sec = unixNano / kNanos;
  int64_t nsec = unixNano % kNanos;
  // Borrows a second so that the fraction counts forward: -1 ns becomes second -1 with 999999999
  // ns.
  if (nsec < 0) {
    sec--;
    nsec += kNanos;
  }
  int64_t year;
  int month, day, hour, minute, second;
  long offset = 0;
  struct tm tm {};
  time_t t = static_cast<time_t>(sec);
  // When localtime_r fails, the UTC branch runs with offset still 0, so the text stays correct and
  // ends in "Z".
  if (zone == TimeZone::Local && localtime_r(&t, &tm) != nullptr) {
    year = int64_t{tm.tm_year} + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
    hour = tm.tm_hour;
    minute = tm.tm_min;
    second = tm.tm_sec;
    offset = tm.tm_gmtoff;
  } else {
    int64_t days = floorDiv(sec, 86400);
    int64_t rem = sec - days * 86400;
    Civil c = civilFromDays(days);
    year = c.year;
    month = c.month;
    day = c.day;
    hour = static_cast<int>(rem / 3600);
    minute = static_cast<int>(rem / 60 % 60);
    second = static_cast<int>(rem % 60);
  }
  appendDigits(out, year, 4);
  out += '-';
  appendDigits(out, month, 2);
  out += '-';
  appendDigits(out, day, 2);
  out += 'T';
  appendDigits(out, hour, 2);
  out += ':';
  appendDigits(out, minute, 2);
  out += ':';
  appendDigits(out, second, 2);
  if (frac == TimeFraction::Millis) {
    out += '.';
    // Cut, not rounded: 999999999 ns gives "999", so the second never has to carry.
    appendDigits(out, nsec / 1000000, 3);
  } else if (frac == TimeFraction::Nano && nsec != 0) {
    char digits[9];
    int64_t v = nsec;
    // Fills all nine places, so 5000000 ns is "005000000" and then "005". A nonzero nsec
    // guarantees a digit at which the trimming stops.
    for (int i = 8; i >= 0; i--, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    int n = 9;
    while (digits[n - 1] == '0') n--;
    out += '.';
    out.append(digits, n);
  }
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // Minutes of the offset; seconds of old local mean times are dropped.
  long m = offset / 60;
  // The sign goes out before m is made positive: -12600 s is -210 minutes, written "-03:30".
  out += m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  appendDigits(out, m / 60, 2);
  out += ':';
  appendDigits(out, m % 60, 2);
}

namespace {

// A cursor over the text. A failed element leaves pos at its start, so the error quotes the text
// from there on.
struct Parser {
  std::string_view s;
  size_t pos = 0;
  Error err;

  void syntax(const char* elem) {
    if (err) return;
    std::string text = "parsing time ";
    AppendQuote(text, s);
    text += " as ";
    AppendQuote(text, kLayout);
    text += ": cannot parse ";
    AppendQuote(text, s.substr(pos));
    text += " as ";
    AppendQuote(text, elem);
    err = New(std::move(text));
  }
  void range(const char* what) {
    if (err) return;
    std::string text = "parsing time ";
    AppendQuote(text, s);
    text += ": ";
    text += what;
    text += " out of range";
    err = New(std::move(text));
  }
  int number(int width, const char* elem) {
    if (err) return 0;
    int v = 0;
    for (int i = 0; i < width; i++) {
      if (pos + i >= s.size() || s[pos + i] < '0' || s[pos + i] > '9') {
        syntax(elem);
        return 0;
      }
      v = v * 10 + (s[pos + i] - '0');
    }
    pos += width;
    return v;
  }
  void literal(char c) {
    if (err) return;
    if (pos >= s.size() || s[pos] != c) {
      char elem[2] = {c, 0};
      syntax(elem);
      return;
    }
    pos++;
  }
};

}  // namespace

Result<int64_t> ParseRFC3339(std::string_view s) {
  Parser p{s};
  int year = p.number(4, "2006");
  p.literal('-');
  int month = p.number(2, "01");
  p.literal('-');
  int day = p.number(2, "02");
  p.literal('T');
  int hour = p.number(2, "15");
  p.literal(':');
  int minute = p.number(2, "04");
  p.literal(':');
  int second = p.number(2, "05");
  int64_t nsec = 0;
  // A point with no digit after it is left for the zone step, which reports it as part of the bad
  // zone.
  if (!p.err && p.pos + 1 < s.size() && s[p.pos] == '.' && s[p.pos + 1] >= '0' && s[p.pos + 1] <= '9') {
    p.pos++;
    int digits = 0;
    for (; p.pos < s.size() && s[p.pos] >= '0' && s[p.pos] <= '9'; p.pos++, digits++)
      if (digits < 9) nsec = nsec * 10 + (s[p.pos] - '0');
    // Scales short fractions up to nanoseconds: "5" becomes 500000000.
    for (; digits < 9; digits++) nsec *= 10;
  }
  int64_t offset = 0;
  if (!p.err) {
    if (p.pos < s.size() && s[p.pos] == 'Z') {
      p.pos++;
    } else if (p.pos < s.size() && (s[p.pos] == '+' || s[p.pos] == '-')) {
      size_t start = p.pos;
      bool neg = s[p.pos] == '-';
      p.pos++;
      int oh = p.number(2, "Z07:00");
      p.literal(':');
      int om = p.number(2, "Z07:00");
      // Replaces the inner error so that the message quotes the zone from its sign: "+0100" rather
      // than "00".
      if (p.err) {
        p.err = Error();
        p.pos = start;
        p.syntax("Z07:00");
      } else if (oh > 23 || om > 59) {
        p.range("time zone offset");
      }
      // "-05:30" gives -19800, which is subtracted below and so moves the time later, to UTC.
      offset = (int64_t{oh} * 60 + om) * 60 * (neg ? -1 : 1);
    } else {
      p.syntax("Z07:00");
    }
  }
  if (!p.err && p.pos != s.size()) {
    std::string text = "parsing time ";
    AppendQuote(text, s);
    text += ": extra text: ";
    AppendQuote(text, s.substr(p.pos));
    return Fail(New(std::move(text)));
  }
  if (!p.err) {
    // The month goes first because daysIn uses it as an index.
    if (month < 1 || month > 12) p.range("month");
    else if (day < 1 || day > daysIn(month, year)) p.range("day");
    else if (hour > 23) p.range("hour");
    else if (minute > 59) p.range("minute");
    else if (second > 59) p.range("second");
  }
  if (p.err) return Fail(p.err);
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The lowest time splits into -9223372037 s and 145224192 ns, and those seconds alone overflow
  // as nanoseconds. Moved to -9223372036 s and -854775808 ns, the sum fits exactly.
  if (secs < 0 && nsec > 0) {
    secs++;  // keeps the product in range near the lowest time
    nsec -= kNanos;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, kNanos, &ns) || __builtin_add_overflow(ns, nsec, &ns)) {
    p.range("time");  // beyond what Unix nanoseconds hold (years 1677 to 2262)
    return Fail(p.err);
  }
  return ns;
}

}  // namespace vantrel::base
