#pragma once
// The process's soft memory limit: set once from `memory_limit` at start-up
// and honoured on the tick, at most once a second, by handing free heap
// memory back to the system (malloc_trim) while the memory obtained from it
// is above the limit (mi_collect when the process allocates through
// mimalloc). Never a hard failure.
//
// Threads: any; the limit and the last trim time are atomics.
#include <chrono>
#include <cstdint>

namespace vantrel::kernel {

// Sets the soft limit in bytes (the configuration always carries one).
void ApplyMemoryLimit(int64_t bytes);
// The limit in force; 0 before ApplyMemoryLimit.
int64_t MemoryLimit();

enum class HeapSource : uint8_t { Glibc, Mimalloc };

// What the allocator holds: bytes in live heap objects and bytes obtained
// from the system. glibc's come from mallinfo2 (uordblks + hblkhd, arena +
// hblkhd); when malloc is mimalloc's, both are what it has committed (it
// counts no live bytes outside its debug builds).
struct HeapStats {
  uint64_t Live = 0;
  uint64_t FromSystem = 0;
  HeapSource Source = HeapSource::Glibc;
};
HeapStats ReadHeap();

// On the tick: when a second or more passed since the last look and the
// memory from the system is above the limit, trims; true when it trimmed.
bool TrimAboveLimit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vantrel::kernel
