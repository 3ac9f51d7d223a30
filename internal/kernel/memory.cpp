#include "internal/kernel/memory.h"

#include <malloc.h>

#include <atomic>

namespace vantrel::kernel {

namespace {
std::atomic<int64_t> limit{0};
std::atomic<int64_t> lastLook{INT64_MIN};  // steady nanoseconds
}  // namespace

void ApplyMemoryLimit(int64_t bytes) { limit.store(bytes); }

int64_t MemoryLimit() { return limit.load(); }

HeapStats ReadHeap() {
  struct mallinfo2 mi = ::mallinfo2();
  return HeapStats{mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd};
}

bool TrimAboveLimit(std::chrono::steady_clock::time_point now) {
  int64_t cap = limit.load();
  if (cap <= 0) return false;
  int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = lastLook.load();
  if (last != INT64_MIN && t - last < 1'000'000'000) return false;
  if (!lastLook.compare_exchange_strong(last, t)) return false;
  if (ReadHeap().FromSystem <= static_cast<uint64_t>(cap)) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace vantrel::kernel
