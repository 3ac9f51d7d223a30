#pragma once
// A descriptor that becomes readable when a context ends, for code that
// waits in poll(2) on other descriptors too (a bus connection, a pipe).
//
// Threading: made and used by one thread; the context's stop callback may
// write to the descriptor from another thread at any time until destruction.
#include <stop_token>

#include "base/context.h"

namespace vantrel::base {

class WakeOnStop {
 public:
  explicit WakeOnStop(const Context& ctx);
  WakeOnStop(const WakeOnStop&) = delete;
  WakeOnStop& operator=(const WakeOnStop&) = delete;
  // An eventfd, readable once the context has ended; -1 when none could be made.
  int fd() const { return fd_.fd; }

 private:
  struct ownedFd {
    int fd;
    ~ownedFd();
  };
  struct waker {
    int fd;
    void operator()() const;
  };
  // The callback goes second: its destructor waits for a running call, and
  // only then is the descriptor closed.
  ownedFd fd_;
  std::stop_callback<waker> cb_;
};

}  // namespace vantrel::base
