/*
 * Follows routed pointer events and, during a drag, keeps the world point that was under the
 * pointer, so that at can show where the camera has since carried it.
 */
#include "internal/app/chrome/latency.h"

#include "internal/draw/list.h"
#include "internal/input/input.h"

namespace vantrel::app {

void probe::observe(const scene::Camera& cam, const input::Event& ev, draw::Point origin) {
  using input::Kind;
  draw::Point pos{ev.Pos.X, ev.Pos.Y};
  switch (ev.Kind) {
    case Kind::PointerMove:
    case Kind::Wheel:
      last = pos;
      break;
    case Kind::PointerDown:
      last = pos;
      if (ev.Button == 1 || ev.Button == 2) {
        // The camera's screen coordinates begin at origin, so it is subtracted here and added back
        // in at.
        grab = cam.ScreenToWorld({pos.X - origin.X, pos.Y - origin.Y});
        dragging = true;
      }
      break;
    case Kind::PointerUp:
      last = pos;
      dragging = false;
      break;
    default:
      break;
  }
}

draw::Point probe::at(const scene::Camera& cam, draw::Point origin) const {
  if (!dragging) return last;
  draw::Point s = cam.WorldToScreen(grab);
  return {s.X + origin.X, s.Y + origin.Y};
}

}  // namespace vantrel::app
