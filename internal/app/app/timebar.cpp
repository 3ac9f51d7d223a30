// The time bar's input and the redraw cadence: a drag along the track pans
// the shared time window, the wheel zooms it about the time under the
// pointer, a press on the legend makes it live; a live bar asks for a frame
// as the present crosses a pixel, a breathing lens 30 times a second.
#include <algorithm>

#include "internal/app/app/app.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

bool app::timeInput(const input::Event& ev) {
  pane& p = *pane_;
  if (!p.chrome || !input::IsPointer(ev.Kind)) return false;
  draw::Rect track = p.chrome->TimeTrack(p.w, p.h);
  if (p.drag.on) {
    dragTime(track, ev);
  } else if (!overTime(track, ev)) {
    return false;
  }
  p.ptr.in = false;
  updateHover();
  return true;
}

void app::dragTime(const draw::Rect& track, const input::Event& ev) {
  timeDrag& d = pane_->drag;
  if (ev.Kind == input::Kind::PointerMove) {
    win = timewin::Drag(d.from, d.x, ev.Pos.X, track.W, now());
  } else if (ev.Kind == input::Kind::PointerUp && ev.Button == 1) {
    d.on = false;
  }
}

bool app::overTime(const draw::Rect& track, const input::Event& ev) {
  pane& p = *pane_;
  if (p.ptr.pressed || ev.Pos.Y < track.Y || ev.Pos.Y >= track.Y + track.H) return false;
  switch (ev.Kind) {
    case input::Kind::PointerDown:
      if (ev.Button != 1) return false;
      if (ev.Pos.X >= track.X + track.W) {
        win = win.GoLive();
      } else {
        p.drag = {true, ev.Pos.X, win};
      }
      return true;
    case input::Kind::Wheel: zoomTimeAt(ev.Pos.X, ev.Delta.Y, track); return true;
    case input::Kind::PointerMove: return true;
    default: return false;
  }
}

void app::zoomTimeAt(float x, float amount, const draw::Rect& track) {
  timewin::Time at = now();
  timewin::Time pivot = timewin::WheelPivot(win, x, track.X, track.W, at);
  win = win.Zoom(timewin::WheelFactor(amount, th.Motion.WheelZoom), pivot, at);
}

std::pair<base::Duration, bool> app::timeDue() {
  if (!win.Live) return {base::Duration(), false};
  pane& p = *pane_;
  float w = p.chrome ? p.chrome->TimeTrack(p.w, p.h).W : 0;
  base::Duration step = timewin::RedrawStep(win.Span, w, p.scale);
  return {sinceDraw(step), true};
}

std::pair<base::Duration, bool> app::breathDue() {
  if (!pane_->stage->Breathing()) return {base::Duration(), false};
  // A breath presents the last frame again: the next one is due a step on
  // from the later of the two.
  auto left = std::max(pane_->drawnSteady, pane_->breathedSteady) +
              std::chrono::nanoseconds(timewin::kBreathStep.Nanoseconds()) - clock->Steady();
  return {base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()), true};
}

float app::pulse() const { return pane_->stage->Pulse(); }

void app::breathed() { pane_->breathedSteady = clock->Steady(); }

base::Duration app::sinceDraw(base::Duration step) const {
  auto left = pane_->drawnSteady + std::chrono::nanoseconds(step.Nanoseconds()) - clock->Steady();
  return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

}  // namespace vantrel::app
