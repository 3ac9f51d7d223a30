#pragma once
// The stand-in for the topology lens: the background field, and every
// placed entity as a disc in its status colour, seen through a camera that
// takes its moves at once (the field drives it: drag, wheel, pinch). The
// first placement is framed whole. And the blank lens the entries that have
// no lens yet hold.
//
// Threads: the main thread only, like every lens.
#include <cstdint>
#include <memory>

#include "internal/lens/field/field.h"
#include "internal/lens/lens.h"

namespace vantrel::app {

// A camera whose moves and flights land at once: the world point at the
// frame's centre and the zoom, pixels per world unit.
class stillCamera final : public field::Camera {
 public:
  double Zoom() const override { return zoom_; }
  draw::Point Viewport() const override { return {vw_, vh_}; }
  field::Box View() const override;
  draw::Point WorldToScreen(field::Vec p) const override;
  void Drag(draw::Point d) override;
  void Nudge(draw::Point d) override { Drag(d); }
  void ZoomAt(draw::Point s, double step) override;
  void FlyTo(field::Place p, int64_t durationNs) override;

  void SetViewport(float w, float h) { vw_ = w, vh_ = h; }
  void SetFrame(draw::Rect r) { frame_ = r; }
  const draw::Rect& Frame() const { return frame_; }
  // The place that shows the box whole in the frame, with a margin.
  field::Place Fit(field::Box b) const;
  bool Settled() const { return true; }

 private:
  field::Vec centre_;
  double zoom_ = 1;
  float vw_ = 0, vh_ = 0;
  draw::Rect frame_;
};

class discs final : public lens::Lens, public lens::Mover {
 public:
  // The field and camera are the pane's and outlive the lens.
  discs(field::Field& f, stillCamera& cam) : field_(f), cam_(cam) {}

  void Close() override {}
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event& ev) override { return field_.Handle(ev); }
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
  stillCamera& cam_;
  model::SnapshotPtr world_;
  std::shared_ptr<const layout::Placement> placement_;
  bool framed_ = false;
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
