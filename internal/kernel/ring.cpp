/*
 * Two log sinks. One repeats write(2) until the descriptor has taken the text or fails; the other
 * keeps the newest lines in a circle of slots addressed by a running line count, which readers
 * hand back as their cursor.
 */
#include "internal/kernel/ring.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace vantrel::kernel {

size_t FdWriter::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    // An interrupted call is retried; another error ends the loop, so the result can fall short of
    // bytes.size().
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Ring::Ring(size_t n) : lines_(n == 0 ? 1 : n) {}

size_t Ring::Write(std::string_view bytes) {
  std::string_view rest = bytes;
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  std::lock_guard lock(mu_);
  const size_t n = lines_.size();
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    lines_[total_ % n].assign(line);
    total_++;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return bytes.size();
}

Ring::Tail Ring::Since(uint64_t cursor) const {
  Tail out;
  std::lock_guard lock(mu_);
  const uint64_t n = lines_.size();
  const uint64_t oldest = total_ - std::min<uint64_t>(n, total_);
  uint64_t from = std::max(cursor, oldest);
  if (from < total_) out.lines.reserve(total_ - from);
  for (uint64_t k = from; k < total_; k++) out.lines.push_back(lines_[k % n]);
  out.next = total_;
  return out;
}

std::vector<std::string> Ring::Lines() const { return Since(0).lines; }

}  // namespace vantrel::kernel
