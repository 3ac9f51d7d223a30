#pragma once
// The run cache: shaped runs keyed by style and text in a fixed number of
// slots, the least recently used slot reused first. Each reuse bumps the
// slot's generation (mod 4095) so that ids handed out before go stale. Main
// thread only, inside the text system.
//
// A text met for the first time in a steady frame (a new label of a moving
// axis) allocates nothing: the index is one open-addressed table sized for
// every slot when the cache is made, and slots are made a block at a time
// with room for a short text and its glyphs.
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    uint64_t hash = 0;  // of the style and the text, while indexed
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
  int Len() const { return used_; }

 private:
  static uint64_t keyHash(std::string_view text, const Style& style);
  // The index position holding slot i's key, or where a search for it ends.
  size_t probe(uint64_t h, std::string_view text, const Style& style) const;
  void unindex(int32_t i);
  void unlink(int32_t i);
  void pushFront(int32_t i);
  static RunID idOf(const slot& s, int32_t i) { return (s.gen << 20) | static_cast<RunID>(i + 1); }

  std::vector<int32_t> index_;  // slot numbers, -1 empty; linear probing
  size_t mask_ = 0;
  std::deque<slot> slots_;  // stable addresses: a Run pointer outlives later appends
  int used_ = 0;            // slots handed out; the rest of slots_ is made ahead
  int32_t head_ = -1, tail_ = -1;
  int capacity_;
};

}  // namespace vantrel::text
