#include "base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::base {

Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    if (c0 == 0xE0 && p[1] < 0xA0) return {kRuneError, 1};  // overlong
    if (c0 == 0xED && p[1] > 0x9F) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (c0 == 0xF0 && p[1] < 0x90) return {kRuneError, 1};
    if (c0 == 0xF4 && p[1] > 0x8F) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).size;
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.size == 1) {
      if (!inBad) AppendRune(out, kRuneError);
      inBad = true;
    } else {
      out.append(s.substr(i, r.size));
      inBad = false;
    }
    i += r.size;
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_ZS_MASK) != 0;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool IsLetter(char32_t r) { return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0; }
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}
bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER;
}
bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return u_charType(static_cast<UChar32>(r)) == U_LOWERCASE_LETTER;
}
char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}
char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

namespace {
// Every rune that is not the smallest of its orbit, sorted, with that smallest.
std::vector<std::pair<char32_t, char32_t>> foldOrbits() {
  std::unordered_map<char32_t, char32_t> least;  // folded rune -> smallest rune folding to it
  for (UChar32 c = 0; c <= 0x10FFFF; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto f = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    if (f == static_cast<char32_t>(c)) continue;
    auto [it, added] = least.try_emplace(f, f);
    it->second = std::min(it->second, static_cast<char32_t>(c));
  }
  std::vector<std::pair<char32_t, char32_t>> out;
  for (UChar32 c = 0; c <= 0x10FFFF; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto f = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    auto it = least.find(f);
    if (it != least.end() && it->second != static_cast<char32_t>(c)) out.emplace_back(c, it->second);
  }
  return out;
}
}  // namespace

char32_t FoldMin(char32_t r) {
  static const std::vector<std::pair<char32_t, char32_t>> orbits = foldOrbits();
  auto it = std::lower_bound(orbits.begin(), orbits.end(), r,
                             [](const std::pair<char32_t, char32_t>& e, char32_t v) { return e.first < v; });
  return it != orbits.end() && it->first == r ? it->second : r;
}

std::string ToLowerString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, ToLower(r.r));
    i += r.size;
  }
  return out;
}

std::string CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string_view head = s.substr(0, n);
  std::string out;
  out.reserve(n + 3);
  for (size_t i = 0; i < head.size();) {
    Rune r = DecodeRune(head, i);
    if (!(r.r == kRuneError && r.size == 1)) out.append(head.substr(i, r.size));
    i += r.size ? r.size : 1;
  }
  return out + "\u2026";
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s, 0);
    if (!IsSpace(r.r)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
    if (!IsSpace(DecodeRune(s, i).r)) break;
    s = s.substr(0, i);
  }
  return s;
}

}  // namespace vantrel::base
