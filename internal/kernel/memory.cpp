#include "internal/kernel/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

// mimalloc's entry points, present when the executable links it (the
// program and the benchmarks do, tests do not).
extern "C" {
__attribute__((weak)) void mi_process_info(size_t* elapsed_msecs, size_t* user_msecs, size_t* system_msecs,
                                           size_t* current_rss, size_t* peak_rss, size_t* current_commit,
                                           size_t* peak_commit, size_t* page_faults);
__attribute__((weak)) void mi_collect(bool force);
__attribute__((weak)) bool mi_is_in_heap_region(const void* p);
}

namespace vantrel::kernel {

namespace {
std::atomic<int64_t> limit{0};
std::atomic<int64_t> lastLook{INT64_MIN};  // steady nanoseconds

// True when malloc itself is mimalloc's: linking it replaces malloc, and
// glibc's own figures then see next to nothing.
bool mimallocHeap() {
  static const bool mine = [] {
    if (!mi_process_info || !mi_collect || !mi_is_in_heap_region) return false;
    void* p = std::malloc(64);
    bool in = p && mi_is_in_heap_region(p);
    std::free(p);
    return in;
  }();
  return mine;
}
}  // namespace

void ApplyMemoryLimit(int64_t bytes) { limit.store(bytes); }

int64_t MemoryLimit() { return limit.load(); }

HeapStats ReadHeap() {
  if (mimallocHeap()) {
    // mimalloc keeps no count of live bytes outside its debug builds; the
    // memory it has committed is the nearest figure, and an upper bound.
    size_t elapsed = 0, user = 0, sys = 0, rss = 0, peakRss = 0, commit = 0, peakCommit = 0, faults = 0;
    mi_process_info(&elapsed, &user, &sys, &rss, &peakRss, &commit, &peakCommit, &faults);
    return HeapStats{commit, commit, HeapSource::Mimalloc};
  }
  struct mallinfo2 mi = ::mallinfo2();
  return HeapStats{mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, HeapSource::Glibc};
}

bool TrimAboveLimit(std::chrono::steady_clock::time_point now) {
  int64_t cap = limit.load();
  if (cap <= 0) return false;
  int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = lastLook.load();
  if (last != INT64_MIN && t - last < 1'000'000'000) return false;
  if (!lastLook.compare_exchange_strong(last, t)) return false;
  if (ReadHeap().FromSystem <= static_cast<uint64_t>(cap)) return false;
  if (mimallocHeap()) {
    mi_collect(true);
  } else {
    ::malloc_trim(0);
  }
  return true;
}

}  // namespace vantrel::kernel
