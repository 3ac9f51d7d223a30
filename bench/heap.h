#pragma once
// Heap bytes in use through operator new, counted with the allocator's own
// usable size of each block, so the figure means the same under any
// allocator, and the highest figure since the last start. Counted only while
// `counting` is set: one shared counter bumped by every thread would slow
// the timed cases down.
//
// Replaces the global operator new and delete: include it in one source
// file of a benchmark binary only. Any thread may allocate.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vantrel::bench::heap {

inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> inUse{0};
inline std::atomic<int64_t> peak{0};

inline void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const auto n = int64_t(malloc_usable_size(p));
    const int64_t now = inUse.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

inline void uncounted(void* p) {
  if (!p) return;
  if (counting.load(std::memory_order_relaxed))
    inUse.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

// Starts counting with the peak at the bytes in use now, which it returns.
inline int64_t start() {
  counting.store(true);
  const int64_t now = inUse.load();
  peak.store(now);
  return now;
}
inline void stop() { counting.store(false); }

}  // namespace vantrel::bench::heap

void* operator new(size_t n) { return vantrel::bench::heap::counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return vantrel::bench::heap::counted(std::malloc(n ? n : 1)); }
void* operator new(size_t n, std::align_val_t a) {
  return vantrel::bench::heap::counted(std::aligned_alloc(size_t(a), (n + size_t(a) - 1) / size_t(a) * size_t(a)));
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { vantrel::bench::heap::uncounted(p); }
void operator delete[](void* p) noexcept { vantrel::bench::heap::uncounted(p); }
void operator delete(void* p, size_t) noexcept { vantrel::bench::heap::uncounted(p); }
void operator delete[](void* p, size_t) noexcept { vantrel::bench::heap::uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { vantrel::bench::heap::uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { vantrel::bench::heap::uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { vantrel::bench::heap::uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { vantrel::bench::heap::uncounted(p); }
