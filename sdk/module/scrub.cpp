// Credentials out of module error texts before anyone sees them.
#include <re2/re2.h>

#include "base/path.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "sdk/module/scrub.h"

namespace vantrel::module {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr size_t kMaxBytes = 300;

struct patterns {
  RE2 userinfo{R"(://[^/\s@]+@)"};
  // Three parts joined by dots, as JSON Web Tokens are written; the last one may be empty.
  RE2 dotted{R"(\beyJ[\w-]+\.[\w-]+\.[\w-]*)"};
  RE2 scheme{R"((?i)\b(?:bearer|basic) [\w+/.~=-]{8,})"};
  // Group 1 is the name with any word prefix, group 2 the separator with its quotes, group 3 the
  // value, so the replacement can keep the first two as written.
  RE2 named{R"((?i)\b(\w*(?:token|password|passwd|secret|api[_-]?key|authorization))(['"]?\s*[:=]\s*['"]?)([^\s'"&,;]+))"};
  RE2 run{R"([A-Za-z0-9+/_=-]{32,})"};
};

// Compiled once, on the first call; initialising a function's static is thread-safe, and so is
// matching with a const RE2.
const patterns& compiled() {
  static const patterns p;
  return p;
}

// Replaces every match of re, left to right without overlaps, by what f
// makes of the match and its groups (at most 3).
template <typename F>
std::string replaceAll(const std::string& in, const RE2& re, F f) {
  std::string out;
  re2::StringPiece text(in);
  re2::StringPiece groups[4];
  int n = std::min(re.NumberOfCapturingGroups() + 1, 4);
  size_t pos = 0;
  while (pos <= in.size() && re.Match(text, pos, in.size(), RE2::UNANCHORED, groups, n)) {
    size_t start = static_cast<size_t>(groups[0].data() - in.data());
    size_t end = start + groups[0].size();
    out.append(in, pos, start - pos);
    out += f(groups);
    // An empty match would be found again at the same place; copying one byte and stepping over it
    // keeps the loop moving.
    if (end == start) {
      if (end < in.size()) out += in[end];
      end++;
    }
    pos = end;
  }
  if (pos < in.size()) out.append(in, pos, std::string::npos);
  return out;
}

// Turns each run of white space into one space. The space is written only when more text follows,
// so none is left at either end: " a\n\n b " gives "a b".
std::string oneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    size_t n = r.size ? r.size : 1;
    if (base::IsSpace(r.r) && !(r.r == 0xFFFD && n == 1)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Drops every byte sequence that is not valid UTF-8.
std::string validOnly(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    size_t n = r.size ? r.size : 1;
    // A byte that does not decode comes back as U+FFFD with size 1, while a real U+FFFD takes
    // three bytes and is kept.
    if (!(r.r == 0xFFFD && n == 1)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// Redacts before cutting: a credential lying across byte 300 would otherwise lose its tail and
// might no longer match its pattern. The cut can split a character, whose remains validOnly drops.
std::string Scrub(std::string_view text, std::span<const std::string> keep) {
  std::string s = Redact(oneLine(text), keep);
  if (s.size() <= kMaxBytes) return s;
  return validOnly(std::string_view(s).substr(0, kMaxBytes)) + "…";
}

std::string Redact(std::string_view text, std::span<const std::string> keep) {
  const patterns& p = compiled();
  std::string s(text);
  s = replaceAll(s, p.userinfo, [](const re2::StringPiece*) { return std::string("://[redacted]@"); });
  s = replaceAll(s, p.dotted, [](const re2::StringPiece*) { return std::string(kRedacted); });
  s = replaceAll(s, p.scheme, [](const re2::StringPiece* g) {
    std::string_view m(g[0].data(), g[0].size());
    size_t sp = m.find(' ');
    std::string_view word = m.substr(0, sp), cred = m.substr(sp + 1);
    // Ordinary words after the scheme name stay: "basic authentication" is left alone, while
    // "Bearer abc12345" becomes "Bearer [redacted]".
    if (cred.find_first_of("0123456789+/=") == std::string_view::npos) return std::string(m);
    return std::string(word) + " " + std::string(kRedacted);
  });
  s = replaceAll(s, p.named, [](const re2::StringPiece* g) {
    std::string v = base::LowerASCII(std::string_view(g[3].data(), g[3].size()));
    // After the scheme step "Authorization: Bearer [redacted]" has "Bearer" as its value here;
    // leaving it keeps the scheme readable. A value already redacted is not replaced again.
    if (v == "bearer" || v == "basic" || v.starts_with(kRedacted)) return std::string(g[0].data(), g[0].size());
    return std::string(g[1].data(), g[1].size()) + std::string(g[2].data(), g[2].size()) + std::string(kRedacted);
  });
  // Where the kept paths stand in the text so far.
  std::vector<std::pair<size_t, size_t>> kept;
  for (const std::string& k : keep) {
    if (k.empty()) continue;
    // Searched only now because the earlier replacements shift offsets. Stepping by one byte finds
    // overlapping occurrences too.
    for (size_t at = s.find(k); at != std::string::npos; at = s.find(k, at + 1)) kept.emplace_back(at, at + k.size());
  }
  s = replaceAll(s, p.run, [&](const re2::StringPiece* g) {
    std::string_view m(g[0].data(), g[0].size());
    // The match points into s itself, which is assigned only after replaceAll returns, so these
    // offsets compare directly with those in kept.
    size_t from = static_cast<size_t>(g[0].data() - s.data()), to = from + m.size();
    for (auto [b, e] : kept)
      if (b <= from && to <= e) return std::string(m);
    bool digit = false, letter = false;
    for (char c : m) {
      digit = digit || (c >= '0' && c <= '9');
      letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    // Long runs of letters alone, digits alone or punctuation, such as a ruler of dashes, are not
    // taken for credentials.
    return digit && letter ? std::string(kRedacted) : std::string(m);
  });
  return s;
}

namespace {

// A key named like a credential: its value is never a path to keep.
bool credentialKey(std::string_view key) {
  // Only the end of the key counts: "DB_Password" matches, "token_file" does not, so the path
  // under the latter is kept.
  std::string k = base::LowerASCII(key);
  for (std::string_view w : {"token", "password", "passwd", "secret", "apikey", "api_key", "api-key", "authorization"})
    if (k.ends_with(w)) return true;
  return false;
}

// Walks the options depth first; a credential key shuts out everything below it, nested lists and
// mappings included.
void collectPaths(const yaml::Node& n, std::vector<std::string>& out) {
  const yaml::Node& r = n.Resolve();
  if (r.IsScalar()) {
    const std::string& v = r.value();
    if (!(v.starts_with('/') || v.starts_with("~/") || v.starts_with("./") || v.starts_with("../"))) return;
    out.push_back(v);
    if (v.starts_with("~/")) {
      // Messages may show either form of the path, so both are collected, unless expansion changed
      // nothing.
      std::string home = base::ExpandHome(v);
      if (home != v) out.push_back(std::move(home));
    }
  } else if (r.IsSequence()) {
    for (const yaml::Node& item : r.Content()) collectPaths(item, out);
  } else if (r.IsMapping()) {
    for (const auto& [key, value] : r.Pairs())
      if (!credentialKey(key.Resolve().value())) collectPaths(value, out);
  }
}

}  // namespace

std::vector<std::string> ConfiguredPaths(const yaml::Node& options) {
  std::vector<std::string> out;
  collectPaths(options, out);
  return out;
}

}  // namespace vantrel::module
