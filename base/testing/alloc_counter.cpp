#include "base/testing/alloc_counter.h"

#include "base/alloc_hook.h"

namespace vantrel::base {

// The counts come from base's allocation hook, the one replacement of
// operator new in every binary.
AllocCounter::AllocCounter() : start_(AllocsOnThread()) {}

size_t AllocCounter::Count() const { return static_cast<size_t>(AllocsOnThread() - start_); }

void AllocCounter::Reset() { start_ = AllocsOnThread(); }

bool AllocCounter::Supported() { return AllocHookWorks(); }

}  // namespace vantrel::base
