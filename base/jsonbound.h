#pragma once
// Reading a peer's JSON answer into a document with a bound on memory, not
// only on bytes: nesting deeper than MaxDepth or more than MaxValues values
// (each scalar, object and array counts one) stop the read as too large
// before the document grows far past the size of its text.
//
// Threads: pure functions, any thread.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vantrel::base {

struct JSONBounds {
  int MaxDepth = 64;
  int64_t MaxValues = 1'000'000;
};

// In the chain of a read stopped by the bounds.
extern const Error ErrJSONTooLarge;

// Parses text whole into out. Errors: "too large: ..." (ErrJSONTooLarge in
// its chain), "syntax error at byte %d", "number out of range at byte %d".
// out is left null on failure. Never throws.
[[nodiscard]] Error ParseJSON(std::string_view text, nlohmann::json& out, JSONBounds b = {});

}  // namespace vantrel::base
