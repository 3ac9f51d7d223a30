#pragma once
// Runs a function when the scope ends, on every way out: for putting back
// what a piece of work changed.
//
// Threads: a Defer belongs to the thread that made it.
#include <functional>
#include <utility>

namespace vantrel::base {

class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace vantrel::base
