#pragma once
// Child processes of tests: bounded reads of a pipe, reaping a child (killing
// it past a deadline), and Child, a started process whose stdout and stderr a
// thread of its own reads into a log. A Child leads a process group of its
// own, which Kill, a Wait past its deadline and the destructor kill
// (SIGKILL) and reap; it dies with the test process too. Waits take a
// deadline.
//
// Threading: the free functions share no state; a Child's log is read under
// its lock from any thread.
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


// Appends what fd gives to out until end of file or deadline, or, with
// oneLine, until out holds a newline.
void ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, bool oneLine, std::string& out);

// Waits for pid until deadline; kills it (SIGKILL) past that. The exit
// status, or -1 when it was killed or ended by a signal.
int Reap(pid_t pid, std::chrono::steady_clock::time_point deadline);



// An environment assignment for a program started without a session bus,
// naming one in dir that is not there: libdbus (SDL's, for one) would
// otherwise fork from the threaded program to autolaunch a bus, and under a
// sanitizer's allocator the forked child can deadlock before it execs, with
// its parent waiting on it.
std::string NoSessionBus(const std::string& dir);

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
  // Waits for the child to end, killing it past within as Reap does, and
  // for its output to end (within the same bound); its exit status, or -1
  // when it was killed or ended by a signal.
  int Wait(std::chrono::milliseconds within);
  pid_t Pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
};

}  // namespace vantrel::base
