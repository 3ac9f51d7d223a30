/*
 * Reduces a text to a character mask and pair signature, and a query to the mask and pair bits
 * tested against them. Both sides chain each folded character to its predecessor from
 * kStartMarker, so equal pairs give equal bits.
 */
#include "internal/search/summary.h"

#include <array>
#include <cstring>

#include "base/utf8.h"
#include "internal/search/fuzzy/fuzzy.h"

namespace vantrel::search {

namespace {

// Folded ASCII characters and their mask bits, by byte.
struct asciiBits {
  std::array<uint8_t, 128> fold{};
  std::array<uint64_t, 128> mask{};
};

constexpr asciiBits makeBits() {
  asciiBits t;
  for (uint32_t b = 0; b < 128; b++) {
    const uint32_t c = b >= 'a' && b <= 'z' ? b - 32u : b;
    t.fold[b] = static_cast<uint8_t>(c);
    t.mask[b] = maskBit(c);
  }
  return t;
}

constexpr asciiBits kBits = makeBits();

// ORs all bytes together, eight at a time and then the tail: one byte of 0x80 or above leaves a
// top bit set, whatever the byte order. An empty text passes.
bool ascii(std::string_view s) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); i++) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

Summary summarize(std::string_view text) {
  text = fuzzy::Prefix(text);
  Summary s;
  uint32_t p = kStartMarker;
  if (ascii(text)) {
    // Most texts: by table, without decoding.
    uint64_t mask = 0;
    for (char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      const uint32_t c = kBits.fold[b];
      mask |= kBits.mask[b];
      // "ab" sets the bits of (kStartMarker, 'A') and ('A', 'B').
      s.sig.set(pairBit(p, c));
      p = c;
    }
    s.mask = mask;
    return s;
  }
  for (size_t pos = 0; pos < text.size();) {
    uint32_t c;
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      c = b >= 'a' && b <= 'z' ? b - 32u : b;  // Fold of an ASCII character
      pos++;
    } else {
      base::Rune d = base::DecodeRune(text, pos);
      c = static_cast<uint32_t>(fuzzy::Fold(d.r));
      pos += d.size;
    }
    s.mask |= maskBit(c);
    s.sig.set(pairBit(p, c));
    p = c;
  }
  return s;
}

// Needs folded characters: 'a' would take mask bit 49, not bit 0 as 'A' does. Repeats keep their
// pairs, so "AA" gives one mask bit but two pairs.
void queryFilters(std::span<const int32_t> query, uint64_t& mask, std::vector<uint8_t>& pairs) {
  mask = 0;
  pairs.clear();
  uint32_t p = kStartMarker;
  for (int32_t q : query) {
    auto c = static_cast<uint32_t>(q);
    mask |= maskBit(c);
    pairs.push_back(pairBit(p, c));
    p = c;
  }
}

}  // namespace vantrel::search
