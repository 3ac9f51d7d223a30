#pragma once
// Reading the configuration's theme section onto a theme.
#include "base/error.h"
#include "base/yaml.h"
#include "internal/theme/theme.h"

namespace vantrel::theme {

// UnmarshalYAML of Colour: a scalar in the colour syntax; a bad text is a
// hard error "line %d: %w". A wrong node type goes to errs. Null keeps out.
[[nodiscard]] base::Error DecodeColour(const yaml::Node& n, Colour& out, yaml::ErrorList& errs);

// Reads the theme mapping onto t: tokens named replace t's, others stay.
// Wrong types (and, when strict, unknown keys) are gathered in errs; a bad
// colour ends the reading with its error.
[[nodiscard]] base::Error DecodeTheme(const yaml::Node& n, Theme& t, yaml::ErrorList& errs, bool strict);

}  // namespace vantrel::theme
