#pragma once
// JSON text where the exact bytes matter (wire lines, files): a string
// literal written as Go's encoder writes it, with <, >, & and U+2028/U+2029
// escaped and invalid UTF-8 replaced by U+FFFD.
//
// Threads: pure functions, any thread.
#include <string>
#include <string_view>

namespace vantrel::base {

// Appends s as a double-quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vantrel::base
