#pragma once
// In-process publish and subscribe. A Topic hands each published value to
// every current subscriber's bounded queue without waiting; a value that does
// not fit is dropped for that subscriber and counted. Values are shared, not
// copied deeply: publish immutable ones (shared_ptr<const T>).
//
// Any thread may publish; publishers of one topic share the lock. Subscribe
// and Close take it exclusively. Lock order: the bus before a topic.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"

namespace vantrel::kernel {

struct TopicStats {
  std::string Name;
  uint64_t Published = 0;
  uint64_t Dropped = 0;  // over the current subscribers
  bool operator==(const TopicStats&) const = default;
};

class statser {
 public:
  virtual ~statser() = default;
  virtual TopicStats stats() const = 0;
};

// The empty Bus is ready to use.
class Bus {
 public:
  // One entry per topic, in the order they were made.
  std::vector<TopicStats> Stats() const {
    std::lock_guard lock(mu_);
    std::vector<TopicStats> out;
    out.reserve(topics_.size());
    for (const auto& t : topics_) out.push_back(t->stats());
    return out;
  }

  void add(std::shared_ptr<const statser> t) {
    std::lock_guard lock(mu_);
    topics_.push_back(std::move(t));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const statser>> topics_;
};

template <typename T>
class Topic;

// One subscriber's queue. Dropping the last reference closes it.
template <typename T>
class Subscription {
 public:
  Subscription(std::shared_ptr<Topic<T>> topic, size_t capacity)
      : topic_(std::move(topic)), ch_(capacity) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Close(); }

  // The receiving end: values queued in publishing order, then the end of
  // the queue once closed.
  base::Chan<T>& C() { return ch_; }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Ends the subscription; harmless when repeated.
  void Close() { topic_->unsubscribe(this); }

 private:
  friend class Topic<T>;
  std::shared_ptr<Topic<T>> topic_;
  base::Chan<T> ch_;
  std::atomic<uint64_t> dropped_{0};
  bool closed_ = false;  // guarded by the topic's lock
};

template <typename T>
class Topic final : public statser, public std::enable_shared_from_this<Topic<T>> {
 public:
  explicit Topic(std::string name) : name_(std::move(name)) {}

  // Never waits; allocates nothing once the subscribers' queues are warm.
  void Publish(const T& value) {
    published_.fetch_add(1, std::memory_order_relaxed);
    std::shared_lock lock(mu_);
    for (Subscription<T>* s : subs_) {
      if (!s->ch_.TrySend(value)) s->dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // A new subscriber whose queue holds up to capacity values (0: a value is
  // taken only while its receiver waits).
  std::shared_ptr<Subscription<T>> Subscribe(size_t capacity) {
    auto sub = std::make_shared<Subscription<T>>(this->shared_from_this(), capacity);
    std::unique_lock lock(mu_);
    subs_.push_back(sub.get());
    return sub;
  }

  const std::string& Name() const { return name_; }

  TopicStats stats() const override {
    std::shared_lock lock(mu_);
    TopicStats st{name_, published_.load(std::memory_order_relaxed), 0};
    for (const Subscription<T>* s : subs_) st.Dropped += s->Dropped();
    return st;
  }

 private:
  friend class Subscription<T>;
  void unsubscribe(Subscription<T>* sub) {
    std::unique_lock lock(mu_);
    if (sub->closed_) return;
    sub->closed_ = true;
    subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
    sub->ch_.Close();
  }

  const std::string name_;
  mutable std::shared_mutex mu_;
  std::vector<Subscription<T>*> subs_;
  std::atomic<uint64_t> published_{0};
};

// A new topic of T, appended to the bus. Names are not compared.
template <typename T>
std::shared_ptr<Topic<T>> NewTopic(Bus& bus, std::string name) {
  auto t = std::make_shared<Topic<T>>(std::move(name));
  bus.add(t);
  return t;
}

}  // namespace vantrel::kernel
