#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace vantrel::base {

namespace {

// Shortest decimal digits of v (positive, finite) and the position of the
// decimal point: v = 0.d1d2d3... * 10^dp.
struct Digits {
  char d[32];
  int nd = 0;
  int dp = 0;
};

Digits shortestDigits(double v, int bits) {
  char buf[64];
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
  appendExp(out, d.dp - 1, e);
}

// %f with every shortest digit.
void fmtF(std::string& out, const Digits& d) {
  if (d.dp <= 0) {
    out += "0.";
    out.append(-d.dp, '0');
    out.append(d.d, d.nd);
    return;
  }
  if (d.nd <= d.dp) {
    out.append(d.d, d.nd);
    out.append(d.dp - d.nd, '0');
    return;
  }
  out.append(d.d, d.dp);
  out += '.';
  out.append(d.d + d.dp, d.nd - d.dp);
}

}  // namespace

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(v)) {
    out += '-';
    v = -v;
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
  char buf[512];
  std::chars_format cf = std::chars_format::general;
  if (fmt == 'e' || fmt == 'E') cf = std::chars_format::scientific;
  if (fmt == 'f' || fmt == 'F') cf = std::chars_format::fixed;
  if (prec > 300) prec = 300;
  int p = prec;
  if ((fmt == 'g' || fmt == 'G') && p == 0) p = 1;
  std::to_chars_result r = bits == 32
      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), cf, p)
      : std::to_chars(buf, buf + sizeof buf, v, cf, p);
  if (r.ec != std::errc()) {
    out += "%!(BADPREC)";
    return;
  }
  if (fmt == 'E' || fmt == 'G') {
    for (char* c = buf; c < r.ptr; c++)
      if (*c == 'e') *c = 'E';
  }
  out.append(buf, r.ptr);
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bits);
  return out;
}

void AppendUint(std::string& out, uint64_t v, int base, bool upper) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  if (upper)
    for (char* c = buf; c < r.ptr; c++)
      if (*c >= 'a' && *c <= 'z') *c -= 32;
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string Itoa(int64_t v) {
  std::string out;
  AppendInt(out, v);
  return out;
}

void AppendQuote(std::string& out, std::string_view s, bool asciiOnly) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.size == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    char32_t c = r.r;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (asciiOnly ? (c < 0x80 && IsPrint(c)) : IsPrint(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            out += hex[(c >> 4) & 15];
            out += hex[c & 15];
          } else if (c < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += hex[(c >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += hex[(c >> sh) & 15];
          }
      }
    }
    i += r.size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

}  // namespace vantrel::base
