#pragma once
// The store's bounded event log: chunks of 256 events, trimmed a whole chunk
// at a time from the oldest end. A view sees the log as it stood when taken
// and keeps the chunks it covers alive; appends write only past every view.
#include <cstdint>
#include <memory>
#include <utility>

#include "sdk/model/record.h"

namespace vantrel::model {

inline constexpr int64_t kEventChunk = 256;
inline constexpr int64_t kDefaultEventCap = 10000;

namespace evlog {

struct Chunk {
  Event events[kEventChunk];
};

// Fixed-size list of chunk references shared by the log and its views; the
// log writes only positions past every view's end.
struct ChunkList {
  explicit ChunkList(size_t n) : slots(new std::shared_ptr<Chunk>[n]), cap(n) {}
  std::unique_ptr<std::shared_ptr<Chunk>[]> slots;
  size_t cap;
};

}  // namespace evlog

class eventView {
 public:
  eventView() = default;

  // (first, end): the oldest visible sequence number and one past the newest.
  std::pair<uint64_t, uint64_t> bounds() const { return {first_, end()}; }
  // The event with sequence number s, or null.
  const Event* at(uint64_t s) const {
    if (s < first_ || s >= end()) return nullptr;
    uint64_t off = s - first_;
    return &list_->slots[start_ + off / kEventChunk]->events[off % kEventChunk];
  }
  // The same event held by its chunk: it outlives every view, null when s is
  // outside. Costs one count, no allocation.
  std::shared_ptr<const Event> hold(uint64_t s) const {
    if (s < first_ || s >= end()) return nullptr;
    uint64_t off = s - first_;
    const std::shared_ptr<evlog::Chunk>& c = list_->slots[start_ + off / kEventChunk];
    return std::shared_ptr<const Event>(c, &c->events[off % kEventChunk]);
  }
  // Visits the visible events oldest first until visit returns false.
  template <class F>
  bool all(F&& visit) const {
    for (size_t c = 0; c < n_; c++) {
      const evlog::Chunk& chunk = *list_->slots[start_ + c];
      int64_t used = c + 1 == n_ ? last_ : kEventChunk;
      for (int64_t i = 0; i < used; i++) {
        if (!visit(chunk.events[i])) return false;
      }
    }
    return true;
  }
  int64_t len() const { return static_cast<int64_t>(end() - first_); }

 private:
  friend class eventLog;
  uint64_t end() const { return n_ == 0 ? first_ : first_ + (n_ - 1) * kEventChunk + last_; }

  std::shared_ptr<const evlog::ChunkList> list_;
  size_t start_ = 0;  // position of the oldest chunk in list_
  size_t n_ = 0;      // chunks visible
  int64_t last_ = 0;  // used slots of the newest chunk
  uint64_t first_ = 0;
};

class eventLog {
 public:
  explicit eventLog(int64_t cap = kDefaultEventCap) : cap_(cap > 0 ? cap : kDefaultEventCap) {}

  void append(Event ev);
  eventView view() const;
  int64_t cap() const { return cap_; }

 private:
  std::shared_ptr<evlog::ChunkList> list_;
  size_t start_ = 0;
  size_t n_ = 0;
  int64_t last_ = 0;
  uint64_t first_ = 0;
  int64_t cap_;
};

}  // namespace vantrel::model
