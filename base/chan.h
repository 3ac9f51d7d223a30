#pragma once
// A bounded queue between threads, after Go's channels. Capacity 0 is a
// hand-off: a send goes through only while a receiver is waiting. Close ends
// sending; receivers drain what is queued, then see ErrClosed.
//
// The optional wake hook runs after every successful send (outside the lock),
// so that an owner thread blocked in some other event wait can be woken.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::base {

namespace detail {
// FIFO storage that keeps its slots: once it has held n values, holding n
// again allocates nothing (a deque frees and reallocates its blocks).
template <typename T>
class RingQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(v));
    size_++;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    size_--;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> next(slots_.empty() ? 4 : slots_.size() * 2);
    for (size_t i = 0; i < size_; i++) next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(next);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};
}  // namespace detail

extern const Error ErrClosed;  // "queue closed"

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity, std::function<void()> wake = {})
      : cap_(capacity), wake_(std::move(wake)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v when there is room (or a waiting receiver for capacity 0).
  // False when full or closed; v is then dropped.
  bool TrySend(T v) {
    {
      std::lock_guard g(mu_);
      if (closed_ || !RoomLocked()) return false;
      q_.push_back(std::move(v));
    }
    Sent();
    return true;
  }

  // Waits for room; returns ErrClosed when the queue is or gets closed, or
  // the context's error when it ends first.
  Error Send(const Context& ctx, T v) {
    {
      std::unique_lock lk(mu_);
      if (Error err = Wait(ctx, room_, lk, [&] { return closed_ || RoomLocked(); })) return err;
      if (closed_) return ErrClosed;
      q_.push_back(std::move(v));
    }
    Sent();
    return {};
  }

  std::optional<T> TryRecv() {
    std::lock_guard g(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Waits for a value. ErrClosed once closed and drained; the context's
  // error when it ends first (a value already queued is still taken).
  Result<T> Recv(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!q_.empty()) return PopLocked();
    if (closed_) return Fail(ErrClosed);
    receivers_++;
    if (cap_ == 0) room_.notify_all();
    Error err = Wait(ctx, items_, lk, [&] { return closed_ || !q_.empty(); });
    receivers_--;
    // A hand-off made for this receiver is taken even when the context ended
    // at the same moment, so that a capacity-0 send never strands a value.
    if (!q_.empty()) return PopLocked();
    if (err) return Fail(err);
    return Fail(ErrClosed);
  }

  // Moves up to max queued values to the end of out; returns how many. For
  // the owner thread's once-per-tick drain.
  size_t Drain(std::vector<T>& out, size_t max = std::numeric_limits<size_t>::max()) {
    size_t n = 0;
    {
      std::lock_guard g(mu_);
      while (n < max && !q_.empty()) {
        out.push_back(std::move(q_.front()));
        q_.pop_front();
        n++;
      }
    }
    if (n > 0) room_.notify_all();
    return n;
  }

  // Ends sending for good; queued values stay to be received.
  void Close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    room_.notify_all();
    items_.notify_all();
  }

  bool Closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard g(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  bool RoomLocked() const { return q_.size() < cap_ + receivers_; }

  T PopLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return v;
  }

  void Sent() {
    items_.notify_one();
    if (wake_) wake_();
  }

  const size_t cap_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable_any room_;
  std::condition_variable_any items_;
  detail::RingQueue<T> q_;
  size_t receivers_ = 0;
  bool closed_ = false;
};

template <typename T>
using Queue = Chan<T>;

}  // namespace vantrel::base
