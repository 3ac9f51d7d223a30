#pragma once
// The demo estate as one change set, as if a module instance named "demo"
// had reported it; the benchmark modes load it whole.
#include <cstdint>

#include "sdk/model/record.h"

namespace vantrel::demo {

// New(seed, scale)'s ChangeSet(). Never fails.
model::ChangeSet World(uint64_t seed, int scale);

}  // namespace vantrel::demo
