/*
 * Launches an Xvfb child that chooses its own display, reads the number back over a pipe and keeps
 * it as the display name. The object takes the pid before the report is read, so a failed report
 * destroys the object, and its destructor ends the child.
 */
#include "base/testing/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/format.h"
#include "base/syserr.h"
#include "base/testing/child.h"

extern char** environ;

namespace vantrel::base {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy made on fd 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("xvfb: pipe: %s", ErrnoText(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The write end becomes fd 3 in the child, without close-on-exec; the
  // server's own output goes nowhere.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string screen = Sprintf("%dx%dx24", width, height);
  // -noreset: a server that resets when its last client leaves refuses the
  // next connection made during the reset.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawnp returns its error number, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(Errorf("xvfb: start Xvfb: %s", ErrnoText(rc)));
  }
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->pid_ = pid;
  std::string line;
  ReadUntil(fds[0], Clock::now() + std::chrono::seconds(10), true, line);
  ::close(fds[0]);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  // "99\n" is trimmed to "99" and becomes ":99"; no report leaves the line empty and fails here.
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(Errorf("xvfb: no display reported (got %q)", line));
  }
  x->display_ = ":" + line;
  return x;
}

Xvfb::~Xvfb() {
  // kill with -1, the initial value, would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    Reap(pid_, Clock::now() + std::chrono::seconds(5));
  }
}

}  // namespace vantrel::base
