// The latency test's crosshairs, drawn over the chrome.
#include "internal/app/app/app.h"
#include "internal/app/chrome/latency.h"
#include "internal/draw/list.h"
#include "internal/input/input.h"

namespace vantrel::app {

namespace {
constexpr float kArm = 24;

draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }
}  // namespace

void crosshair(draw::List& list, float x, float y, draw::Color c, float scale) {
  // Two device pixels in layout units: at scale 2 the bar is 1 thick, so y 200 gives a bar from
  // 199.5 to 200.5. A scale of zero or less counts as 1.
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
  // The probe's point is worked out through the camera at drawing time, while raw is used as it
  // stands.
  draw::Point ev = latencyProbe.at(*p.cam, cameraOrigin());
  crosshair(list, ev.X, ev.Y, colour(th.Status.Warn), scale);
  crosshair(list, raw.X, raw.Y, colour(th.Colours.Accent), scale);
}

}  // namespace vantrel::app
