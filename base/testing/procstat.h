#pragma once
// Test and benchmark helper: what a running process has cost so far, read
// from /proc.
//
// Threads: any; no shared state.
#include <sys/types.h>

namespace vantrel::base {

// CPU time (user + system, clock ticks) and voluntary context switches, the
// times a thread went to sleep, summed over the process's threads; the
// main thread's own count apart.
struct ProcUsage {
  long ticks = 0, sleeps = 0, mainSleeps = 0;
};

// Zeros for a process that is gone.
ProcUsage UsageOf(pid_t pid);

}  // namespace vantrel::base
