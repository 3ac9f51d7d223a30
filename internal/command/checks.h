#pragma once
// The argument checks and value lists that commands and the assistant's
// tools share: a span of time, and the five severity names.
//
// Threads: pure functions and constants, any thread.
#include <string_view>

#include "base/error.h"
#include "internal/command/command.h"

namespace vantrel::command {

// Passes a span such as 15m, 6h or 7d; else "not a span such as 15m, 6h or 7d".
[[nodiscard]] base::Error CheckSpan(std::string_view text);

// Exactly one of the five severity names (model::kSeverityNames).
Values Severities();

}  // namespace vantrel::command
