/*
 * Counts heap allocations per thread and, while recording is on, keeps the distinct call stacks of
 * those made under a path tag. An allocation enters through note, called from the replaced
 * operator new family or from a sanitizer's malloc hook; note bumps the thread's counter and
 * passes tagged allocations to record, which unwinds the stack and files it in a fixed hash table.
 * AllocRecordStart empties the table before recording turns on, and AllocRecordStop turns it off
 * before copying the table out. The tag and the reentrancy flag belong to the thread; the table,
 * its overflow counts and the spin lock are shared by the process.
 */
#include "base/alloc_hook.h"

#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vantrel::base {

namespace {

// Plain values: no constructor runs on first use, so allocating before main
// or in a new thread is safe.
thread_local uint64_t tAllocs = 0;
thread_local AllocPath tPath = AllocPath::None;
// Set while record runs: an allocation made during the unwind is still counted, but does not start
// another unwind inside the first.
thread_local bool tInHook = false;

std::atomic<bool> gRecording{false};

constexpr size_t kSlots = 2048;
// A hash of 0 marks a free slot, and only then is the stack in it meaningless; clearing the table
// therefore resets hashes alone.
struct slot {
  uint64_t hash;
  AllocStack stack;
};
slot gTable[kSlots];
// Indexed by path: allocations whose stack was new when the table was already full.
uint64_t gUnrecorded[kAllocPaths];
std::atomic_flag gLock = ATOMIC_FLAG_INIT;

struct lockGuard {
  lockGuard() {
    while (gLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~lockGuard() { gLock.clear(std::memory_order_release); }
};

struct unwindState {
  uintptr_t* pcs;
  int depth;
};

// Called by the unwinder once per frame, from the innermost outwards; any result but
// _URC_NO_REASON ends the walk. The limit of 32 must match the pcs arrays in record and
// AllocStack, and deeper stacks lose their outer frames.
_Unwind_Reason_Code collect(_Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<unwindState*>(arg);
  if (st->depth >= 32) return _URC_END_OF_STACK;
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  st->pcs[st->depth++] = ip;
  return _URC_NO_REASON;
}

void record(AllocPath path) {
  tInHook = true;
  uintptr_t pcs[32];
  unwindState st{pcs, 0};
  _Unwind_Backtrace(collect, &st);
  // The path is mixed into the starting value, so one stack reached under Change and under Render
  // gets two entries.
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(path);
  for (int i = 0; i < st.depth; i++) h = (h ^ pcs[i]) * 1099511628211ull;
  // 0 is taken as the mark of a free slot.
  if (h == 0) h = 1;
  {
    // The unwind is done by now, so other threads wait only for the table search.
    lockGuard lock;
    bool kept = false;
    // Linear probing: a hash that lands on slot 2047 goes on to 0, then 1. Slots are not freed
    // during a recording, so meeting a free one proves that the stack is not in the table yet.
    for (size_t probe = 0; probe < kSlots && !kept; probe++) {
      slot& s = gTable[(h + probe) % kSlots];
      if (s.hash == 0) {
        s.hash = h;
        s.stack.path = path;
        s.stack.depth = st.depth;
        std::memcpy(s.stack.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(st.depth));
        s.stack.count = 1;
        kept = true;
      } else if (s.hash == h && s.stack.path == path && s.stack.depth == st.depth &&
                 std::memcmp(s.stack.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(st.depth)) == 0) {
        s.stack.count++;
        kept = true;
      }
    }
    if (!kept) gUnrecorded[static_cast<int>(path)]++;
  }
  tInHook = false;
}

inline void note() {
  tAllocs++;
  if (gRecording.load(std::memory_order_relaxed) && tPath != AllocPath::None && !tInHook) record(tPath);
}

}  // namespace

// prev_ is read before the body changes the tag, so nested guards unwind in order: Render, Change
// inside it, then Render again.
AllocTag::AllocTag(AllocPath p) : prev_(tPath) { tPath = p; }
AllocTag::~AllocTag() { tPath = prev_; }

uint64_t AllocsOnThread() { return tAllocs; }

void AllocRecordStart() {
  {
    lockGuard lock;
    for (slot& s : gTable) s.hash = 0;
    for (uint64_t& n : gUnrecorded) n = 0;
  }
  gRecording.store(true);
}

bool AllocRecording() { return gRecording.load(); }

std::vector<AllocStack> AllocRecordStop() {
  // A thread already past the check in note may still be inside record; the lock below keeps it
  // from changing a slot during the copy.
  gRecording.store(false);
  std::vector<AllocStack> out;
  // Copied out under the lock into room made before it, so that the copy
  // does not allocate while another thread may be recording.
  out.reserve(kSlots + kAllocPaths);
  lockGuard lock;
  for (const slot& s : gTable)
    if (s.hash != 0) out.push_back(s.stack);
  // Starts after None, which note does not record.
  for (int p = 1; p < kAllocPaths; p++) {
    if (gUnrecorded[p] == 0) continue;
    AllocStack s;
    s.path = static_cast<AllocPath>(p);
    s.count = gUnrecorded[p];
    out.push_back(s);
  }
  return out;
}

}  // namespace vantrel::base

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)

// The sanitizers own operator new and malloc; their allocation hook counts,
// and then every malloc counts too.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace vantrel::base {
namespace {
void onMalloc(const volatile void*, size_t) { note(); }
void onFree(const volatile void*) {}  // both hooks are required
const bool kHooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace
bool AllocHookWorks() { return kHooked; }
}  // namespace vantrel::base

#else

namespace {

void* allocate(std::size_t n) {
  vantrel::base::note();
  // malloc(0) may return null, which the loop would take for lack of memory.
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    // The handler may free memory, install another handler or throw; on return the allocation is
    // tried again.
    h();
  }
}

void* allocateAligned(std::size_t n, std::align_val_t al) {
  vantrel::base::note();
  std::size_t a = static_cast<std::size_t>(al);
  // posix_memalign demands at least pointer alignment: a request for 4 becomes 8 on a 64-bit
  // system.
  if (a < sizeof(void*)) a = sizeof(void*);
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, n) == 0) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

// Turns a bad_alloc, or whatever a new-handler throws, into the null that the nothrow forms
// promise.
template <typename F>
void* noThrow(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return noThrow([n] { return allocate(n); }); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return noThrow([n] { return allocate(n); }); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return noThrow([n, a] { return allocateAligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return noThrow([n, a] { return allocateAligned(n, a); });
}

// free takes memory from both malloc and posix_memalign, so each form of delete can ignore size
// and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace vantrel::base {
bool AllocHookWorks() { return true; }
}  // namespace vantrel::base

#endif
