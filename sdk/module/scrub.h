#pragma once
// Credentials out of texts that come from modules and peers before anyone
// sees them: the host scrubs module errors, and a module that turns outside
// text into events does the same. Pure; any thread.
#include <string>
#include <string_view>

namespace vantrel::module {

// One line, credentials replaced by "[redacted]", at most 300 bytes and "…".
std::string Scrub(std::string_view text);
// Credentials replaced by "[redacted]"; nothing cut, white space kept.
std::string Redact(std::string_view text);

}  // namespace vantrel::module
