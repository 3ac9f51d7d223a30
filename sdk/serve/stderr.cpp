#include "sdk/serve/stderr.h"

namespace vantrel::serve {

void Budget::Emit(std::string_view line) {
  auto cost = static_cast<int64_t>(line.size()) + 1;
  int64_t before = left_.fetch_sub(cost, std::memory_order_relaxed);
  if (before > static_cast<int64_t>(line.size())) {
    if (log_.Line) log_.Line(line);
  } else if (before >= 0) {
    // The first line that does not fit; left is below zero from here on.
    if (log_.Capped) log_.Capped(cap_);
  }
}

void LineWriter::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  buf_.append(bytes);
  size_t at = 0;
  for (size_t lf; (lf = buf_.find('\n', at)) != std::string::npos; at = lf + 1) {
    std::string_view line(buf_.data() + at, lf - at);
    while (line.size() >= kStderrLine) {
      b_->Emit(line.substr(0, kStderrLine));
      line.remove_prefix(kStderrLine);
    }
    b_->Emit(line);
  }
  while (buf_.size() - at >= kStderrLine) {
    b_->Emit(std::string_view(buf_.data() + at, kStderrLine));
    at += kStderrLine;
  }
  // The rest in a buffer of its own size, so a long run keeps nothing grown.
  std::string rest(buf_, at);
  buf_.swap(rest);
}

size_t LineWriter::Pending() const {
  std::lock_guard lk(mu_);
  return buf_.size();
}

}  // namespace vantrel::serve
