#pragma once
// JSON text helpers the package's writers share.
//
// Threads: pure functions, any thread.
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::nl {

// Appends raw compacted, its strings' <, > and & (with escapeHTML) and
// U+2028/U+2029 escaped; false, appending nothing, when it is not valid JSON.
[[nodiscard]] bool AppendRawJSON(std::string& out, std::string_view raw, bool escapeHTML);

// Appends s as a JSON string without HTML escaping (<, > and & as they are).
void AppendPlainJSONString(std::string& out, std::string_view s);

struct ToolSpec;

// Appends ,"tools":[…] in the function-tool form that OpenAI-compatible
// servers and Ollama read; nothing for no tools. Fails on the first schema
// that is not JSON, naming its tool cut at maxName bytes.
[[nodiscard]] base::Error AppendFunctionTools(std::string& out, std::span<const ToolSpec> tools, size_t maxName);

}  // namespace vantrel::nl
