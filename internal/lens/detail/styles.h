#pragma once
// The lens's text styles and colour helpers, shared by its source files.
//
// Threads: the main thread, with the lens.
#include "internal/draw/geom.h"
#include "internal/lens/detail/detail.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::detail {

struct Lens::styles {
  text::Style title, body, caption, value, heading;
  text::LineMetrics titleM, bodyM, captionM, valueM, headingM;
  const theme::Typography* of = nullptr;  // the typography they were made from
  theme::Typography type;
};

inline draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }
inline draw::Color fade(draw::Color c, float a) { return {c.R, c.G, c.B, c.A * a}; }

inline draw::Color statusColour(const theme::Theme& th, model::StatusLevel l) {
  switch (l) {
    case model::StatusLevel::OK: return colour(th.Status.OK);
    case model::StatusLevel::Warn: return colour(th.Status.Warn);
    case model::StatusLevel::Crit:
    case model::StatusLevel::Down: return colour(th.Status.Fail);
    default: return colour(th.Status.Unknown);
  }
}

}  // namespace vantrel::detail
