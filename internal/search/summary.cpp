#include "internal/search/summary.h"

#include "base/utf8.h"
#include "internal/search/fuzzy/fuzzy.h"

namespace vantrel::search {

Summary summarize(std::string_view text) {
  text = fuzzy::Prefix(text);
  Summary s;
  uint32_t p = kStartMarker;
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
