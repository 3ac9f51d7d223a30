/*
 * Moves a two-dimensional view over a world plane, holding zoom as a natural logarithm. Input
 * mostly changes a target, and Step drives springs for the centre and the zoom towards it. While
 * ZoomAt's anchor is held, the centre is not simulated but derived from the zoom, so that one
 * world point stays under one screen point. A flight replaces the springs with a timed path, and
 * new input ends it where it stands. With reduce_ set, Nudge, ZoomAt and FlyTo land at once.
 */
#include "internal/scene/camera.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vantrel::scene {

namespace {
double seconds(int64_t ns) {
  if (ns <= 0) return 0;
  // Whole seconds and the rest are converted apart, so a large count is not rounded to a double in
  // one go.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}
}  // namespace

Box Box::Union(const Box& o) const {
  return Box{std::min(MinX, o.MinX), std::min(MinY, o.MinY), std::max(MaxX, o.MaxX), std::max(MaxY, o.MaxY)};
}

Camera::Camera(CameraConfig cfg) : cfg_(cfg) {
  if (cfg_.Stiffness <= 0) cfg_.Stiffness = 14;
  // Two zero limits count as unset and give zoom factors from 2^-24 to 2^24.
  if (cfg_.MinLogZoom == 0 && cfg_.MaxLogZoom == 0) {
    cfg_.MinLogZoom = -24 * std::numbers::ln2;
    cfg_.MaxLogZoom = 24 * std::numbers::ln2;
  }
}

Camera NewCamera(CameraConfig cfg) { return Camera(cfg); }

// The exact solution for a critically damped spring, so a long step stays stable. From rest at
// distance 1 with k = 14 and dt = 0.1, the distance left is (1 + 1.4) * exp(-1.4), about 0.59.
void Camera::spring::step(double goal, double k, double dt) {
  double d = pos - goal;
  double j = vel + k * d;
  double e = std::exp(-k * dt);
  pos = goal + (d + j * dt) * e;
  vel = (vel - k * j * dt) * e;
}

std::pair<double, double> Camera::FrameSize() const {
  if (hasFrame_) return {frame_.W, frame_.H};
  return {viewport_.X, viewport_.Y};
}

scene::Place Camera::FrameAt(Vec p, double z) const {
  if (!hasFrame_) return scene::Place{p, z};
  Vec mid{frame_.X + frame_.W / 2.0, frame_.Y + frame_.H / 2.0};
  // Shifts the centre so that p lands mid-frame. In a viewport 800 wide, a frame from 200 to 800
  // has its middle at 500, so at log zoom 0 the centre lies 100 left of p.
  return scene::Place{p.Sub(mid.Sub(viewport_.Scale(0.5)).Scale(std::exp(-z))), z};
}

Vec Camera::center(double z) const {
  if (!anchored_) return Vec{cx_.pos, cy_.pos};
  return anchorWorld_.Sub(anchorScreen_.Sub(viewport_.Scale(0.5)).Scale(std::exp(-z)));
}

Vec Camera::screenToWorld(Vec s, double z) const {
  return center(z).Add(s.Sub(viewport_.Scale(0.5)).Scale(std::exp(-z)));
}

double Camera::clampZoom(double z) const { return std::min(std::max(z, cfg_.MinLogZoom), cfg_.MaxLogZoom); }

// Where the springs are heading: with an anchor, the centre that keeps the
// anchored point under the pointer at the target zoom.
scene::Place Camera::Target() const {
  if (flying_) return flight_.to;
  return scene::Place{anchored_ ? center(target_.LogZoom) : target_.Center, target_.LogZoom};
}

double Camera::Zoom() const { return std::exp(lz_.pos); }

scene::Projection Camera::Projection() const {
  return scene::Projection(center(lz_.pos), viewport_.Scale(0.5), std::exp(lz_.pos));
}

Box Camera::View() const {
  Vec a = screenToWorld(Vec{0, 0}, lz_.pos), b = screenToWorld(viewport_, lz_.pos);
  return Box{a.X, a.Y, b.X, b.Y};
}

void Camera::JumpTo(scene::Place p) {
  flying_ = false;
  anchored_ = false;
  double z = clampZoom(p.LogZoom);
  cx_.set(p.Center.X);
  cy_.set(p.Center.Y);
  lz_.set(z);
  target_ = scene::Place{p.Center, z};
}

void Camera::Drag(draw::Point d) {
  stopFlight();
  if (anchored_) {
    // The zoom goes on about the same world point; center follows the moved screen point.
    anchorScreen_ = anchorScreen_.Add(Vec{d.X, d.Y});
    return;
  }
  double k = std::exp(-lz_.pos);
  cx_.pos -= d.X * k;
  cy_.pos -= d.Y * k;
  // Speed and target are reset too, or the springs would pull the view back.
  cx_.vel = cy_.vel = 0;
  target_.Center = Vec{cx_.pos, cy_.pos};
}

void Camera::Nudge(draw::Point d) {
  stopFlight();
  releaseAnchor();
  // Pixels convert at the target zoom, not the current one. The anchor is released first because
  // that overwrites target_.Center.
  target_.Center = target_.Center.Sub(Vec{d.X, d.Y}.Scale(std::exp(-target_.LogZoom)));
  finishIfReduced();
}

void Camera::ZoomAt(draw::Point s, double step) {
  stopFlight();
  Vec screen{s.X, s.Y};
  // Read before the anchor changes, since screenToWorld still goes through the old one if it is
  // held.
  anchorWorld_ = screenToWorld(screen, lz_.pos);
  anchorScreen_ = screen;
  anchored_ = true;
  target_.LogZoom = clampZoom(target_.LogZoom + step);
  finishIfReduced();
}

int64_t autoDuration(scene::Place from, scene::Place to, double diagonal) {
  double m = std::min(from.LogZoom, to.LogZoom);
  double px = std::exp(m) * std::hypot(to.Center.X - from.Center.X, to.Center.Y - from.Center.Y);
  double ratio = diagonal > 0 ? px / diagonal : (px > 0 ? std::numeric_limits<double>::infinity() : 0);
  // A move of one diagonal with a log zoom change of 1 takes 0.35 + 0.12 * (0.693 + 1), about 0.55
  // seconds. An infinite ratio ends at the 1.2 cap.
  double t = 0.35 + 0.12 * (std::log1p(ratio) + std::abs(to.LogZoom - from.LogZoom));
  t = std::min(std::max(t, 0.35), 1.2);
  return static_cast<int64_t>(t * 1e9);
}

void Camera::FlyTo(scene::Place p, int64_t duration) {
  scene::Place from = Place();
  stopFlight();
  releaseAnchor();
  scene::Place to{p.Center, clampZoom(p.LogZoom)};
  if (duration <= 0) duration = autoDuration(from, to, std::hypot(viewport_.X, viewport_.Y));
  flight_ = flight{from, to, 0, seconds(duration)};
  flying_ = true;
  finishIfReduced();
}

scene::Place Camera::sample() const {
  const flight& f = flight_;
  double u = f.duration > 0 ? std::min(f.elapsed / f.duration, 1.0) : 1.0;
  // Speed and acceleration are zero at both ends of this curve.
  double s = u * u * u * (u * (6 * u - 15) + 10);
  double z = f.from.LogZoom + (f.to.LogZoom - f.from.LogZoom) * s;
  double a = std::exp(-f.from.LogZoom), b = std::exp(-f.to.LogZoom);
  // The centre moves in step with exp(-z), as it does when zooming about a fixed screen point.
  // Nearly equal zooms would divide by almost zero, so they use s.
  double frac = std::abs(b - a) < 1e-9 * std::max(a, b) ? s : (std::exp(-z) - a) / (b - a);
  return scene::Place{f.from.Center.Add(f.to.Center.Sub(f.from.Center).Scale(frac)), z};
}

void Camera::stepFlight(double t) {
  flight_.elapsed += t;
  scene::Place q = sample();
  cx_.set(q.Center.X);
  cy_.set(q.Center.Y);
  lz_.set(q.LogZoom);
  target_ = q;
  if (flight_.elapsed >= flight_.duration) JumpTo(flight_.to);
}

void Camera::Step(int64_t elapsed) {
  double t = seconds(elapsed);
  if (flying_) {
    stepFlight(t);
    return;
  }
  lz_.step(target_.LogZoom, cfg_.Stiffness, t);
  if (!anchored_) {
    cx_.step(target_.Center.X, cfg_.Stiffness, t);
    cy_.step(target_.Center.Y, cfg_.Stiffness, t);
  }
  snapWhenSettled();
}

void Camera::snapWhenSettled() {
  // Turns world distances into pixels, so the centre must be within 0.01 pixel to settle.
  double z = std::exp(lz_.pos);
  if (std::abs(lz_.pos - target_.LogZoom) > 1e-5 || std::abs(lz_.vel) > 1e-5) return;
  if (!anchored_) {
    if (std::hypot((cx_.pos - target_.Center.X) * z, (cy_.pos - target_.Center.Y) * z) > 0.01) return;
    if (z * std::hypot(cx_.vel, cy_.vel) > 0.01) return;
  }
  lz_.set(target_.LogZoom);
  // Runs after the zoom has landed and stores the anchored centre in target_, which the next two
  // lines copy.
  releaseAnchor();
  cx_.set(target_.Center.X);
  cy_.set(target_.Center.Y);
}

void Camera::releaseAnchor() {
  if (!anchored_) return;
  // Both centres are worked out while anchored_ is still true.
  Vec c = center(lz_.pos);
  target_.Center = center(target_.LogZoom);
  anchored_ = false;
  // The rate at which exp(-z) was moving the centre; the springs start with it, so motion does not
  // jerk.
  double k = lz_.vel * std::exp(-lz_.pos);
  cx_ = spring{c.X, (anchorScreen_.X - viewport_.X / 2) * k};
  cy_ = spring{c.Y, (anchorScreen_.Y - viewport_.Y / 2) * k};
}

void Camera::stopFlight() {
  if (!flying_) return;
  Vec c = center(lz_.pos);
  double z = clampZoom(lz_.pos);
  flying_ = false;
  anchored_ = false;
  cx_.set(c.X);
  cy_.set(c.Y);
  lz_.set(z);
  target_ = scene::Place{c, z};
}

void Camera::finishIfReduced() {
  if (!reduce_) return;
  // Target gives a flight's end, so FlyTo arrives at once.
  JumpTo(Target());
}

bool Camera::Settled() const {
  // Exact comparison can succeed because snapWhenSettled and JumpTo set position and target to the
  // same values.
  return !flying_ && !anchored_ && lz_.pos == target_.LogZoom && lz_.vel == 0 && cx_.pos == target_.Center.X &&
         cx_.vel == 0 && cy_.pos == target_.Center.Y && cy_.vel == 0;
}

}  // namespace vantrel::scene
