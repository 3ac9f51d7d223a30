#pragma once
// The stand-in for the topology lens: the background field, and every
// placed entity as a disc in its status colour, seen through the pane's
// world camera, which the field drives (drag, wheel, pinch). The first
// placement is framed whole, and each later one until the person moves
// the view. And the blank lens the entries that have
// no lens yet hold.
//
// Threads: the main thread only, like every lens.
#include <cstdint>
#include <memory>

#include "internal/lens/field/field.h"
#include "internal/lens/lens.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

// The pane's world camera as the field drives it.
class viewCamera final : public field::Camera {
 public:
  viewCamera() : cam_(scene::NewCamera({})) {}
  double Zoom() const override { return cam_.Zoom(); }
  draw::Point Viewport() const override;
  field::Box View() const override;
  draw::Point WorldToScreen(field::Vec p) const override { return cam_.WorldToScreen({p.X, p.Y}); }
  void Drag(draw::Point d) override { cam_.Drag(d); }
  void Nudge(draw::Point d) override { cam_.Nudge(d); }
  void ZoomAt(draw::Point s, double step) override { cam_.ZoomAt(s, step); }
  void FlyTo(field::Place p, int64_t durationNs) override {
    cam_.FlyTo({{p.Center.X, p.Center.Y}, p.LogZoom}, durationNs);
  }

  // The place that shows the box whole in the frame, with a margin.
  field::Place Fit(field::Box b) const;
  scene::Camera& Scene() { return cam_; }

 private:
  scene::Camera cam_;
};

class discs final : public lens::Lens, public lens::Mover {
 public:
  // The field and camera are the pane's and outlive the lens.
  discs(field::Field& f, viewCamera& cam) : field_(f), cam_(cam) {}

  void Close() override {}
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event& ev) override;
  std::optional<model::EntityRef> Hit(draw::Point) override { return std::nullopt; }
  void Open(const lens::View& v, draw::Point) override { Update(v); }
  bool Settled() override { return true; }
  void Step(base::Duration, const theme::Theme&) override {}
  bool Update(const lens::View& v) override;

  void Home() override { field_.Home(); }
  void Pan(draw::Point direction, bool far) override { field_.Pan(direction, far); }
  void ZoomStep(int steps) override { field_.ZoomStep(steps); }

 private:
  field::Field& field_;
  viewCamera& cam_;
  model::SnapshotPtr world_;
  std::shared_ptr<const layout::Placement> placement_;
  bool framed_ = false;  // the current placement is framed
  bool shown_ = false;   // a placement was framed
  bool moved_ = false;   // the person moved the view
};

class blankLens final : public lens::Lens {
 public:
  void Close() override {}
  void Draw(draw::List&, const theme::Theme&, const lens::Frame&) override {}
  bool Handle(const input::Event&) override { return false; }
  std::optional<model::EntityRef> Hit(draw::Point) override { return std::nullopt; }
  void Open(const lens::View&, draw::Point) override {}
  bool Settled() override { return true; }
  void Step(base::Duration, const theme::Theme&) override {}
  bool Update(const lens::View&) override { return false; }
};

}  // namespace vantrel::app
