#pragma once
// Bounded waits on child processes of a test: reading a pipe until a line, end
// of file or a deadline, and reaping a child (killing it past the deadline).
//
// Threading: no shared state.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace vantrel::base {

// Appends what fd gives to out until end of file or deadline, or, with
// oneLine, until out holds a newline.
void ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, bool oneLine, std::string& out);

// Waits for pid until deadline; kills it (SIGKILL) past that. The exit
// status, or -1 when it was killed or ended by a signal.
int Reap(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace vantrel::base
