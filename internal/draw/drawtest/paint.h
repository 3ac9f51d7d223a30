#pragma once
// Paints the fills, outlines and lines of a display list onto a test Canvas
// at a scale (device pixels per logical unit), so picture tests can look at
// what small drawing pieces append before a GPU renderer is at hand. Text,
// clips, transforms and layers are passed over.
//
// Threads: the caller's; nothing is shared.
#include <string>

#include "base/testing/canvas.h"
#include "internal/draw/list.h"

namespace vantrel::drawtest {

void Paint(const draw::List& list, base::Canvas& c, float scale);

// Writes the picture to folder/name for a look (printing where) and
// compares it with the golden image goldens/name, within one level.
[[nodiscard]] base::Error Picture(const base::Canvas& c, const std::string& folder, const std::string& goldens,
                                  const std::string& name);

}  // namespace vantrel::drawtest
