/*
 * Turns a format string and a list of typed arguments into text in the style of Go's fmt.
 * AppendFormat walks the string, copies literal runs, reads flags, width and precision into a
 * Spec, and hands each verb with the next argument to formatArg. That picks a formatter by the
 * argument's kind, and the formatter builds its body first and sends it through pad to reach the
 * width. Mistakes in the format raise no error: they show up in the output as %! notes.
 */
#include "base/format.h"

#include "base/strconv.h"
#include "base/utf8.h"

#include <algorithm>
#include <cmath>

namespace vantrel::base {

namespace {

constexpr int64_t kMaxNum = 1000000;  // widths and precisions beyond this are ignored

// -1 marks a width or precision that was not given, which differs from 0: %.0d prints nothing for
// the value 0, while %d prints 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

const char* typeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::F64: return "float64";
    case FmtArg::Kind::F32: return "float32";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Err: return "error";
    case FmtArg::Kind::Ptr: return "pointer";
  }
  return "?";
}

void plainValue(std::string& out, const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: AppendInt(out, a.i()); break;
    case FmtArg::Kind::Uint: AppendUint(out, a.u()); break;
    case FmtArg::Kind::F64: AppendFloat(out, a.d(), 'g', -1, 64); break;
    case FmtArg::Kind::F32: AppendFloat(out, a.d(), 'g', -1, 32); break;
    case FmtArg::Kind::Bool: out += a.u() ? "true" : "false"; break;
    case FmtArg::Kind::Str: out += a.s(); break;
    case FmtArg::Kind::Err: out += *a.err() ? a.err()->Text() : std::string("<nil>"); break;
    case FmtArg::Kind::Ptr:
      if (a.u() == 0) {
        out += "<nil>";
      } else {
        out += "0x";
        AppendUint(out, a.u(), 16);
      }
      break;
  }
}

// Writes the note for a verb the kind does not support, such as %!d(string=x) for %d with the text
// x; width and flags play no part in it.
void badVerb(std::string& out, char32_t verb, const FmtArg& a) {
  out += "%!";
  AppendRune(out, verb);
  out += '(';
  out += typeName(a);
  out += '=';
  plainValue(out, a);
  out += ')';
}

// Pads body (already formatted) to the width, counting runes.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = sp.width - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // The zeros go between the sign and the digits: -3.142 at width 8 becomes -003.142.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Go's fmtInteger: digits, zero padding (from the precision, or from the
// width with the 0 flag), prefix, sign, then space padding.
void formatInt(std::string& out, const FmtArg& a, char32_t verb, const Spec& sp) {
  bool neg = a.kind() == FmtArg::Kind::Int && a.i() < 0;
  uint64_t raw = a.kind() == FmtArg::Kind::Int ? static_cast<uint64_t>(a.i()) : a.u();
  if (verb == 'c' || verb == 'q') {
    // A character: anything past U+10FFFF (a negative value too) is U+FFFD.
    char32_t r = raw > 0x10FFFF ? kRuneError : static_cast<char32_t>(raw);
    std::string body;
    if (verb == 'c') AppendRune(body, r);
    else AppendQuoteRune(body, r, sp.plus);
    pad(out, body, sp, false);
    return;
  }
  // Unsigned negation also holds for the smallest int64, whose magnitude 2^63 does not fit in an
  // int64.
  uint64_t mag = neg ? 0 - raw : raw;
  int prec = 0;
  if (sp.prec >= 0) {
    prec = sp.prec;
    if (prec == 0 && mag == 0) {
      // Precision 0 with value 0 leaves no digits, and so no sign or prefix either; only the
      // width's spaces remain.
      if (sp.width > 0) out.append(sp.width, ' ');
      return;
    }
  } else if (sp.zero && !sp.minus && sp.width >= 0) {
    // The 0 flag becomes a precision, with one place given up for a sign: %05d of -42 gives
    // precision 4, digits 0042 and the text -0042. An explicit precision takes the branch above,
    // so %08.3d of 5 is 005 behind five spaces.
    prec = sp.width;
    if (neg || sp.plus || sp.space) prec--;
  }
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits;
  AppendUint(digits, mag, base, upper);
  std::string body;
  if (neg) body += '-';
  else if (sp.plus) body += '+';
  else if (sp.space) body += ' ';
  if (verb == 'O') body += "0o";
  if (sp.sharp) {
    switch (base) {
      case 2: body += "0b"; break;
      case 8:
        // The octal prefix is one leading zero, left out when the precision's padding or the value
        // 0 already supplies one.
        if (static_cast<int>(digits.size()) >= prec && digits[0] != '0') body += '0';
        break;
      case 16: body += upper ? "0X" : "0x"; break;
      default: break;
    }
  }
  if (static_cast<int>(digits.size()) < prec) body.append(prec - digits.size(), '0');
  body += digits;
  Spec s2 = sp;
  // The zeros are already in body through prec; with the flag still on, pad would fill %08.3d with
  // zeros as well.
  s2.zero = false;
  pad(out, body, s2, true);
}

// Go's fmtFloat: a sign only when negative or asked for; Inf and NaN never
// zero-padded; zero padding goes after the sign.
void formatFloat(std::string& out, const FmtArg& a, char32_t verb, const Spec& sp) {
  int bits = a.kind() == FmtArg::Kind::F32 ? 32 : 64;
  char f = static_cast<char>(verb == 'v' ? 'g' : verb == 'F' ? 'f' : verb);
  int prec = sp.prec;
  if (prec < 0 && (f == 'e' || f == 'E' || f == 'f')) prec = 6;
  std::string num;
  AppendFloat(num, a.d(), f, prec, bits);
  // From here num starts with a sign, so num[1] is the first character of the number, or of Inf
  // and NaN. For finite values the plus is dropped again below unless it was asked for.
  if (num[0] != '-' && num[0] != '+') num.insert(0, 1, '+');
  if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Inf and NaN are never zero-padded; NaN shows a sign only when asked.
    if (num[1] == 'N' && !sp.space && !sp.plus) num.erase(0, 1);
    // An infinity keeps its plus even without the + flag, so %05v gives +Inf behind one space.
    Spec s2 = sp;
    s2.zero = false;
    pad(out, num, s2, false);
    return;
  }
  std::string_view body = num;
  if (!sp.plus && num[0] == '+') body.remove_prefix(1);
  pad(out, body, sp, true);
}

void formatStr(std::string& out, std::string_view s, char32_t verb, const Spec& sp) {
  if (verb == 'x' || verb == 'X') {
    // Hex of the bytes; the precision counts bytes.
    if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
    const char* h = verb == 'x' ? "0123456789abcdefx" : "0123456789ABCDEFX";
    std::string body;
    for (size_t i = 0; i < s.size(); i++) {
      if (sp.space && i > 0) body += ' ';
      // The # flag puts one prefix in front of the whole text, but together with the space flag
      // one before each byte: hi gives 0x6869 or 0x68 0x69.
      if (sp.sharp && (i == 0 || sp.space)) {
        body += '0';
        body += h[16];
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      body += h[c >> 4];
      body += h[c & 15];
    }
    pad(out, body, sp, false);
    return;
  }
  if (sp.prec >= 0) {
    size_t i = 0;
    // The precision counts runes and is applied before quoting, so the quotes of %q come on top of
    // it.
    for (int n = 0; n < sp.prec && i < s.size(); n++) i += DecodeRune(s, i).size;
    s = s.substr(0, i);
  }
  if (verb != 'q') {
    pad(out, s, sp, false);
    return;
  }
  std::string body;
  if (sp.sharp && CanBackquote(s)) {
    body += '`';
    body += s;
    body += '`';
  } else {
    AppendQuote(body, s, sp.plus);
  }
  pad(out, body, sp, false);
}

void formatArg(std::string& out, const FmtArg& a, char32_t verb, const Spec& sp, std::vector<Error>* wrapped) {
  switch (a.kind()) {
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint:
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b': case 'c': case 'q':
          formatInt(out, a, verb == 'v' ? 'd' : verb, sp);
          return;
        default:
          badVerb(out, verb, a);
          return;
      }
    case FmtArg::Kind::F64:
    case FmtArg::Kind::F32:
      switch (verb) {
        case 'v': case 'g': case 'G': case 'e': case 'E': case 'f': case 'F': case 'x': case 'X':
          formatFloat(out, a, verb, sp);
          return;
        default:
          badVerb(out, verb, a);
          return;
      }
    case FmtArg::Kind::Bool:
      if (verb == 'v' || verb == 't') {
        pad(out, a.u() ? "true" : "false", sp, false);
      } else {
        badVerb(out, verb, a);
      }
      return;
    case FmtArg::Kind::Str:
      switch (verb) {
        case 'v': case 's': case 'q': case 'x': case 'X': case 'c':
          formatStr(out, a.s(), verb == 'c' ? 's' : verb, sp);
          return;
        default:
          badVerb(out, verb, a);
          return;
      }
    case FmtArg::Kind::Err: {
      const Error& e = *a.err();
      // Only a set error is collected, and only for %w; its text is then formatted as %s would do
      // it.
      if (verb == 'w' && wrapped && e) wrapped->push_back(e);
      if (!e) {
        if (verb == 'v') pad(out, "<nil>", sp, false);
        else {
          out += "%!";
          AppendRune(out, verb);
          out += "(<nil>)";
        }
        return;
      }
      switch (verb) {
        case 'v': case 's': case 'w': case 'q': case 'x': case 'X':
          formatStr(out, e.Text(), verb == 'w' ? 's' : verb, sp);
          return;
        default:
          badVerb(out, verb, a);
          return;
      }
    }
    case FmtArg::Kind::Ptr:
      if (verb == 'v' || verb == 'p') {
        std::string body;
        // A null pointer reads <nil> under %v but 0x0 under %p.
        if (a.u() == 0 && verb == 'v') {
          body = "<nil>";
        } else {
          body = "0x";
          AppendUint(body, a.u(), 16);
        }
        pad(out, body, sp, false);
      } else {
        badVerb(out, verb, a);
      }
      return;
  }
}

}  // namespace

void AppendFormat(std::string& out, std::string_view f, std::span<const FmtArg* const> args,
                  std::vector<Error>* wrapped) {
  // The next argument to use, shared by verbs and by * widths and precisions; what is left at the
  // end is listed as EXTRA.
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); i++) {
      char c = f[i];
      // Minus wins over 0 in either order: it clears the zero flag here, and a later 0 is not
      // taken up.
      if (c == '-') sp.minus = true, sp.zero = false;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == ' ') sp.space = true;
      else break;
    }
    // Width and precision: digits, or * taking an integer argument.
    auto intArg = [&](int& v) {
      if (argi >= args.size()) return false;
      const FmtArg& a = *args[argi++];  // taken even when it is no integer
      if (a.kind() != FmtArg::Kind::Int && a.kind() != FmtArg::Kind::Uint) return false;
      // An unsigned value is cut to one above the limit before the cast; otherwise a huge one
      // could turn negative and pass as a left-aligned width.
      int64_t n = a.kind() == FmtArg::Kind::Int ? a.i() : static_cast<int64_t>(std::min<uint64_t>(a.u(), kMaxNum + 1));
      if (n > kMaxNum || n < -kMaxNum) return false;
      v = static_cast<int>(n);
      return true;
    };
    auto number = [&](int& v) {
      if (i >= f.size() || f[i] < '0' || f[i] > '9') return false;
      int64_t n = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Digits past the limit are still consumed but no longer added up, which keeps n from
        // overflowing and leaves i behind the whole number.
        if (n <= kMaxNum) n = n * 10 + (f[i] - '0');
        i++;
      }
      if (n > kMaxNum) return false;
      v = static_cast<int>(n);
      return true;
    };
    if (i < f.size() && f[i] == '*') {
      i++;
      int w = 0;
      if (!intArg(w)) {
        out += "%!(BADWIDTH)";
      } else if (w < 0) {
        // A negative * width means left alignment: -5 acts as the - flag with width 5.
        sp.width = -w;
        sp.minus = true;
        sp.zero = false;
      } else {
        sp.width = w;
      }
    } else {
      int w = 0;
      if (number(w)) sp.width = w;
    }
    // A dot that ends the format is not taken as a precision; it falls through and is read as the
    // verb.
    if (i + 1 < f.size() && f[i] == '.') {
      i++;
      if (f[i] == '*') {
        i++;
        int p = 0;
        if (!intArg(p)) out += "%!(BADPREC)";
        else sp.prec = p < 0 ? -1 : p;
      } else {
        int p = 0;
        // A dot without digits means precision 0, and so does a number over the limit.
        sp.prec = number(p) ? p : 0;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Rune vr = DecodeRune(f, i);
    char32_t verb = vr.r;
    i += vr.size;
    // A doubled percent sign uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    formatArg(out, *args[argi++], verb, sp, wrapped);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += typeName(*args[k]);
      out += '=';
      plainValue(out, *args[k]);
    }
    out += ')';
  }
}

}  // namespace vantrel::base
