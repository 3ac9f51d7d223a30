#pragma once
// The latency test's pieces: the record of the input event path that every
// routed pointer event updates (probe), and the crosshairs that show it and
// the pointer read at drawing time over a window.
//
// Threads: the main thread only.
#include "internal/draw/geom.h"
#include "internal/scene/camera.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::input {
struct Event;
}

namespace vantrel::app {

struct probe {
  draw::Point last;       // the last pointer event's position, in window units
  scene::Vec grab;        // the world point under the pointer when a drag began
  bool dragging = false;  // a left or middle drag is under way

  // Records a routed event. cam is the window's world camera, whose
  // viewport starts at origin in the window.
  void observe(const scene::Camera& cam, const input::Event& ev, draw::Point origin = {});
  // Where the event-path crosshair goes: the grabbed point as cam shows it
  // now while dragging, else the last event's position.
  draw::Point at(const scene::Camera& cam, draw::Point origin = {}) const;
};

// Appends a crosshair at (x, y): two bars 48 units long and two device
// pixels thick at the window scale, on the list's current layer.
void crosshair(draw::List& list, float x, float y, draw::Color c, float scale);

}  // namespace vantrel::app
