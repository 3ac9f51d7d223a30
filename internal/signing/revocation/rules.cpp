/*
 * Checks the small values that signed documents and the stored record are made of: reasons, texts,
 * platforms, hex digests, version ranges and dates. Both range functions split their input with
 * eachPart and peel the comparison off with comparator, so they see the same parts. No state is
 * kept; the answer is a bool or, for a date, an error built by the caller's reader.
 */
#include "internal/signing/revocation/rules.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "sdk/manifest/names.h"
#include "sdk/manifest/reasons.h"

namespace vantrel::revocation {

bool ValidReason(std::string_view r) {
  static constexpr std::array<std::string_view, 5> reasons = {"other", "security", "unstable", "publisher",
                                                              "unmaintained"};
  return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

bool validText(std::string_view s, size_t n) {
  if (s.empty() || !base::ValidUTF8(s) || s.front() == ' ' || s.back() == ' ') return false;
  size_t count = 0;
  // The string passed as UTF-8 above, so each step moves one whole code point. The limit counts
  // code points, not bytes: a two-byte letter uses one of the n.
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (!base::IsPrint(r.r) || ++count > n) return false;
    i += r.size;
  }
  return true;
}

namespace {

bool platformPart(std::string_view s) {
  if (s.empty() || s.size() > 16 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The comparison a part begins with, tried in this order so that ">=" is
// never read as ">".
std::string_view comparator(std::string_view part) {
  for (std::string_view op : {">=", "<=", "=", ">", "<"})
    if (part.starts_with(op)) return op;
  return {};
}

// Hands f the pieces between single spaces and stops at its first refusal. A doubled, leading or
// trailing space yields an empty piece, and so does an empty string; f has to refuse those itself.
template <typename F>
bool eachPart(std::string_view r, const F& f) {
  size_t start = 0;
  for (;;) {
    size_t sp = r.find(' ', start);
    std::string_view part = r.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (!f(part)) return false;
    if (sp == std::string_view::npos) return true;
    start = sp + 1;
  }
}

}  // namespace

bool validPlatform(std::string_view s) {
  size_t slash = s.find('/');
  // The split is at the first slash, so a second one lands in the last part and fails there:
  // "linux/arm/v7" is refused.
  return slash != std::string_view::npos && platformPart(s.substr(0, slash)) && platformPart(s.substr(slash + 1));
}

bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One to four parts, each a comparison followed by a version. An empty range fails here, since its
// one empty part has no comparison, while inRange takes it as no limit.
bool validRange(std::string_view r) {
  size_t parts = 0;
  return eachPart(r, [&](std::string_view part) {
    std::string_view op = comparator(part);
    return ++parts <= 4 && !op.empty() && manifest::ValidVersion(part.substr(op.size()));
  });
}

bool inRange(std::string_view version, std::string_view range) {
  if (range.empty()) return true;
  // Every part must hold. For ">=1.0.0 <2.0.0", version 1.5.0 passes both parts and 2.0.0 fails
  // the second.
  return eachPart(range, [&](std::string_view part) {
    std::string_view op = comparator(part);
    if (op.empty()) return false;
    int c = manifest::CompareVersions(version, part.substr(op.size()));
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == "=") return c == 0;
    if (op == ">") return c > 0;
    return c >= 0;
  });
}

base::Error readDate(manifest::StrictReader& r, const yaml::Node& n, const std::string& path, Date& out) {
  std::string s;
  if (base::Error err = r.Text(n, path, s)) return err;
  auto digits = [&](size_t from, size_t len) {
    int v = 0;
    for (size_t i = from; i < from + len; i++) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The length is tested first, so the fixed positions read here and in digits exist.
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
    int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (y >= 0 && m >= 0 && d >= 0) {
      std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                      std::chrono::day(unsigned(d))};
      // Digits alone do not make a date: 2026-02-30 gets this far and is refused here.
      if (ymd.ok()) {
        out = Date(ymd);
        return {};
      }
    }
  }
  return r.At(n.line(), path, manifest::ErrBounds);
}

}  // namespace vantrel::revocation
