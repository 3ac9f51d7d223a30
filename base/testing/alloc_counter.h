#pragma once
// Counts heap allocations made on the current thread, for checks that a warm
// path allocates nothing:
//
//   AllocCounter allocs;
//   path.Run();
//   EXPECT_EQ(allocs.Count(), 0u);
//
// It reads base's allocation hook (base/alloc_hook.h), which every binary
// has. Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator
// hook counts instead, and then every malloc counts too; where neither
// works, Supported() is false and a test should skip.
#include <cstddef>
#include <cstdint>

namespace vantrel::base {

class AllocCounter {
 public:
  // Starts counting now, on this thread.
  AllocCounter();

  // Allocations on this thread since construction (or the last Reset).
  size_t Count() const;
  void Reset();

  static bool Supported();

 private:
  uint64_t start_;
};

}  // namespace vantrel::base
