#pragma once
// Immutable shared state replaced whole: writers Store a new value, readers
// Load the current one and keep it as long as they need; a loaded value never
// changes under its reader.
//
// The slot is guarded by a mutex held only to copy the pointer. libstdc++ 12's
// std::atomic<std::shared_ptr> is itself a lock (not lock-free), and its load
// releases that lock with relaxed order, a race ThreadSanitizer reports.
#include <memory>
#include <mutex>
#include <utility>

namespace vantrel::base {

template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<const T> v) : p_(std::move(v)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard g(mu_);
    return p_;
  }
  void Store(std::shared_ptr<const T> v) {
    // The old value is released outside the lock.
    std::lock_guard g(mu_);
    p_.swap(v);
  }
  // Replaces the value and gives the previous one.
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> v) {
    std::lock_guard g(mu_);
    p_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> p_;
};

}  // namespace vantrel::base
