/*
 * Writes numbers and text as literals and reads them back, appending to a caller's string in one
 * direction and returning a Result in the other. AppendFloat deals with sign and special values
 * first, then picks hex, shortest digits or a given precision; ParseFloat rebuilds its input in
 * the form std::from_chars accepts. AppendQuote and AppendQuoteRune share appendEscaped, and
 * Unquote decodes through unquoteChar. ParseInt takes off the sign and leaves the digits to
 * parseUint, passing its own name and whole input for the error text. The number parsers build
 * their errors with numError, while Unquote returns ErrSyntax bare.
 */
#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace vantrel::base {

namespace {

// Shortest decimal digits of v (positive, finite) and the position of the
// decimal point: v = 0.d1d2d3... * 10^dp.
struct Digits {
  // Not terminated; nd counts the digits. A double needs at most 17 to read back exactly.
  char d[32];
  int nd = 0;
  int dp = 0;
};

// Takes the digits from scientific notation: 1234.5 comes as 1.2345e+03, which gives the digits
// 12345 and, from exponent 3, dp = 4, as in 0.12345 * 10^4.
Digits shortestDigits(double v, int bits) {
  char buf[64];
  // A float must be converted as a float: the shortest digits that identify it as a double would
  // be longer, for example for 0.1f.
  std::to_chars_result r = bits == 32
      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  const char* end = r.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.nd++] = *p;
    p++;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  if (p < end && *p == 'e') std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  while (out.nd > 1 && out.d[out.nd - 1] == '0') out.nd--;
  out.dp = exp + 1;
  return out;
}

void appendExp(std::string& out, int exp, char e) {
  out += e;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits: 5 gives e+05, -7 gives e-07 and 100 gives e+100.
  if (exp < 10) out += '0';
  AppendInt(out, exp);
}

// %e with every shortest digit.
void fmtE(std::string& out, const Digits& d, char e) {
  out += d.d[0];
  if (d.nd > 1) {
    out += '.';
    out.append(d.d + 1, d.nd - 1);
  }
  // dp counts from a point before the first digit, and here the point stands after it, hence one
  // less.
  appendExp(out, d.dp - 1, e);
}

// %f with every shortest digit.
void fmtF(std::string& out, const Digits& d) {
  // The value is below 1: digit 5 with dp = -1 is 0.05, with one zero between the point and the
  // digit.
  if (d.dp <= 0) {
    out += "0.";
    out.append(-d.dp, '0');
    out.append(d.d, d.nd);
    return;
  }
  // A whole number: digits 12 with dp = 4 become 1200, with no point.
  if (d.nd <= d.dp) {
    out.append(d.d, d.nd);
    out.append(d.dp - d.nd, '0');
    return;
  }
  // The point falls inside the digits: 125 with dp = 2 is 12.5.
  out.append(d.d, d.dp);
  out += '.';
  out.append(d.d + d.dp, d.nd - d.dp);
}

// %x of a float: 0x1.8p+01, the mantissa normalised to a leading 1.
void appendHexFloat(std::string& out, double v, char fmt, int prec, int bits) {
  int exp = 0;
  // frexp gives a fraction in [0.5, 1); doubling it and taking one off the exponent keeps the
  // value. For 3, 0.75 * 2^2 becomes 1.5 * 2^1.
  double m = v == 0 ? 0 : std::frexp(v, &exp) * 2;  // [1, 2)
  if (v != 0) exp--;
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(m), std::chars_format::hex)
                 : std::to_chars(buf, buf + sizeof buf, static_cast<float>(m), std::chars_format::hex, prec);
  } else {
    r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, m, std::chars_format::hex)
                 : std::to_chars(buf, buf + sizeof buf, m, std::chars_format::hex, prec);
  }
  std::string_view text(buf, r.ptr - buf);
  // The exponent that to_chars wrote belongs to m alone, so it is cut off and the real one is
  // written below.
  std::string_view mant = text.substr(0, text.find('p'));
  // Rounding may carry the mantissa to 2.
  int carry = 0;
  // Declared outside the branch because mant views it until the digits are copied out.
  std::string fixed;
  if (!mant.empty() && mant[0] == '2') {
    fixed = std::string(mant);
    fixed[0] = '1';
    mant = fixed;
    // Halving 2 to 1 is made good by one more in the exponent: 1.99 rounded to no hex digits is 2,
    // written as 0x1p+01.
    carry = 1;
  }
  exp += carry;
  out += '0';
  out += fmt;
  for (char c : mant) out += fmt == 'X' && c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c;
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  AppendInt(out, exp);
}

}  // namespace

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  // Drops the precision a float lacks before anything is decided from the value; a double too
  // large for a float becomes an infinity here.
  if (bits == 32) v = static_cast<float>(v);
  // Tested before the sign, so a NaN is written without one.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also sees negative zero, which a comparison with 0 would miss, so -0 keeps its minus.
  // From here on v is not negative, as the helpers expect.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (fmt == 'x' || fmt == 'X') {
    appendHexFloat(out, v, fmt, prec, bits);
    return;
  }
  if (prec < 0) {
    if (v == 0) {
      // Shortest zero.
      if (fmt == 'e' || fmt == 'E') {
        out += "0";
        appendExp(out, 0, fmt);
      } else {
        out += '0';
      }
      return;
    }
    Digits d = shortestDigits(v, bits);
    switch (fmt) {
      case 'e':
      case 'E':
        fmtE(out, d, fmt);
        return;
      case 'f':
      case 'F':
        fmtF(out, d);
        return;
      default: {
        // The exponent in d.ddd form picks the layout: 100000 has 5 and stays 100000, while
        // 1000000 has 6 and becomes 1e+06. At the small end 0.0001 stays as it is and 0.00001
        // becomes 1e-05.
        int exp = d.dp - 1;
        if (exp < -4 || exp >= 6) {
          fmtE(out, d, fmt == 'G' ? 'E' : 'e');
        } else {
          fmtF(out, d);
        }
        return;
      }
    }
  }
  std::chars_format cf = std::chars_format::general;
  if (fmt == 'e' || fmt == 'E') cf = std::chars_format::scientific;
  if (fmt == 'f' || fmt == 'F') cf = std::chars_format::fixed;
  int p = prec;
  if ((fmt == 'g' || fmt == 'G') && p == 0) p = 1;
  // Room for 309 integer digits, the point, the precision and an exponent:
  // on the stack for common precisions (growing the string would first
  // fill it with zeros).
  size_t start = out.size();
  auto convert = [&](char* b, char* e) {
    return bits == 32 ? std::to_chars(b, e, static_cast<float>(v), cf, p) : std::to_chars(b, e, v, cf, p);
  };
  constexpr int kStackPrec = 64;
  if (p <= kStackPrec) {
    char buf[330 + kStackPrec];
    std::to_chars_result r = convert(buf, buf + sizeof buf);
    if (r.ec != std::errc()) {
      out += "%!(BADPREC)";
      return;
    }
    out.append(buf, r.ptr);
  } else {
    out.resize(start + 330 + static_cast<size_t>(p));
    std::to_chars_result r = convert(out.data() + start, out.data() + out.size());
    if (r.ec != std::errc()) {
      // Removes the room added above, so that only the marker follows the earlier text.
      out.resize(start);
      out += "%!(BADPREC)";
      return;
    }
    out.resize(r.ptr - out.data());
  }
  if (fmt == 'E' || fmt == 'G') {
    for (size_t i = start; i < out.size(); i++)
      if (out[i] == 'e') out[i] = 'E';
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bits);
  return out;
}

void AppendUint(std::string& out, uint64_t v, int base, bool upper) {
  // Base 2 is the longest case, with 64 digits. The base must lie in 2 to 36, as to_chars
  // requires.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  if (upper)
    for (char* c = buf; c < r.ptr; c++)
      if (*c >= 'a' && *c <= 'z') *c -= 32;
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  // The longest value, the lowest int64_t, takes 20 characters with its minus.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string Itoa(int64_t v) {
  std::string out;
  AppendInt(out, v);
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Go's appendEscapedRune: r is a whole (valid or replaced) rune.
void appendEscaped(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Only the quote that surrounds the literal is escaped; the other kind goes on to the printable
  // test and stands as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[(r >> 4) & 15];
    out += kHex[r & 15];
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    // Takes four bits at a time from the top, so leading zeros are kept and the escape has the
    // fixed length that unquoteChar demands.
    for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
  } else {
    out += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // The size tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // handled as an ordinary rune. A stray 0xFF is written as \xff, which Unquote turns back into
    // the same byte.
    if (r.r == kRuneError && r.size == 1) {
      // An invalid byte keeps its value.
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    appendEscaped(out, r.r, '"', asciiOnly);
    i += r.size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

void AppendQuoteRune(std::string& out, char32_t r, bool asciiOnly) {
  // Replaced before the call so that the printable test judges the rune that will be written.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  out += '\'';
  appendEscaped(out, r, '\'', asciiOnly);
  out += '\'';
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.size == 1) return false;
    i += r.size;
    if (r.size > 1) {
      // A byte order mark is invisible in a raw literal, so it has to be shown as an escape.
      if (r.r == 0xFEFF) return false;
      continue;
    }
    // A backquote would end the literal, and Unquote drops carriage returns from raw text, so
    // neither would survive. Of the control characters only tab is let through; a newline is
    // refused as well.
    if ((r.r < ' ' && r.r != '\t') || r.r == '`' || r.r == 0x7F) return false;
  }
  return true;
}

// ---- Reading quoted literals ----

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's UnquoteChar: decodes one character or escape at s[i] of a literal
// quoted with `quote`; appends it to out. False on a syntax error.
bool unquoteChar(std::string_view s, size_t& i, char quote, std::string& out) {
  // Needs i < s.size(). On success i stands just past what was read; on failure i and out may
  // already have changed, so the caller must give both up.
  char c = s[i];
  if (c == quote) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, r.r);  // an invalid byte becomes U+FFFD
    i += r.size;
    return true;
  }
  if (c != '\\') {
    out += c;
    i++;
    return true;
  }
  // A backslash at the very end has nothing to escape. Past this test i + 2 is at most s.size(),
  // so the subtractions s.size() - i below cannot wrap.
  if (i + 1 >= s.size()) return false;
  c = s[i + 1];
  i += 2;
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \' is an error between double quotes, and \"
      // between single ones.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit counts are exact: a shorter run is an error, and digits after a full run are
      // ordinary text. Eight hex digits just fill the 32 bits of v.
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() - i < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; j++) {
        int x = unhex(s[i + j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(x);
      }
      i += n;
      if (c == 'x') {
        out += static_cast<char>(v);  // one byte, possibly not UTF-8
        return true;
      }
      // Surrogates are refused even in pairs, since each escape must be a whole rune by itself.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // Exactly three octal digits, this one included: \101 runs 1, 8, 65 and gives the letter A.
      uint32_t v = static_cast<uint32_t>(c - '0');
      if (s.size() - i < 2) return false;
      for (size_t j = 0; j < 2; j++) {
        int x = s[i + j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      i += 2;
      // Three digits can reach 511, but one byte is written: \377 is 255 and passes, \400 is 256
      // and fails.
      if (v > 255) return false;
      out += static_cast<char>(v);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return Fail(ErrSyntax);
  char quote = s[0];
  // For a raw literal this must be the closing quote. For the others it may be an escaped one, so
  // it only shows that some quote follows; the loop below finds the real end.
  size_t close = s.find(quote, 1);
  if (close == std::string_view::npos) return Fail(ErrSyntax);
  if (quote == '`') {
    // Raw: taken as it stands, carriage returns dropped.
    if (close != s.size() - 1) return Fail(ErrSyntax);
    std::string out;
    for (char c : s.substr(1, close - 1))
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax);
  std::string out;
  size_t i = 1;
  while (i < s.size() && s[i] != quote) {
    // A bare newline is refused in both quoted forms; it has to be written as \n.
    if (s[i] == '\n' || !unquoteChar(s, i, quote, out)) return Fail(ErrSyntax);
    // A single-quoted literal holds one character, so 'ab' stops at b and fails the test for the
    // closing quote.
    if (quote == '\'') break;
  }
  // The closing quote must also be the last byte; text after it is an error.
  if (i >= s.size() || s[i] != quote || i + 1 != s.size()) return Fail(ErrSyntax);
  return out;
}

// ---- Reading numbers ----

const Error ErrSyntax = New("invalid syntax");
const Error ErrRange = New("value out of range");

namespace {

Error numError(const char* fn, std::string_view num, const Error& err) {
  std::string text = "strconv.";
  text += fn;
  text += ": parsing ";
  AppendQuote(text, num);
  text += ": ";
  text += err.Text();
  // The cause is given twice: inside the payload beside the function and input, and as the wrapped
  // error, by which callers find ErrSyntax or ErrRange. The payload owns a copy of the input, so
  // the error can outlive the caller's text.
  return NewTyped(NumError{fn, std::string(num), err}, std::move(text), {err});
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Go's underscoreOK: underscores only in base-prefixed text, each between
// digits or between the prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' for none yet, '0' for a digit or the prefix, '_' for an
  // underscore, '!' for anything else. An underscore needs '0' before it and a digit after it, so
  // 0x_1F passes while _1, 1__0, 1_.5 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

size_t prefixLenIgnoreCase(std::string_view s, std::string_view word) {
  // Only s is folded, so word must be given in lower case.
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) n++;
  return n;
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bits) {
  const char* fn = "ParseFloat";
  auto syntax = [&] { return Fail(numError(fn, s, ErrSyntax)); };
  if (bits != 32 && bits != 64) return Fail(numError(fn, s, New("invalid bit size " + Itoa(bits))));
  if (s.empty()) return syntax();

  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // "inf" and "infinity" in any case, with a sign or not; "nan" without one.
  std::string_view rest = s.substr(i);
  if (!rest.empty() && lower(rest[0]) == 'i') {
    size_t n = prefixLenIgnoreCase(rest, "infinity");
    // The match must be one of the two whole words and use up the input: "infin" matches 5 letters
    // and "info" has one left over, so both fail.
    if ((n == 3 || n == 8) && n == rest.size())
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return syntax();
  }
  if (!rest.empty() && lower(rest[0]) == 'n') {
    if (i == 0 && rest.size() == 3 && prefixLenIgnoreCase(rest, "nan") == 3)
      return std::numeric_limits<double>::quiet_NaN();
    return syntax();
  }

  bool hex = false;
  // Something must follow the x. A bare "0x" is read as the digit 0, and the x left over makes it
  // a syntax error.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // The mantissa and exponent without sign, prefix and underscores, for
  // from_chars; and the digit position of the leading non-zero digit.
  std::string clean;
  clean.reserve(s.size());
  bool underscores = false, sawDot = false, sawDigits = false;
  int64_t lead = 0;  // digits before the point counted from the first non-zero one, or minus the zeros after it
  bool nonZero = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      // Only noted here; underscoreOK checks the positions later on the original text, since clean
      // no longer has them.
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa and is then refused as left-over input.
      if (sawDot) break;
      sawDot = true;
      clean += c;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f'))) break;
    sawDigits = true;
    clean += c;
    if (c != '0') nonZero = true;
    // Together these place the value at 0.ddd * 10^lead (16^lead in hex): 123.4 gives 3 and 0.001
    // gives -2. Leading zeros before the point do not count.
    if (!sawDot && nonZero) lead++;
    if (sawDot && !nonZero) lead--;
  }
  // Refuses input such as "." or "e5", which has no digit in its mantissa.
  if (!sawDigits) return syntax();
  int64_t exp = 0;
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    clean += 'e';
    if (hex) clean.back() = 'p';
    i++;
    if (i >= s.size()) return syntax();
    bool eneg = false;
    if (s[i] == '+' || s[i] == '-') {
      eneg = s[i] == '-';
      if (eneg) clean += '-';
      i++;
    }
    // A digit must come first, so the exponent cannot begin with an underscore.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return syntax();
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Stops growing after seven digits, so a very long exponent cannot overflow; exp only serves
      // the range decision below, and clean receives every digit.
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
      clean += s[i];
    }
    if (eneg) exp = -exp;
  } else if (hex) {
    return syntax();  // a hex mantissa needs its p exponent
  }
  if (i != s.size()) return syntax();
  if (underscores && !underscoreOK(s)) return syntax();

  std::chars_format cf = hex ? std::chars_format::hex : std::chars_format::general;
  const char* b = clean.data();
  const char* e = b + clean.size();
  double v = 0;
  std::from_chars_result r;
  // Read directly as a float: going through double would round twice and could end on a
  // neighbouring float.
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(b, e, f, cf);
    v = f;
  } else {
    r = std::from_chars(b, e, v, cf);
  }
  // from_chars reports this for both ends of the range, so the decimal (or, in hex, binary)
  // magnitude tells them apart: 1e400 gives 1 + 400 and is ErrRange, 1e-400 gives 1 - 400 and
  // reads as zero. A hex digit is worth four binary places.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero.
    int64_t magnitude = (hex ? 4 * lead : lead) + exp;
    if (nonZero && magnitude > 0) return Fail(numError(fn, s, ErrRange));
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    return syntax();
  }
  // The sign was kept out of clean and is applied last, so "-0" and negative values too small to
  // hold give negative zero.
  return neg ? -v : v;
}

namespace {

// Go's ParseUint after the sign; fn and whole name the error.
Result<uint64_t> parseUint(std::string_view s, int base, int bits, const char* fn, std::string_view whole) {
  if (s.empty()) return Fail(numError(fn, whole, ErrSyntax));
  bool base0 = base == 0;
  // Keeps the prefix, which underscoreOK has to see.
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // With no digit after the letter, as in "0x", the text goes to the octal branch, where x is
      // not a digit and fails.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading 0 alone means octal: "010" is 8 and "08" is an error. For "0" nothing is left,
        // and the loop returns 0 without a step.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(numError(fn, whole, New("invalid base " + Itoa(base))));
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) return Fail(numError(fn, whole, New("invalid bit size " + Itoa(bits))));
  // 64 is set apart because shifting a 64-bit value by 64 is undefined. For 8 bits this gives 255.
  uint64_t maxVal = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 that is
  // 1844674407370955162.
  uint64_t cutoff = ~uint64_t{0} / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // With an explicit base an underscore matches no branch and is a syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return Fail(numError(fn, whole, ErrSyntax));
    }
    // Letters run up to 35 whatever the base, so this is what refuses 9 in octal or g in hex.
    if (d >= base) return Fail(numError(fn, whole, ErrSyntax));
    if (n >= cutoff) return Fail(numError(fn, whole, ErrRange));
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits but the added digit may still wrap, which shows as a sum below n:
    // 18446744073709551610 + 6 becomes 0. The second test holds narrower widths. Input is judged
    // from left to right, so "300x" in 8 bits is a range error before the x is seen.
    if (n1 < n || n1 > maxVal) return Fail(numError(fn, whole, ErrRange));
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return Fail(numError(fn, whole, ErrSyntax));
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  return parseUint(s, base, bits, "ParseUint", s);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  const char* fn = "ParseInt";
  if (s.empty()) return Fail(numError(fn, s, ErrSyntax));
  std::string_view digits = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  // A second sign, as in "+-5", is no digit there and is refused; a lone sign leaves empty digits,
  // also a syntax error.
  Result<uint64_t> un = parseUint(digits, base, bits, fn, s);
  if (!un) return Fail(un.error());
  if (bits == 0) bits = 64;
  // parseUint has already refused widths outside 0 to 64, so the shift is 0 to 63. For 8 bits
  // cutoff is 128: 127 is the largest positive value, while -128 is allowed because the negative
  // test uses > instead of >=.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return Fail(numError(fn, s, ErrRange));
  if (neg && *un > cutoff) return Fail(numError(fn, s, ErrRange));
  // Negated while unsigned, since the lowest int64_t has no positive counterpart and negating it
  // as signed would overflow.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<bool> ParseBool(std::string_view s) {
  // Only these spellings count; a mix such as "tRUE" is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(numError("ParseBool", s, ErrSyntax));
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII never changes a length, so unequal sizes cannot match; equal sizes also keep
  // b[i] in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vantrel::base
