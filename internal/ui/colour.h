#pragma once
// A theme colour as a draw colour, its alpha scaled.
#include "internal/draw/list.h"
#include "internal/theme/theme.h"

namespace vantrel::ui {

inline draw::Color col(theme::Colour c, float alpha = 1) { return {c.R, c.G, c.B, c.A * alpha}; }

}  // namespace vantrel::ui
