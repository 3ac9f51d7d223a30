#pragma once
// The process's soft memory limit: set once from `memory_limit` at start-up
// and honoured on the tick, at most once a second, by handing free heap
// memory back to the system (malloc_trim) while the memory obtained from it
// is above the limit. Never a hard failure.
//
// Threads: any; the limit and the last trim time are atomics.
#include <chrono>
#include <cstdint>

namespace vantrel::kernel {

// Sets the soft limit in bytes (the configuration always carries one).
void ApplyMemoryLimit(int64_t bytes);
// The limit in force; 0 before ApplyMemoryLimit.
int64_t MemoryLimit();

// What the allocator holds: bytes in live heap objects and bytes obtained
// from the system (glibc's mallinfo2: uordblks + hblkhd, arena + hblkhd).
struct HeapStats {
  uint64_t Live = 0;
  uint64_t FromSystem = 0;
};
HeapStats ReadHeap();

// On the tick: when a second or more passed since the last look and the
// memory from the system is above the limit, trims; true when it trimmed.
bool TrimAboveLimit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vantrel::kernel
