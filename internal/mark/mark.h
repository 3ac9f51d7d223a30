#pragma once
// The status mark: a small symbol whose shape and colour both tell an
// entity's status or an event's severity, so it reads without colour too.
// Marks append fills and strokes to a display list; DrawOnGrid snaps their
// boxes to the device-pixel grid.
//
// Threads: pure functions; the list belongs to its caller's thread.
#include <cstdint>
#include <utility>

#include "internal/draw/geom.h"
#include "internal/theme/theme.h"
#include "sdk/model/record.h"

namespace vantrel::draw {
class List;
}

namespace vantrel::mark {

// The shape. Any other value draws nothing.
enum class Mark : uint8_t {
  Disc = 0,          // filled disc
  RingDot = 1,       // ring with a dot
  Square = 2,        // filled square
  HollowSquare = 3,  // hollow square
  Ring = 4,          // ring
};

std::pair<Mark, theme::Colour> OfStatus(const theme::Theme& th, model::StatusLevel s);
std::pair<Mark, theme::Colour> OfSeverity(const theme::Theme& th, model::Severity s);

// Appends the mark of radius r centred at c, its colour's alpha times alpha.
void Draw(Mark m, draw::List& list, theme::Colour colour, draw::Point c, float r, float alpha);
// The same at alpha 1 with every box snapped to the grid of scale device
// pixels per logical unit; scale 0 snaps nothing.
void DrawOnGrid(Mark m, draw::List& list, theme::Colour colour, draw::Point c, float r, float scale);

}  // namespace vantrel::mark
