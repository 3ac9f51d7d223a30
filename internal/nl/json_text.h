#pragma once
// JSON text helpers the package's writers share.
//
// Threads: pure functions, any thread.
#include <string>
#include <string_view>

namespace vantrel::nl {

// Appends raw compacted, its strings' <, > and & (with escapeHTML) and
// U+2028/U+2029 escaped; false, appending nothing, when it is not valid JSON.
[[nodiscard]] bool AppendRawJSON(std::string& out, std::string_view raw, bool escapeHTML);

// Appends s as a JSON string without HTML escaping (<, > and & as they are).
void AppendPlainJSONString(std::string& out, std::string_view s);

}  // namespace vantrel::nl
