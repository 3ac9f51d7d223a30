#pragma once
// Golden text files for tests (display list dumps and the like): compare
// what a test produced with the file, or with VANTREL_UPDATE_GOLDEN set in
// the environment, write the file (through a temporary file and a rename).
// Plain functions; any thread.
#include <string>

#include "base/error.h"

namespace vantrel::base {

// Success when the file at path holds exactly got; otherwise an error naming
// the file and the first line that differs.
[[nodiscard]] Error MatchGoldenText(const std::string& got, const std::string& path);

}  // namespace vantrel::base
