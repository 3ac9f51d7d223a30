#pragma once
// The ground and the hands of a world view: the background grid of decade
// spacings (1, 10, 100, … world units) whose finer levels fade in and out
// with the zoom, and the input that moves the view's camera (drag pans, the
// wheel and pinches zoom about the pointer, keyboard pans and zoom steps).
// The field owns no camera: it drives the one it is given, through the
// operations below, and reads the zoom factors from the theme's motion
// tokens through a pointer, so a changed theme applies at once.
//
// Threads: the main thread, like the view that owns it.
#include <cstdint>
#include <vector>

#include "internal/draw/geom.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::theme {
struct Theme;
struct Motion;
}  // namespace vantrel::theme
namespace vantrel::input {
struct Event;
}

namespace vantrel::field {

// World points and rectangles, and a view (centre and natural log of the
// zoom, pixels per world unit).
struct Vec {
  double X = 0, Y = 0;
};
struct Box {
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
};
struct Place {
  Vec Center;
  double LogZoom = 0;
};

// What the field asks of a view's camera.
class Camera {
 public:
  virtual ~Camera() = default;
  // Pixels per world unit now.
  virtual double Zoom() const = 0;
  // The drawable size of the view.
  virtual draw::Point Viewport() const = 0;
  // The world rectangle the whole viewport shows.
  virtual Box View() const = 0;
  virtual draw::Point WorldToScreen(Vec p) const = 0;
  // Immediate pan by a screen delta.
  virtual void Drag(draw::Point d) = 0;
  // Animated pan by a screen delta.
  virtual void Nudge(draw::Point d) = 0;
  // Animated zoom about a screen point by a log step.
  virtual void ZoomAt(draw::Point s, double step) = 0;
  // Eased flight; a duration of 0 or less lets the camera choose.
  virtual void FlyTo(Place p, int64_t durationNs) = 0;
};

// One grid level of the last draw.
struct level {
  double spacing = 0;  // world units between lines
  float weight = 0;    // how visible, 0 to 1
  float major = 0;     // how far from the minor towards the major colour
};

class Field {
 public:
  // cam and motion must outlive the field.
  Field(Camera* cam, const theme::Motion* motion) : cam_(cam), motion_(motion) {}

  Camera* GetCamera() const { return cam_; }
  // True when the field used the event.
  bool Handle(const input::Event& ev);
  // Nudges the camera by the direction times −96 pixels, −384 when big.
  void Pan(draw::Point direction, bool big);
  // Zooms about the viewport's middle by n × ln 2 ÷ 2 (√2 a step).
  void ZoomStep(int n);
  // Flies to the home place, letting the camera choose the duration.
  void Home();
  void SetHome(Place p) { home_ = p; }
  // Appends the grid; scale is device pixels per logical unit.
  void Draw(draw::List& list, const theme::Theme& th, float scale);

  // The levels of the last draw.
  const std::vector<level>& Levels() const { return levels_; }

 private:
  void computeLevels();
  void drawLevel(draw::List& list, const level& l, bool skipTens, draw::Color c, float scale);

  Camera* cam_;
  const theme::Motion* motion_;
  uint8_t dragging_ = 0;
  Place home_;
  std::vector<level> levels_;
};

}  // namespace vantrel::field
