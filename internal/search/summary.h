#pragma once
// The filters the index keeps per text and the search derives from a query:
// the character mask and the pair signature of folded characters. Inside the
// package only.
//
// Threads: pure functions, safe from any task.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/search/index.h"

namespace vantrel::search {

// The character before a text's first one, for its start pair.
inline constexpr uint32_t kStartMarker = 0xFFFFFFFF;

// "A" to "Z" are bits 0 to 25, "0" to "9" bits 26 to 35, anything else one of
// bits 36 to 63.
constexpr uint64_t maskBit(uint32_t c) {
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

// A query's mask and its pair bit numbers, one per character (the first with
// the start marker), from its folded characters.
void queryFilters(std::span<const int32_t> query, uint64_t& mask, std::vector<uint8_t>& pairs);

// The bucket of a text for a query of pairs.size() characters: a bound on the
// score the text can reach. The first query character scores at most 40 at the
// text's start (the start pair is in the signature) and at most the text's lead
// elsewhere; a later character whose pair with its predecessor occurs in the
// text at most 28 (24 when the text does not start with the first), one whose
// pair does not at most 21. So at most 28 * m + 12.
// has(bit) tests a bit of the text's signature.
template <class Has>
int64_t bucketOf(Has has, uint8_t lead, std::span<const uint8_t> pairs) {
  const auto m = static_cast<int64_t>(pairs.size());
  int64_t h = 0;
  for (size_t j = 1; j < pairs.size(); j++) h += has(pairs[j]);
  return has(pairs[0]) ? 21 * m + 7 * h + 19 : 21 * m + 3 * h + lead - 21;
}

// The most bucketOf gives a text for a query of m characters, knowing only
// whether the start pair is in its signature: every later pair present. A
// bound on the score as well.
inline int64_t bucketCeiling(bool start, uint8_t lead, size_t m) {
  const auto n = static_cast<int64_t>(m);
  return start ? 28 * n + 12 : 24 * n + lead - 24;
}

}  // namespace vantrel::search
