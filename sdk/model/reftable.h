#pragma once
// A hash table keyed by entity refs for the store's own indexes: open
// addressing with linear probing over a power-of-two array of slots, at most
// three quarters full. Each slot keeps the ref's stored hash beside it, so a
// probe reads one slot and a lookup usually meets one cache line, where a
// node-based table meets three or four. Entries move when others are added
// or removed: hold no pointer into the table across a change. An empty ref
// is never stored. One thread at a time.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sdk/model/ref.h"

namespace vantrel::model {

template <class V>
class refTable {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  // The value under ref, or null.
  V* find(const EntityRef& ref) {
    size_t i = locate(ref);
    return i == kNone ? nullptr : &slots_[i].val;
  }
  const V* find(const EntityRef& ref) const { return const_cast<refTable*>(this)->find(ref); }

  // Asks the cache for the slot where a lookup of ref starts.
  void prefetch(const EntityRef& ref) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[ref.hash() & (slots_.size() - 1)]);
  }

  // The value under ref, default-made when ref was absent. For an empty
  // ref, a spare value that no lookup finds.
  V& operator[](const EntityRef& ref) {
    if (ref.empty()) {
      spare_ = V{};
      return spare_;
    }
    if (size_t i = locate(ref); i != kNone) return slots_[i].val;
    if ((n_ + 1) * 4 > slots_.size() * 3) grow();
    size_t mask = slots_.size() - 1;
    uint64_t h = ref.hash();
    size_t i = h & mask;
    while (!slots_[i].key.empty()) i = (i + 1) & mask;
    slots_[i].h = h;
    slots_[i].key = ref;
    n_++;
    return slots_[i].val;
  }

  // Removes ref's entry; false when there was none.
  bool erase(const EntityRef& ref) {
    size_t i = locate(ref);
    if (i == kNone) return false;
    // Later entries of the run move back over the hole unless their own
    // home lies after it.
    size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; !slots_[j].key.empty(); j = (j + 1) & mask) {
      size_t home = slots_[j].h & mask;
      bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = slot{};
    n_--;
    return true;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  struct slot {
    uint64_t h = 0;
    EntityRef key;  // empty: a free slot
    V val{};
  };

  size_t locate(const EntityRef& ref) const {
    if (n_ == 0 || ref.empty()) return kNone;
    size_t mask = slots_.size() - 1;
    uint64_t h = ref.hash();
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.key.empty()) return kNone;
      if (s.h == h && s.key == ref) return i;
    }
  }

  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_ = std::vector<slot>(old.empty() ? 16 : old.size() * 2);
    size_t mask = slots_.size() - 1;
    for (slot& s : old) {
      if (s.key.empty()) continue;
      size_t i = s.h & mask;
      while (!slots_[i].key.empty()) i = (i + 1) & mask;
      slots_[i] = std::move(s);
    }
  }

  std::vector<slot> slots_;
  size_t n_ = 0;
  V spare_{};
};

}  // namespace vantrel::model
