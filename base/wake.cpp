/*
 * Ties an eventfd to a context's stop token, so that stopping writes to the descriptor and a poll
 * on it wakes up.
 */
#include "base/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vantrel::base {

WakeOnStop::WakeOnStop(const Context& ctx)
    : fd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}, cb_(ctx.StopToken(), waker{fd_.fd}) {}

WakeOnStop::ownedFd::~ownedFd() {
  if (fd >= 0) ::close(fd);
}

void WakeOnStop::waker::operator()() const {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

}  // namespace vantrel::base
