#include "base/testing/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace vantrel::base {

namespace {
// Plain integer: no constructor runs on first use, so allocating before
// main or in a new thread is safe.
thread_local uint64_t tAllocs = 0;
}  // namespace

}  // namespace vantrel::base

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizers own operator new and malloc; their allocation hook counts.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace vantrel::base {
namespace {
void onMalloc(const volatile void*, size_t) { tAllocs++; }
void onFree(const volatile void*) {}  // both hooks are required
const bool kHooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace
bool AllocCounter::Supported() { return kHooked; }
}  // namespace vantrel::base

#else

namespace {

void* allocate(std::size_t n) {
  vantrel::base::tAllocs++;
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* allocateAligned(std::size_t n, std::align_val_t al) {
  vantrel::base::tAllocs++;
  std::size_t a = static_cast<std::size_t>(al);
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
bool AllocCounter::Supported() { return true; }
}  // namespace vantrel::base

#endif

namespace vantrel::base {

// Defined beside the replacements so that constructing a counter pulls them
// out of the static library.
AllocCounter::AllocCounter() : start_(tAllocs) {}

size_t AllocCounter::Count() const { return static_cast<size_t>(tAllocs - start_); }

void AllocCounter::Reset() { start_ = tAllocs; }

}  // namespace vantrel::base
