#pragma once
// Camera anchors: a kept place remembers up to three entities near its view
// with the camera centre's offset from each, so that it can be shown again
// at the same spot after the layout has moved them.
//
// Threads: whatever thread owns the layout asked.
#include <utility>
#include <vector>

#include "internal/nav/history.h"

namespace vantrel::nav {

// What anchoring asks of a laid-out view.
class Layout {
 public:
  virtual ~Layout() = default;
  // The entity's laid-out position; an empty ref is never found.
  virtual std::pair<scene::Vec, bool> PosOf(const model::EntityRef& ref) const = 0;
  // Appends the k laid-out entities nearest to p, nearest first.
  virtual void Nearest(scene::Vec p, std::vector<model::EntityRef>& out, size_t k) const = 0;
  // The camera place framing every laid-out entity; false when none is.
  virtual std::pair<scene::Place, bool> FitPlace() const = 0;
};

// The place with its anchors: the focus when laid out, then the entities
// nearest to the camera centre, at most three, each with the centre's
// offset from it.
Place anchored(Place p, const Layout& l);
// The camera the first laid-out anchor gives (its position plus the offset,
// at the stored zoom); false and the stored camera when none is laid out.
std::pair<scene::Place, bool> aimed(const Place& p, const Layout& l);

}  // namespace vantrel::nav
