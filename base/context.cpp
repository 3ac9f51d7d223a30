#include "base/context.h"

#include <mutex>

namespace vantrel::base {

const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

namespace detail {

struct ContextState {
  // Carries a parent's end to its child. The child owns this (through its
  // stop_callback), and with it a reference to the parent.
  struct Propagate {
    ContextState* child;
    std::shared_ptr<ContextState> parent;
    void operator()() const noexcept {
      Error err = parent->Ended();
      child->Cancel(err ? err : ErrCanceled);
    }
  };

  std::mutex mu;
  Error err;  // set once, under mu
  std::optional<Context::TimePoint> deadline;
  std::stop_source src;

  std::mutex linkMu;
  std::unique_ptr<std::stop_callback<Propagate>> link;

  // The error the context ended with, or empty.
  Error Ended() {
    std::lock_guard g(mu);
    if (err) return err;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadlineExceeded;
    return {};
  }

  void Cancel(const Error& why) {
    {
      std::lock_guard g(mu);
      if (err) return;
      // A deadline that has already passed wins, as its timer would have.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        err = ErrDeadlineExceeded;
      } else {
        err = why;
      }
    }
    src.request_stop();
  }

  // Drops the registration with the parent. Runs outside mu: the destructor
  // waits for a Propagate running on another thread, which takes mu.
  void Unlink() {
    std::unique_ptr<std::stop_callback<Propagate>> l;
    {
      std::lock_guard g(linkMu);
      l = std::move(link);
    }
  }

  static std::pair<Context, CancelFunc> Make(const Context& parent,
                                             std::optional<Context::TimePoint> deadline) {
    auto s = std::make_shared<ContextState>();
    if (parent.s_) {
      std::optional<Context::TimePoint> pd = parent.s_->deadline;
      if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    }
    s->deadline = deadline;
    if (parent.s_) {
      // Runs the callback at once when the parent has already ended.
      s->link = std::make_unique<std::stop_callback<Propagate>>(parent.s_->src.get_token(),
                                                               Propagate{s.get(), parent.s_});
    }
    CancelFunc cancel = [s] {
      s->Cancel(ErrCanceled);
      s->Unlink();
    };
    return {Context(s), std::move(cancel)};
  }
};

}  // namespace detail

Error Context::Err() const {
  if (!s_) return {};
  return s_->Ended();
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!s_) return {};
  return s_->src.get_token();
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::ContextState::Make(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return detail::ContextState::Make(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  auto room = Context::TimePoint::max() - now;
  Context::TimePoint at = timeout >= room ? Context::TimePoint::max() : now + timeout;
  return WithDeadline(parent, at);
}

Context WithoutCancel(const Context&) { return Context(); }

Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  auto room = Context::TimePoint::max() - now;
  Context::TimePoint until = d >= room ? Context::TimePoint::max() : now + d;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  std::stop_token tok = ctx.StopToken();
  for (;;) {
    if (Error err = ctx.Err()) return err;
    if (std::chrono::steady_clock::now() >= until) return {};
    Context::TimePoint at = until;
    if (auto dl = ctx.Deadline(); dl && *dl < at) at = *dl;
    cv.wait_until(lk, tok, at, [] { return false; });
  }
}

}  // namespace vantrel::base
