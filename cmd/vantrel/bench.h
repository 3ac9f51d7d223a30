#pragma once
// The --bench-start mode and its helpers.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantrel::app {

class world;

// When the program's variables were set up, before anything else ran.
std::chrono::steady_clock::time_point processStart();

// d to the nearest millisecond as duration text ("1.234s", "850ms").
std::string ms(base::Duration d);

class loop;

// --bench-start: draws the first frame at once, then takes input, steps the
// world and draws until every module is live or failed (at most within),
// and prints the time to the first frame and to the frame that holds every
// module's data. A cancelled ctx or a quit ends the run without failure.
[[nodiscard]] base::Error benchStart(const base::Context& ctx, loop& lp, world& w, std::FILE* out,
                                     std::chrono::nanoseconds within = std::chrono::seconds(30));

}  // namespace vantrel::app
