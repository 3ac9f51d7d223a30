#include "base/format.h"

#include "base/strconv.h"
#include "base/utf8.h"

#include <cmath>

namespace vantrel::base {

namespace {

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
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void formatInt(std::string& out, const FmtArg& a, char32_t verb, const Spec& sp) {
  bool neg = a.kind() == FmtArg::Kind::Int && a.i() < 0;
  uint64_t mag = a.kind() == FmtArg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i()) : a.i()) : a.u();
  std::string body;
  if (verb == 'c') {
    AppendRune(body, static_cast<char32_t>(mag));
    pad(out, body, sp, false);
    return;
  }
  if (verb == 'q') {
    // A quoted character literal.
    std::string ch;
    AppendRune(ch, static_cast<char32_t>(mag));
    std::string q;
    AppendQuote(q, ch);
    body = "'" + (ch == "'" ? std::string("\\'") : (ch == "\"" ? std::string("\"") : q.substr(1, q.size() - 2))) + "'";
    pad(out, body, sp, false);
    return;
  }
  if (neg) body += '-';
  else if (sp.plus) body += '+';
  else if (sp.space) body += ' ';
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'x': base = 16; if (sp.sharp) body += "0x"; break;
    case 'X': base = 16; upper = true; if (sp.sharp) body += "0X"; break;
    case 'o': base = 8; if (sp.sharp) body += '0'; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits;
  AppendUint(digits, mag, base, upper);
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, sp.prec - digits.size(), '0');
  if (sp.prec == 0 && mag == 0) digits.clear();
  body += digits;
  Spec s2 = sp;
  if (sp.prec >= 0) s2.zero = false;
  pad(out, body, s2, true);
}

void formatFloat(std::string& out, const FmtArg& a, char32_t verb, const Spec& sp) {
  int bits = a.kind() == FmtArg::Kind::F32 ? 32 : 64;
  char f = static_cast<char>(verb == 'v' ? 'g' : verb);
  int prec = sp.prec;
  if (prec < 0 && (f == 'e' || f == 'E' || f == 'f' || f == 'F')) prec = 6;
  std::string body;
  double v = a.d();
  if (sp.plus && !std::signbit(v) && v == v) body += '+';
  else if (sp.space && !std::signbit(v) && v == v) body += ' ';
  size_t start = body.size();
  AppendFloat(body, v, f, prec, bits);
  if (body.size() > start && body[start] == '+' && start > 0) body.erase(start, 1);  // +Inf with '+'
  bool special = body.find("Inf") != std::string::npos || body.find("NaN") != std::string::npos;
  Spec s2 = sp;
  if (special) s2.zero = false;
  pad(out, body, s2, true);
}

void formatStr(std::string& out, std::string_view s, char32_t verb, const Spec& sp) {
  if (sp.prec >= 0) {
    size_t i = 0;
    for (int n = 0; n < sp.prec && i < s.size(); n++) i += DecodeRune(s, i).size;
    s = s.substr(0, i);
  }
  std::string body;
  switch (verb) {
    case 'q':
      AppendQuote(body, s, sp.plus);
      break;
    case 'x':
    case 'X': {
      static const char lo[] = "0123456789abcdef";
      static const char up[] = "0123456789ABCDEF";
      const char* h = verb == 'x' ? lo : up;
      for (unsigned char c : s) {
        body += h[c >> 4];
        body += h[c & 15];
      }
      break;
    }
    default:
      body.assign(s);
  }
  pad(out, body, sp, false);
}

void formatArg(std::string& out, const FmtArg& a, char32_t verb, const Spec& sp, std::vector<Error>* wrapped) {
  switch (a.kind()) {
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint:
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b': case 'c': case 'q':
          formatInt(out, a, verb == 'v' ? 'd' : verb, sp);
          return;
        default:
          badVerb(out, verb, a);
          return;
      }
    case FmtArg::Kind::F64:
    case FmtArg::Kind::F32:
      switch (verb) {
        case 'v': case 'g': case 'G': case 'e': case 'E': case 'f': case 'F':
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
        case 'v': case 's': case 'q': case 'x': case 'X':
          formatStr(out, a.s(), verb, sp);
          return;
        default:
          badVerb(out, verb, a);
          return;
      }
    case FmtArg::Kind::Err: {
      const Error& e = *a.err();
      if (verb == 'w' && wrapped && e) wrapped->push_back(e);
      if (!e) {
        if (verb == 'v' || verb == 's') pad(out, "<nil>", sp, false);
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
      if (c == '-') sp.minus = true, sp.zero = false;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == ' ') sp.space = true;
      else break;
    }
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = sp.width * 10 + (f[i++] - '0');
    }
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Rune vr = DecodeRune(f, i);
    char32_t verb = vr.r;
    i += vr.size;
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
