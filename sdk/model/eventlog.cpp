/*
 * Appends fill the newest chunk and open another when it is full; a full slot list is replaced by
 * a new one, since views may still read the old.
 */
#include "sdk/model/eventlog.h"

namespace vantrel::model {

void eventLog::append(Event ev) {
  if (n_ == 0 || last_ == kEventChunk) {
    if (!list_ || start_ + n_ == list_->cap) {
      // Move the live references to a fresh list; views keep the old one.
      size_t maxChunks = static_cast<size_t>((cap_ - 1) / kEventChunk + 1);
      auto fresh = std::make_shared<evlog::ChunkList>(2 * (maxChunks + 1));
      for (size_t i = 0; i < n_; i++) fresh->slots[i] = list_->slots[start_ + i];
      list_ = std::move(fresh);
      start_ = 0;
    }
    list_->slots[start_ + n_] = std::make_shared<evlog::Chunk>();
    n_++;
    last_ = 0;
  }
  list_->slots[start_ + n_ - 1]->events[last_] = std::move(ev);
  last_++;
  // With a cap of 10000, 40 chunks hold 10240 events; event 10241 opens a 41st and drops the
  // oldest 256.
  while (n_ > 1 && static_cast<int64_t>(n_ - 1) * kEventChunk >= cap_) {
    start_++;
    n_--;
    first_ += kEventChunk;
  }
}

eventView eventLog::view() const {
  eventView v;
  v.list_ = list_;
  v.start_ = start_;
  v.n_ = n_;
  v.last_ = last_;
  v.first_ = first_;
  return v;
}

}  // namespace vantrel::model
