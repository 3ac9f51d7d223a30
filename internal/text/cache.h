#pragma once
// The run cache: shaped runs keyed by style and text in a fixed number of
// slots, the least recently used slot reused first. Each reuse bumps the
// slot's generation (mod 4095) so that ids handed out before go stale. Main
// thread only, inside the text system.
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/hash.h"
#include "internal/text/text.h"

namespace vantrel::text {

// Hashing that lets a string_view find a std::string key without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(base::Hash(s)); }
};

// Sizes compare exactly; all NaNs count as one size and ±0 as one, so that
// every key stored can be found and removed again.
struct StyleHash {
  size_t operator()(const Style& s) const;
};
struct StyleEq {
  bool operator()(const Style& a, const Style& b) const {
    return a.Weight == b.Weight && (a.Size == b.Size || (std::isnan(a.Size) && std::isnan(b.Size))) &&
           a.Family == b.Family;
  }
};

class RunCache {
 public:
  struct slot {
    std::string text;
    Style style;
    text::Run run;
    uint32_t gen = 0;
    int32_t prev = -1, next = -1;
  };

  explicit RunCache(int capacity);

  // The id of a stored run (now the most recently used), or 0.
  RunID Find(std::string_view text, const Style& style);
  // Stores the key in a new slot or the least recently used one and returns
  // the slot's id; the caller shapes into run(id), whose glyphs are emptied.
  RunID Insert(std::string_view text, const Style& style);

  // The slot an id names, or null when it is empty, stale or out of range.
  const slot* Get(RunID id) const;
  text::Run& RunOf(RunID id) { return slots_[(id & 0xFFFFF) - 1].run; }

  int Capacity() const { return capacity_; }
  int Len() const { return static_cast<int>(slots_.size()); }

 private:
  using inner = std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>>;

  void unlink(int32_t i);
  void pushFront(int32_t i);
  static RunID idOf(const slot& s, int32_t i) { return (s.gen << 20) | static_cast<RunID>(i + 1); }

  std::unordered_map<Style, inner, StyleHash, StyleEq> index_;
  std::deque<slot> slots_;  // stable addresses: a Run pointer outlives later appends
  int32_t head_ = -1, tail_ = -1;
  int capacity_;
};

}  // namespace vantrel::text
