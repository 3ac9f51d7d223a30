#pragma once
// A child process for tests: started with its arguments, its stdout and
// stderr read by a thread of its own into a log, killed (SIGKILL) and reaped
// by the destructor. Waits on the log take a deadline.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

class Child {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv);
  ~Child();
  // The text after the first occurrence of `marker` in the log up to the next
  // blank, quote or line end, once such a line appears; nothing when the
  // process ends or the deadline passes first.
  std::optional<std::string> WaitFor(const std::string& marker, std::chrono::milliseconds within);
  std::string Log() const;
  // Kills the child now (the destructor would).
  void Kill();
  pid_t Pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
};

}  // namespace vantrel::base
