#pragma once
// The filters the index keeps per text and the search derives from a query:
// the character mask and the pair signature of folded characters. Inside the
// package only.
//
// Threads: pure functions, safe from any task.
#include <cstdint>
#include <string_view>

#include "internal/search/index.h"

namespace vantrel::search {

// The character before a text's first one, for its start pair.
inline constexpr uint32_t kStartMarker = 0xFFFFFFFF;

// "A" to "Z" are bits 0 to 25, "0" to "9" bits 26 to 35, anything else one of
// bits 36 to 63.
inline uint64_t maskBit(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return uint64_t{1} << (c - 65);
  if (c >= '0' && c <= '9') return uint64_t{1} << (c - 22);
  return uint64_t{1} << (c % 28 + 36);
}

// The bit number of the pair (p, c): the top byte of a multiplicative hash.
inline uint8_t pairBit(uint32_t p, uint32_t c) {
  uint64_t h = 0x9E3779B97F4A7C15ull * ((uint64_t{p} << 32) | c);
  return static_cast<uint8_t>(h >> 56);
}

struct Summary {
  uint64_t mask = 0;
  Signature sig;
};

// The mask and signature of the matched prefix of text.
Summary summarize(std::string_view text);

}  // namespace vantrel::search
