#pragma once
// Action identifiers, as module manifests declare them and the configuration
// allows them.
#include <string_view>

namespace vantrel::manifest {

// True for 1 to 64 bytes: a lower-case ASCII letter, then lower-case ASCII
// letters, digits and "-".
bool ValidActionID(std::string_view id);

}  // namespace vantrel::manifest
