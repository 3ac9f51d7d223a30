#pragma once
// A handler for the server's tests that holds every request until released
// or cancelled.
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "internal/control/control.h"

namespace vantrel::control {

// A handler that holds every request until released or cancelled.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int waiting = 0, cancelled = 0;

  Handler handler() {
    return [this](const base::Context& ctx, const Request& r) {
      std::unique_lock lk(mu);
      waiting++;
      cv.notify_all();
      if (base::Wait(ctx, cv, lk, [&] { return open; })) {
        cancelled++;
        cv.notify_all();
        return ErrorResponse("cancelled");
      }
      return TextResponse("done " + r.ID);
    };
  }
  int waitingNow() {
    std::lock_guard g(mu);
    return waiting;
  }
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  bool cancelledAtLeast(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return cancelled >= n; });
  }
  void release() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace vantrel::control
