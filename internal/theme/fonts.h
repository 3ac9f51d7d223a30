#pragma once
// The font files built into the program: Inter and JetBrains Mono in the three
// weights, and a wide-coverage sans-serif face that the text system falls back
// to for characters neither family has. The bytes are immutable and live as
// long as the program; any thread may read them.
#include <string_view>

#include "base/error.h"
#include "internal/theme/theme.h"

namespace vantrel::theme {

// The font file of an embedded family ("Inter", "JetBrains Mono") in a weight.
// Any other family fails with "theme: unknown font family %q".
[[nodiscard]] base::Result<std::string_view> FontData(std::string_view family, Weight weight);

// The fallback face's family name ("DejaVu Sans"), which no theme can select,
// and its font file.
std::string_view FallbackFamily();
std::string_view FallbackFontData();

}  // namespace vantrel::theme
