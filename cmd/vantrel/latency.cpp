/*
 * Draws two crosshairs for judging input latency by eye, one where the handled events put the
 * pointer and one at the raw position. During a drag the first is pinned to a world point, so it
 * moves with the camera.
 */
#include "cmd/vantrel/latency.h"

#include "cmd/vantrel/app.h"
#include "internal/draw/list.h"
#include "internal/input/input.h"

namespace vantrel::app {

namespace {
constexpr float kArm = 24;

draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }
}  // namespace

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
        // The camera works relative to the content's corner, so the origin comes off here and is
        // added back in at: with origin 10, a pointer at 110 is stored from 100.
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

void crosshair(draw::List& list, float x, float y, draw::Color c, float scale) {
  // The thickness shrinks as scale grows: 2 at scale 1, 1 at scale 2. A scale of zero or less
  // counts as 1, which avoids dividing by it.
  float t = 2 / (scale > 0 ? scale : 1);
  list.FillRect({x - kArm, y - t / 2, 2 * kArm, t}, c, 0);
  list.FillRect({x - t / 2, y - kArm, t, 2 * kArm}, c, 0);
}

draw::Point app::cameraOrigin() const {
  draw::Rect c = pane_->content(th);
  return {c.X, c.Y};
}

void app::drawLatency(draw::List& list, float scale) {
  pane& p = *pane_;
  list.SetLayer(draw::LayerOverlay);
  draw::Point ev = latencyProbe.at(*p.cam, cameraOrigin());
  crosshair(list, ev.X, ev.Y, colour(th.Status.Warn), scale);
  crosshair(list, raw.X, raw.Y, colour(th.Colours.Accent), scale);
}

}  // namespace vantrel::app
