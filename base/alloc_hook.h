#pragma once
// The program's one allocation hook. The global operator new and delete are
// replaced here, once for every binary that links base: each allocation adds
// one to a per-thread count (read by base/testing's AllocCounter) and, only
// while recording is on, an allocation made under a path tag has its call
// stack kept so that it can be named later.
//
// A path tag is set by an AllocTag guard in the watched functions; the
// innermost guard decides. Outside recording the hook costs a thread-local
// increment, one load and a branch. Recording is process-wide: allocations
// under a tag on any thread are kept. Stacks are taken under a reentrancy
// guard, into a fixed table, so the hook itself never allocates.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::base {

// The watched call paths; None is no path.
enum class AllocPath : uint8_t { None = 0, Change = 1, Render = 2 };
inline constexpr int kAllocPaths = 3;  // None included

// Sets this thread's path tag for its lifetime and puts the previous back.
class AllocTag {
 public:
  explicit AllocTag(AllocPath p);
  ~AllocTag();
  AllocTag(const AllocTag&) = delete;
  AllocTag& operator=(const AllocTag&) = delete;

 private:
  AllocPath prev_;
};

// Allocations made on this thread so far.
uint64_t AllocsOnThread();

// Whether allocations are counted in this build (false only under a
// sanitizer whose hook could not be installed).
bool AllocHookWorks();

// One recorded stack: the return addresses from the allocating frame
// outwards, and how many allocations it made under its path.
struct AllocStack {
  AllocPath path = AllocPath::None;
  uint64_t count = 0;
  int depth = 0;
  uintptr_t pcs[32] = {};
};

// Starts recording tagged allocations with their stacks; what an earlier
// recording left is dropped.
void AllocRecordStart();
// Stops recording and returns what was kept. Allocations whose stack found
// no room in the table are returned as one stack of depth 0 per path.
std::vector<AllocStack> AllocRecordStop();
// Whether recording is on.
bool AllocRecording();

}  // namespace vantrel::base
