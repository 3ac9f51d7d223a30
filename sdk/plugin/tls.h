#pragma once
// Private to sdk/plugin: certificates between base64 DER and PEM.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::plugin {

// The PEM form of a base64 DER certificate; nothing when it does not parse.
std::optional<std::string> certPEMFromBase64(std::string_view b64);

}  // namespace vantrel::plugin
