#pragma once
// Cancellation with a parent chain and an optional deadline, after Go's
// context package. A Context is a cheap shared handle; copies see the same
// state. Cancelling a context cancels every context derived from it.
//
// Deadlines cost no thread: Err() compares the deadline with the clock, and
// code that waits (Wait below, Chan, Clock::Sleep) waits at most until the
// deadline. The stop token fires on cancellation (own or a parent's) only;
// a deadline that passes is seen by Err(), Done() and deadline-aware waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace vantrel::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Background: never ends, no deadline.
  Context() = default;

  // Empty while the context lives; ErrCanceled or ErrDeadlineExceeded (or the
  // error a parent ended with) once it has ended.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  // The earliest deadline of this context and its parents, if any.
  std::optional<TimePoint> Deadline() const;

  // Requested on cancellation (this context's or a parent's). Background
  // gives a token that never stops.
  std::stop_token StopToken() const;

 private:
  friend struct detail::ContextState;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels the context it came with (and its children); safe to call more than
// once and from any thread. Always call it when the work is done, so that the
// parent forgets the child.
using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A context that never ends, whatever happens to parent.
Context WithoutCancel(const Context& parent);

// Waits on cv (lock held, as for condition_variable_any::wait) until pred()
// holds or ctx ends. Returns empty when pred() held, else the context's error.
// Whoever makes pred() true must notify cv while holding, or after releasing,
// the same mutex.
template <typename Lock, typename Pred>
Error Wait(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  std::stop_token tok = ctx.StopToken();
  bool ok;
  if (auto dl = ctx.Deadline()) {
    ok = cv.wait_until(lock, tok, *dl, pred);
  } else {
    ok = cv.wait(lock, tok, pred);
  }
  if (ok) return {};
  Error err = ctx.Err();
  return err ? err : ErrDeadlineExceeded;
}

// Sleeps for d of steady time or until ctx ends; returns ctx's error if it
// ended first.
Error SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace vantrel::base
