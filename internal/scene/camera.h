#pragma once
// The camera of a world view: maps a flat world plane to window pixels and
// moves by critically damped springs that chase a target (pans, zooms about
// a screen point), by drags that move at once, and by eased flights to a
// place. Reduced motion lands every animated move at once. It keeps no
// clock: the window steps it by the elapsed time and asks Settled.
//
// Pixels and world share one orientation (y grows downwards). No operation
// allocates.
//
// Threads: a camera belongs to its window's thread.
#include <cstdint>
#include <utility>

#include "internal/draw/geom.h"

namespace vantrel::scene {

struct Vec {
  double X = 0, Y = 0;
  Vec Add(Vec o) const { return {X + o.X, Y + o.Y}; }
  Vec Sub(Vec o) const { return {X - o.X, Y - o.Y}; }
  Vec Scale(double f) const { return {X * f, Y * f}; }
  Vec Lerp(Vec b, double t) const { return {X + (b.X - X) * t, Y + (b.Y - Y) * t}; }
  bool operator==(const Vec&) const = default;
};

struct Box {
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  // Boxes that only touch overlap.
  bool Overlaps(const Box& o) const { return MinX <= o.MaxX && MaxX >= o.MinX && MinY <= o.MaxY && MaxY >= o.MinY; }
  Box Union(const Box& o) const;
};

// A view: the world point at the middle of the viewport and ln(zoom), zoom
// being pixels per world unit.
struct Place {
  Vec Center;
  double LogZoom = 0;
  bool operator==(const Place&) const = default;
};

struct CameraConfig {
  double Stiffness = 0;  // spring rate per second; ≤ 0 means 14
  double MinLogZoom = 0, MaxLogZoom = 0;  // both 0 mean ±24·ln 2
};

// The camera's mapping at one moment, for converting many points.
class Projection {
 public:
  Projection() = default;
  Projection(Vec center, Vec half, double zoom) : center_(center), half_(half), zoom_(zoom) {}
  draw::Point WorldToScreen(Vec p) const {
    return draw::Point{static_cast<float>(half_.X + (p.X - center_.X) * zoom_),
                       static_cast<float>(half_.Y + (p.Y - center_.Y) * zoom_)};
  }
  double Zoom() const { return zoom_; }

 private:
  Vec center_, half_;
  double zoom_ = 1;
};

class Camera {
 public:
  explicit Camera(CameraConfig cfg);

  void SetViewport(float width, float height) { viewport_ = Vec{width, height}; }
  std::pair<float, float> Viewport() const {
    return {static_cast<float>(viewport_.X), static_cast<float>(viewport_.Y)};
  }
  void SetFrame(draw::Rect r) {
    frame_ = r;
    hasFrame_ = true;
  }
  // The frame's size, or the viewport's without a frame.
  std::pair<double, double> FrameSize() const;
  // The place that shows p at the middle of the frame at log zoom z.
  scene::Place FrameAt(Vec p, double z) const;
  void SetReduceMotion(bool on) { reduce_ = on; }
  const CameraConfig& Config() const { return cfg_; }

  // Where the camera is now.
  scene::Place Place() const { return scene::Place{center(lz_.pos), lz_.pos}; }
  scene::Place Target() const;
  double Zoom() const;
  scene::Projection Projection() const;
  draw::Point WorldToScreen(Vec p) const { return Projection().WorldToScreen(p); }
  Vec ScreenToWorld(draw::Point s) const { return screenToWorld(Vec{s.X, s.Y}, lz_.pos); }
  // What the whole viewport shows, frame ignored.
  Box View() const;

  void Drag(draw::Point d);
  void Nudge(draw::Point d);
  void ZoomAt(draw::Point s, double step);
  void JumpTo(scene::Place p);
  // duration in nanoseconds; 0 or less picks one from the distance.
  void FlyTo(scene::Place p, int64_t duration);
  void Step(int64_t elapsed);
  bool Settled() const;

 private:
  struct spring {
    double pos = 0, vel = 0;
    void set(double v) { pos = v, vel = 0; }
    void step(double goal, double k, double dt);
  };
  struct flight {
    scene::Place from, to;
    double elapsed = 0, duration = 0;
  };

  Vec center(double z) const;
  Vec screenToWorld(Vec s, double z) const;
  double clampZoom(double z) const;
  scene::Place sample() const;
  void stepFlight(double t);
  void snapWhenSettled();
  void releaseAnchor();
  void stopFlight();
  void finishIfReduced();

  CameraConfig cfg_;
  Vec viewport_;
  draw::Rect frame_;
  bool hasFrame_ = false;
  spring cx_, cy_, lz_;
  scene::Place target_;
  Vec anchorWorld_, anchorScreen_;
  bool anchored_ = false;
  flight flight_;
  bool flying_ = false;
  bool reduce_ = false;
};

// The camera with cfg's defaults applied.
Camera NewCamera(CameraConfig cfg);

// autoDuration in nanoseconds, from the distance in pixels at the wider zoom.
int64_t autoDuration(Place from, Place to, double diagonal);

}  // namespace vantrel::scene
