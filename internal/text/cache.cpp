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

RunCache::RunCache(int capacity) : capacity_(std::clamp(capacity, 1, kMaxRuns)) {}

RunID RunCache::Find(std::string_view text, const Style& style) {
  auto outer = index_.find(style);
  if (outer == index_.end()) return 0;
  auto it = outer->second.find(text);
  if (it == outer->second.end()) return 0;
  int32_t i = it->second;
  if (head_ != i) {
    unlink(i);
    pushFront(i);
  }
  return idOf(slots_[static_cast<size_t>(i)], i);
}

RunID RunCache::Insert(std::string_view text, const Style& style) {
  int32_t i;
  if (static_cast<int>(slots_.size()) < capacity_) {
    slots_.emplace_back();
    i = static_cast<int32_t>(slots_.size()) - 1;
  } else {
    i = tail_;
    unlink(i);
    slot& old = slots_[static_cast<size_t>(i)];
    auto outer = index_.find(old.style);
    if (outer != index_.end()) {
      auto it = outer->second.find(std::string_view(old.text));
      if (it != outer->second.end()) outer->second.erase(it);
      // An empty inner map goes too, so styles seen once do not pile up.
      if (outer->second.empty()) index_.erase(outer);
    }
    old.gen = (old.gen + 1) % 4095;
  }
  slot& s = slots_[static_cast<size_t>(i)];
  s.text.assign(text);
  s.style = style;
  s.run.Glyphs.clear();
  s.run.Advance = 0;
  s.run.Size = style.Size;
  index_[style].insert_or_assign(std::string(text), i);
  pushFront(i);
  return idOf(s, i);
}

const RunCache::slot* RunCache::Get(RunID id) const {
  if (isComposed(id)) return nullptr;
  uint32_t n = id & 0xFFFFF;
  if (n == 0 || n > slots_.size()) return nullptr;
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
