#pragma once
// Starting child processes (a journal reader, an external module, a browser):
// argv is run after a PATH lookup that skips empty and relative entries; in
// the child every descriptor but 0, 1 and 2 is closed, the signal mask is
// emptied and every disposition set back to its default, so a child of a
// program that blocks SIGTERM still ends on it. Stdout and stderr are pipes
// the caller reads with a bound, or /dev/null; stdin is always /dev/null.
//
// Threading: the functions share no state and may be called from any thread;
// the child side runs only async-signal-safe calls between fork and exec.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::base {

// The executable file name names: name itself when it holds a '/', else the
// first absolute entry of pathList (':'-separated) holding an executable
// regular file of that name. "exec: \"<name>\": executable file not found in $PATH"
[[nodiscard]] Result<std::string> LookPath(std::string_view name, std::string_view pathList);

struct StartOptions {
  bool PipeStdout = false;  // else /dev/null
  bool PipeStderr = false;  // else /dev/null
  // "NAME=value" entries; empty means the parent's environment.
  std::vector<std::string> Env;
  // Sent to the child when the thread that started it ends (0: none); the
  // caller starts such children from one long-lived thread.
  int ParentDeathSignal = 0;
  // The child leads a process group of its own (its pid is the group id), so
  // that it and whatever it starts can be signalled together with
  // kill(-pid, ...).
  bool NewProcessGroup = false;
  // An open descriptor of the program to run (execveat, AT_EMPTY_PATH), so
  // exactly the checked bytes run; argv[0] is then only the name shown.
  int ProgramFd = -1;
};

// A started child. The pipe ends are the caller's to read and close; the
// child is the caller's to reap (Wait).
struct Process {
  pid_t Pid = -1;
  int Stdout = -1;
  int Stderr = -1;
};

// Starts argv (argv[0] looked up in $PATH). A child that cannot exec is
// reported here with the reason ("exec <path>: permission denied").
[[nodiscard]] Result<Process> StartProcess(const std::vector<std::string>& argv, const StartOptions& opts = {});

// What Output gives: the exit status (-1 when ended by a signal or killed),
// and stdout and stderr cut at their limit (StdoutCut, StderrCut: there was
// more).
struct ProcessOutput {
  int Status = -1;
  bool TimedOut = false;
  bool Cancelled = false;  // ctx ended first
  bool StdoutCut = false;
  bool StderrCut = false;
  std::string Stdout;
  std::string Stderr;
};

// Runs argv to its end, keeping at most limit bytes of each stream (the rest
// is read and dropped). The child leads a process group of its own; past
// timeout or once ctx ends the group is killed (SIGKILL), and so is whatever
// the child left in its group when it exits. Returns within about 100 ms of
// either. With a ParentDeathSignal the child is started from a thread that
// lives as long as the program, so it gets the signal only when the program
// ends.
[[nodiscard]] Result<ProcessOutput> Output(const Context& ctx, const std::vector<std::string>& argv, size_t limit,
                                           std::chrono::milliseconds timeout, const StartOptions& opts = {});
// The same without a context.
[[nodiscard]] inline Result<ProcessOutput> Output(const std::vector<std::string>& argv, size_t limit,
                                                  std::chrono::milliseconds timeout, const StartOptions& opts = {}) {
  return Output(Background(), argv, limit, timeout, opts);
}

}  // namespace vantrel::base
