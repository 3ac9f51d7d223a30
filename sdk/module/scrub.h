#pragma once
// Credentials out of texts that come from modules and peers before anyone
// sees them: the host scrubs module errors, and a module that turns outside
// text into events does the same. Pure; any thread.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"

namespace vantrel::module {

// One line, credentials replaced by "[redacted]", at most 300 bytes and "…".
// A long run of token characters inside one of the keep texts (paths the
// configuration names) stays as written; the other credential forms are
// redacted there too.
std::string Scrub(std::string_view text, std::span<const std::string> keep = {});
// Credentials replaced by "[redacted]"; nothing cut, white space kept.
std::string Redact(std::string_view text, std::span<const std::string> keep = {});

// The file paths an entry's options name (scalars beginning "/", "~/", "./"
// or "../", but none under a key named like a credential), each as written
// and, when it begins "~/", expanded too.
std::vector<std::string> ConfiguredPaths(const yaml::Node& options);

}  // namespace vantrel::module
