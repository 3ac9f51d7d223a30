#include "internal/text/cache.h"

#include <algorithm>
#include <bit>

namespace vantrel::text {

size_t StyleHash::operator()(const Style& s) const {
  uint32_t bits = 0;
  if (std::isnan(s.Size)) {
    bits = 0x7fc00000u;
  } else if (s.Size != 0) {
    bits = std::bit_cast<uint32_t>(s.Size);
  }
  uint64_t h = base::Hash(s.Family);
  h ^= (uint64_t{bits} << 8 | static_cast<uint64_t>(s.Weight)) * 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

namespace {
// Slots are made this many at a time, each with room for a text of
// kTextRoom bytes shaped into as many glyphs.
constexpr int kSlotBlock = 256;
constexpr size_t kTextRoom = 32;
}  // namespace

RunCache::RunCache(int capacity) : capacity_(std::clamp(capacity, 1, kMaxRuns)) {
  size_t n = 2;
  while (n < static_cast<size_t>(capacity_) * 2) n <<= 1;
  index_.assign(n, -1);
  mask_ = n - 1;
}

uint64_t RunCache::keyHash(std::string_view text, const Style& style) {
  uint64_t h = base::Hash(text) ^ (static_cast<uint64_t>(StyleHash{}(style)) * 0x9e3779b97f4a7c15ull);
  return h ^ (h >> 31);
}

size_t RunCache::probe(uint64_t h, std::string_view text, const Style& style) const {
  size_t p = static_cast<size_t>(h) & mask_;
  for (;;) {
    int32_t i = index_[p];
    if (i < 0) return p;
    const slot& s = slots_[static_cast<size_t>(i)];
    if (s.hash == h && s.text == text && StyleEq{}(s.style, style)) return p;
    p = (p + 1) & mask_;
  }
}

RunID RunCache::Find(std::string_view text, const Style& style) {
  int32_t i = index_[probe(keyHash(text, style), text, style)];
  if (i < 0) return 0;
  if (head_ != i) {
    unlink(i);
    pushFront(i);
  }
  return idOf(slots_[static_cast<size_t>(i)], i);
}

// Takes slot i's key out of the index, moving later keys of its probe run
// back so that every search still meets them before an empty position.
void RunCache::unindex(int32_t i) {
  const slot& old = slots_[static_cast<size_t>(i)];
  size_t p = probe(old.hash, old.text, old.style);
  if (index_[p] != i) return;
  size_t q = p;
  for (;;) {
    q = (q + 1) & mask_;
    int32_t j = index_[q];
    if (j < 0) break;
    size_t home = static_cast<size_t>(slots_[static_cast<size_t>(j)].hash) & mask_;
    // j may move to p when its home is not within (p, q] going round.
    bool between = p <= q ? (home > p && home <= q) : (home > p || home <= q);
    if (!between) {
      index_[p] = j;
      p = q;
    }
  }
  index_[p] = -1;
}

RunID RunCache::Insert(std::string_view text, const Style& style) {
  int32_t i;
  if (used_ < capacity_) {
    if (used_ == static_cast<int>(slots_.size())) {
      size_t more = static_cast<size_t>(std::min(kSlotBlock, capacity_ - used_));
      for (size_t k = 0; k < more; k++) {
        slot& s = slots_.emplace_back();
        s.text.reserve(kTextRoom);
        s.run.Glyphs.reserve(kTextRoom);
      }
    }
    i = used_++;
  } else {
    i = tail_;
    unlink(i);
    unindex(i);
    slot& old = slots_[static_cast<size_t>(i)];
    old.gen = (old.gen + 1) % 4095;
  }
  slot& s = slots_[static_cast<size_t>(i)];
  s.text.assign(text);
  s.style = style;
  s.hash = keyHash(text, style);
  s.run.Glyphs.clear();
  s.run.Advance = 0;
  s.run.Size = style.Size;
  size_t p = probe(s.hash, s.text, style);
  if (index_[p] >= 0 && index_[p] != i) {
    // The key was stored already: the older slot leaves the index.
    int32_t dup = index_[p];
    unindex(dup);
    p = probe(s.hash, s.text, style);
  }
  index_[p] = i;
  pushFront(i);
  return idOf(s, i);
}

const RunCache::slot* RunCache::Get(RunID id) const {
  if (isComposed(id)) return nullptr;
  uint32_t n = id & 0xFFFFF;
  if (n == 0 || n > static_cast<uint32_t>(used_)) return nullptr;
  const slot& s = slots_[n - 1];
  if (s.gen != id >> 20) return nullptr;
  return &s;
}

void RunCache::unlink(int32_t i) {
  slot& s = slots_[static_cast<size_t>(i)];
  if (s.prev >= 0) slots_[static_cast<size_t>(s.prev)].next = s.next;
  else head_ = s.next;
  if (s.next >= 0) slots_[static_cast<size_t>(s.next)].prev = s.prev;
  else tail_ = s.prev;
  s.prev = s.next = -1;
}

void RunCache::pushFront(int32_t i) {
  slot& s = slots_[static_cast<size_t>(i)];
  s.prev = -1;
  s.next = head_;
  if (head_ >= 0) slots_[static_cast<size_t>(head_)].prev = i;
  head_ = i;
  if (tail_ < 0) tail_ = i;
}

}  // namespace vantrel::text
