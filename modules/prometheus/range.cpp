#include "modules/prometheus/range.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/timemath.h"
#include "base/strconv.h"
#include "modules/prometheus/walker.h"

namespace vantrel::prometheus {

using json = nlohmann::json;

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

// Reads the sample list that starts at w.p in the plain compact layout into
// out, leaving w.p past its closing bracket; false when the layout differs
// (w.p is then anywhere). Samples gather in a reused per-thread list and
// are copied out once, so a series costs one allocation of its own.
bool scanSamples(walker& w, samples& out) {
  std::string_view raw = w.s;
  thread_local std::vector<sample> scratch;
  struct release {
    ~release() {
      scratch.clear();
      if (scratch.capacity() > (size_t(1) << 16)) scratch = std::vector<sample>();
    }
  } released;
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
  json list;
  if (base::ParseJSON(raw, list) || !list.is_array()) {
    unreadable = badLayout("sample list");
    return out;
  }
  for (const json& pair : list) {
    if (!pair.is_array() || pair.size() != 2) {
      unreadable = badLayout("sample pair");
      return samples{};
    }
  }
  for (const json& pair : list) {
    std::string t = pair[0].dump();
    double tv = 0;
    if (!pair[0].is_number() || !readDouble(t, tv)) {
      out.err = base::Errorf("sample time %s: %w", t, base::New("not a JSON number"));
      return out;
    }
    if (!pair[1].is_string()) {
      out.err = base::Errorf("sample value %s: %w", pair[1].dump(), base::New("not a JSON string"));
      return out;
    }
    out.at.push_back(value(pair[1].get_ref<const std::string&>(), tv));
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
            std::string_view raw;
            if (!w.value(raw)) return false;
            if (base::Error err = readSamples(raw, res.values)) {
              valuesErr = err;
              return false;
            }
            return true;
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
