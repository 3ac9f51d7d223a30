#pragma once
// UTF-8 decoding (an invalid byte counts as one character, U+FFFD) and the
// Unicode classes the program needs, from ICU.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  size_t size;  // bytes taken, at least 1 unless at the end
};

// Decodes the rune at s[pos]; an invalid or truncated sequence gives
// {kRuneError, 1}; at the end {kRuneError, 0}.
Rune DecodeRune(std::string_view s, size_t pos = 0);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// s with each run of invalid bytes replaced by one U+FFFD (strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s);

bool IsPrint(char32_t r);    // Go's unicode.IsPrint: L, M, N, P, S and U+0020
bool IsGraphic(char32_t r);  // IsPrint plus the Zs spaces
bool IsSpace(char32_t r);    // Go's unicode.IsSpace
// s without the Unicode spaces (IsSpace) at either end.
std::string_view TrimSpace(std::string_view s);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);    // decimal digit (Nd)
bool IsUpper(char32_t r);
bool IsLower(char32_t r);    // lower-case letter (Ll)
char32_t ToLower(char32_t r);  // simple mapping
char32_t ToUpper(char32_t r);
// The smallest code point of r's simple case-folding orbit (the runes that
// fold to the same rune as r): U+00E9 and U+00C9 give U+00C9, the Kelvin sign
// U+212A gives "K". The orbits are learnt from ICU on first use.
char32_t FoldMin(char32_t r);

// Lower-cases every rune; invalid bytes are written as U+FFFD.
std::string ToLowerString(std::string_view s);

// A text longer than n bytes keeps its first n bytes without invalid UTF-8
// (such as a character the cut split), then "…"; a shorter one stays whole.
std::string CutBytes(std::string_view s, size_t n);

}  // namespace vantrel::base
