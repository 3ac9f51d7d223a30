#include "modules/prometheus/range.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/timemath.h"
#include "base/strconv.h"
#include "modules/prometheus/walker.h"

namespace vantrel::prometheus {

namespace {

bool numberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Plain decimals of at most 15 digits: the digits as an exact integer over an
// exact power of ten, one correctly rounded division (Clinger's fast path).
bool fastDecimal(std::string_view s, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.data();
  const char* e = p + s.size();
  bool neg = p < e && *p == '-';
  p += neg ? 1 : 0;
  uint64_t mant = 0;  // wraps only past 19 digits, refused below
  const char* first = p;
  while (p < e && unsigned(*p - '0') < 10) mant = mant * 10 + uint64_t(*p++ - '0');
  long whole = p - first, frac = 0;
  if (p < e && *p == '.') {
    const char* f = ++p;
    while (p < e && unsigned(*p - '0') < 10) mant = mant * 10 + uint64_t(*p++ - '0');
    frac = p - f;
    if (frac == 0) return false;
  }
  if (p != e || whole + frac == 0 || whole + frac > 15) return false;
  double v = double(mant);
  if (frac > 0) v /= kPow10[frac];
  out = neg ? -v : v;
  return true;
}

// Reads a double the quick way; Go's reader where that one refuses.
bool readDouble(std::string_view s, double& out) {
  if (fastDecimal(s, out)) return true;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc() && end == s.data() + s.size()) return true;
  if (ec == std::errc::result_out_of_range) return false;
  auto v = base::ParseFloat(s);
  if (!v) return false;
  out = *v;
  return true;
}

base::Error badLayout(std::string_view what) { return base::Errorf("malformed %s", what); }

}  // namespace

std::string unixSeconds(model::TimePoint t) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t whole = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    whole--;
    frac += 1000;
  }
  return base::Sprintf("%d.%s", whole, base::Sprintf("%03d", frac));
}

values rangeForm(std::string_view query, model::TimePoint start, model::TimePoint end, base::Duration step) {
  return {{"query", std::string(query)},
          {"start", unixSeconds(start)},
          {"end", unixSeconds(end)},
          {"step", base::FormatFloat(step.Seconds(), 'g', -1)}};
}

sample value(std::string_view text, double t) {
  sample s;
  s.t = t;
  double v = 0;
  if (readDouble(text, v)) {
    s.v = v;
    s.ok = std::isfinite(v);
  }
  return s;
}

namespace {

// The per-thread list samples gather in before one copy into their series,
// emptied (and let go of when large) at the end of a read.
struct scratchList {
  static std::vector<sample>& list() {
    thread_local std::vector<sample> at;
    return at;
  }
  std::vector<sample>& at = list();
  ~scratchList() {
    at.clear();
    if (at.capacity() > (size_t(1) << 16)) at = std::vector<sample>();
  }
};

// Reads the sample list that starts at w.p in the plain compact layout into
// out, leaving w.p past its closing bracket; false when the layout differs
// (w.p is then anywhere). Samples gather in a reused per-thread list and
// are copied out once, so a series costs one allocation of its own.
bool scanSamples(walker& w, samples& out) {
  std::string_view raw = w.s;
  scratchList released;
  std::vector<sample>& scratch = released.at;
  auto lit = [&](char c) {
    if (w.p < raw.size() && raw[w.p] == c) {
      w.p++;
      return true;
    }
    return w.lit(c);
  };
  auto done = [&] {
    out.at.assign(scratch.begin(), scratch.end());
    return true;
  };
  if (!w.lit('[')) return false;
  if (w.lit(']')) return done();
  for (;;) {
    if (!lit('[')) return false;
    w.ws();
    size_t start = w.p;
    while (w.p < raw.size() && numberByte(raw[w.p])) w.p++;
    std::string_view num = raw.substr(start, w.p - start);
    if (num.empty() || !lit(',')) return false;
    if ((w.p >= raw.size() || raw[w.p] != '"') && !w.peek('"')) return false;
    size_t q = w.p + 1, close = q;
    while (close < raw.size() && raw[close] != '"' && raw[close] != '\\') close++;
    if (close >= raw.size() || raw[close] == '\\') return false;
    std::string_view str = raw.substr(q, close - q);
    w.p = close + 1;
    if (!lit(']')) return false;
    double t = 0;
    if (!out.err && !readDouble(num, t)) {
      auto why = base::ParseFloat(num);
      out.err = base::Errorf("sample time %s: %w", num, why ? base::New("not a number") : why.error());
    }
    if (!out.err) scratch.push_back(value(str, t));
    if (lit(',')) continue;
    if (!lit(']')) return false;
    return done();
  }
}

// A check of one JSON value in place, with the grammar and the bounds of the
// general reader (base::ParseJSON): strings of well-formed UTF-8 without
// control bytes and with paired surrogate escapes, numbers a double holds,
// at most MaxDepth levels and MaxValues values.
struct checker {
  std::string_view s;
  size_t p = 0;
  base::JSONBounds bounds;
  int depth = 0;
  int64_t values = 0;

  void ws() {
    while (p < s.size() && space(s[p])) p++;
  }
  bool counted() { return ++values <= bounds.MaxValues; }
  bool opened() { return ++depth <= bounds.MaxDepth && counted(); }

  // The members of the array or object at p, each checked by each(start)
  // from its first byte, which must leave p past it; p ends past the closer.
  template <typename F>
  bool members(char close, F each) {
    if (!opened()) return false;
    p++;  // [ or {
    ws();
    if (p < s.size() && s[p] == close) {
      p++, depth--;
      return true;
    }
    for (;;) {
      ws();
      if (p >= s.size() || !each(p)) return false;
      ws();
      if (p >= s.size()) return false;
      if (s[p] == ',') {
        p++;
        continue;
      }
      if (s[p] != close) return false;
      p++, depth--;
      return true;
    }
  }
  template <typename F>
  bool array(F each) {
    return members(']', each);
  }
  bool object() {
    return members('}', [&](size_t) {
      if (s[p] != '"' || !string()) return false;
      ws();
      if (p >= s.size() || s[p] != ':') return false;
      p++;
      return value();
    });
  }

  bool value() {
    ws();
    if (p >= s.size()) return false;
    switch (s[p]) {
      case '"':
        return counted() && string();
      case '[':
        return array([&](size_t) { return value(); });
      case '{':
        return object();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return counted() && number();
    }
  }

  bool literal(std::string_view word) {
    if (s.substr(p, word.size()) != word) return false;
    p += word.size();
    return counted();
  }

  int hex4() {
    if (p + 4 > s.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; i++) {
      char c = s[p + i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p += 4;
    return v;
  }

  // The string at p (its opening quote); p ends past the closing one.
  bool string() {
    p++;
    for (;;) {
      while (p < s.size() && uint8_t(s[p]) >= 0x20 && uint8_t(s[p]) < 0x80 && s[p] != '"' && s[p] != '\\') p++;
      if (p >= s.size()) return false;
      const auto c = uint8_t(s[p]);
      if (c == '"') {
        p++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p >= s.size()) return false;
        switch (s[p++]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            continue;
          case 'u': {
            int u = hex4();
            if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
              if (p + 2 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return false;
              p += 2;
              int low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) return false;
            }
            continue;
          }
          default:
            return false;
        }
      }
      if (!utf8()) return false;
    }
  }

  // One multi-byte UTF-8 sequence at p.
  bool utf8() {
    const auto c = uint8_t(s[p]);
    uint8_t lo = 0x80, hi = 0xBF;
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (p + n >= s.size()) return false;
    for (size_t i = 1; i <= n; i++) {
      const auto b = uint8_t(s[p + i]);
      if (b < lo || b > hi) return false;
      lo = 0x80, hi = 0xBF;
    }
    p += n + 1;
    return true;
  }

  bool digits() {
    size_t from = p;
    while (p < s.size() && unsigned(s[p] - '0') < 10) p++;
    return p > from;
  }

  // A JSON number whose value is finite as a double.
  bool number() {
    size_t from = p;
    if (p < s.size() && s[p] == '-') p++;
    if (p < s.size() && s[p] == '0') {
      p++;
    } else if (!digits()) {
      return false;
    }
    bool plain = true;
    if (p < s.size() && s[p] == '.') {
      p++;
      if (!digits()) return false;
    }
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      plain = false;
      p++;
      if (p < s.size() && (s[p] == '+' || s[p] == '-')) p++;
      if (!digits()) return false;
    }
    // Up to 308 digits before any exponent a double always holds.
    return plain && p - from <= 308 ? true : std::isfinite(timeOf(s.substr(from, p - from)));
  }

  // A checked number's value as the general reader gives it: the nearest
  // double, zero for one too small.
  static double timeOf(std::string_view num) {
    double t = 0;
    if (readDouble(num, t)) return t;
    auto v = base::ParseFloat(num);
    return v ? *v : HUGE_VAL;
  }
};

// A checked JSON string's content with its escapes undone, in buf when it
// has any.
std::string_view unescaped(std::string_view quoted, std::string& buf) {
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  if (in.find('\\') == std::string_view::npos) return in;
  buf.clear();
  auto put = [&](uint32_t u) {
    if (u < 0x80) {
      buf += char(u);
    } else if (u < 0x800) {
      buf += char(0xC0 | (u >> 6));
      buf += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      buf += char(0xE0 | (u >> 12));
      buf += char(0x80 | ((u >> 6) & 0x3F));
      buf += char(0x80 | (u & 0x3F));
    } else {
      buf += char(0xF0 | (u >> 18));
      buf += char(0x80 | ((u >> 12) & 0x3F));
      buf += char(0x80 | ((u >> 6) & 0x3F));
      buf += char(0x80 | (u & 0x3F));
    }
  };
  auto hex = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) {
      char c = in[at + i];
      v = v * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      buf += in[i];
      continue;
    }
    switch (in[++i]) {
      case 'b': buf += '\b'; break;
      case 'f': buf += '\f'; break;
      case 'n': buf += '\n'; break;
      case 'r': buf += '\r'; break;
      case 't': buf += '\t'; break;
      case 'u': {
        uint32_t u = hex(i + 1);
        i += 4;
        if (u >= 0xD800 && u <= 0xDBFF) {
          u = 0x10000 + ((u - 0xD800) << 10) + (hex(i + 3) - 0xDC00);
          i += 6;
        }
        put(u);
        break;
      }
      default: buf += in[i];  // " \ /
    }
  }
  return buf;
}

enum class generalRead { ok, notList, badPair };

// Reads the sample list at w.p the general reader's way, in one pass over
// its bytes: any JSON list of pairs of JSON values, under the general
// reader's bounds; w.p ends past it. A text that is not a JSON list fails
// before a pair that is not a two-element array, and that before a pair
// that doesn't read, whose failure out.err keeps.
generalRead generalSamples(walker& w, samples& out) {
  scratchList released;
  std::vector<sample>& scratch = released.at;
  thread_local std::string buf;
  checker c{w.s, w.p};
  c.ws();
  if (c.p >= c.s.size() || c.s[c.p] != '[') return generalRead::notList;
  bool badPair = false;
  bool listed = c.array([&](size_t) {
    if (c.s[c.p] != '[') {
      badPair = true;
      return c.value();
    }
    size_t at[2] = {0, 0}, end[2] = {0, 0}, n = 0;
    if (!c.array([&](size_t start) {
          if (!c.value()) return false;
          if (n < 2) at[n] = start, end[n] = c.p;
          n++;
          return true;
        }))
      return false;
    if (n != 2) badPair = true;
    if (badPair || out.err) return true;
    std::string_view t = c.s.substr(at[0], end[0] - at[0]), v = c.s.substr(at[1], end[1] - at[1]);
    if (t[0] != '-' && unsigned(t[0] - '0') >= 10) {
      out.err = base::Errorf("sample time %s: %w", t, base::New("not a JSON number"));
    } else if (v[0] != '"') {
      out.err = base::Errorf("sample value %s: %w", v, base::New("not a JSON string"));
    } else {
      scratch.push_back(value(unescaped(v, buf), checker::timeOf(t)));
    }
    return true;
  });
  if (!listed) return generalRead::notList;
  w.p = c.p;
  if (badPair) return generalRead::badPair;
  out.at.assign(scratch.begin(), scratch.end());
  return generalRead::ok;
}

}  // namespace

samples plainSamples(std::string_view raw, bool& accepted) {
  samples out;
  walker w{raw};
  accepted = scanSamples(w, out);
  if (accepted) {
    w.ws();
    accepted = w.p == raw.size();
  }
  if (!accepted) out = samples{};
  return out;
}

samples rawSamples(std::string_view raw, base::Error& unreadable) {
  samples out;
  walker w{raw};
  generalRead r = generalSamples(w, out);
  if (r == generalRead::ok) {
    w.ws();
    if (w.p != raw.size()) r = generalRead::notList;
  }
  if (r != generalRead::ok) {
    unreadable = badLayout(r == generalRead::badPair ? "sample pair" : "sample list");
    return samples{};
  }
  return out;
}

base::Error readSamples(std::string_view raw, samples& out) {
  bool accepted = false;
  out = plainSamples(raw, accepted);
  if (accepted) return {};
  base::Error unreadable;
  out = rawSamples(raw, unreadable);
  return unreadable;
}

base::Result<std::vector<data::Point>> points(const samples& s, const data::TimeWindow& window) {
  if (s.err) return base::Fail(s.err);
  std::vector<data::Point> out;
  out.reserve(s.at.size());
  int64_t from = window.From.time_since_epoch().count(), to = window.To.time_since_epoch().count();
  for (const sample& x : s.at) {
    if (!x.ok) continue;
    // Seconds to nanoseconds; a time outside the range of nanosecond times
    // cannot fall in the window.
    auto ms = base::Int64Of(std::round(x.t * 1000));
    auto ns = ms ? base::MulChecked(*ms, 1'000'000) : std::nullopt;
    if (!ns) continue;
    int64_t t = *ns;
    if (t < from || t >= to) continue;
    out.push_back({t, x.v});
  }
  return out;
}

base::Error decodeMatrix(const http::Response& r, matrix& out) {
  if (r.Status == 401 || r.Status == 403) return authErr(r.Status);
  walker w{r.Body};
  std::string status, errorType, error;
  base::Error valuesErr;
  bool ok = w.object([&](const std::string& key) {
    if (key == "status") return w.text(status);
    if (key == "errorType") return w.text(errorType);
    if (key == "error") return w.text(error);
    if (key != "data") return w.skip();
    if (w.peek('n')) return w.skip();  // null
    return w.object([&](const std::string& dk) {
      if (dk == "resultType") return w.text(out.resultType);
      if (dk != "result") return w.skip();
      if (!w.lit('[')) return false;
      if (w.lit(']')) return true;
      for (;;) {
        rangeResult res;
        bool good = w.object([&](const std::string& rk) {
          if (rk == "values") {
            // The plain layout is scanned in place; the value is walked the
            // slow way only when the scanner refuses.
            size_t from = w.p;
            if (scanSamples(w, res.values)) return true;
            w.p = from;
            res.values = samples{};
            generalRead read = generalSamples(w, res.values);
            if (read == generalRead::ok) return true;
            // Values without an end of their own leave the answer malformed.
            w.p = from;
            if (std::string_view raw; !w.value(raw)) return false;
            valuesErr = badLayout(read == generalRead::badPair ? "sample pair" : "sample list");
            return false;
          }
          if (rk != "metric") return w.skip();
          return w.object([&](const std::string& label) {
            std::string v;
            if (!w.text(v)) return false;
            res.metric[label] = std::move(v);
            return true;
          });
        });
        if (!good) return false;
        out.result.push_back(std::move(res));
        if (w.lit(',')) continue;
        return w.lit(']');
      }
    });
  });
  if (ok) {
    w.ws();
    ok = w.p == r.Body.size();
  }
  if (!ok) {
    if (r.Status < 200 || r.Status >= 300) return base::Errorf("HTTP %d", r.Status);
    return base::Errorf("unreadable answer: %w", valuesErr ? valuesErr : badLayout("range answer"));
  }
  if (status != "success") return envelopeFailure(r, errorType, error);
  return {};
}

}  // namespace vantrel::prometheus
