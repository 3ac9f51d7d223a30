#pragma once
// The texts the module's statuses give as their reason: a text's first line,
// cut to kReason bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::prometheus {

inline constexpr size_t kReason = 200;

inline std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

}  // namespace vantrel::prometheus
