#pragma once
// Bookmark names: one printable word without "=", at most 64 bytes.
#include <string_view>

#include "base/error.h"

namespace vantrel::nav {

inline constexpr size_t kMaxNameBytes = 64;

// CheckName gives no error for a usable bookmark name, else the reason.
[[nodiscard]] base::Error CheckName(std::string_view name);

}  // namespace vantrel::nav
