#pragma once
// Standard Base64 (RFC 4648, with padding), as HTTP basic credentials and
// PEM bodies use it. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::base {

std::string Base64Encode(std::string_view data);
// The decoded bytes, or nothing when s is not valid padded standard Base64.
std::optional<std::string> Base64Decode(std::string_view s);

}  // namespace vantrel::base
