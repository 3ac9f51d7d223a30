#pragma once
// The pane's topology lens value: the topology lens and the background field
// behind one lens contract. It hands the view's filter, focus and selection
// to the lens only when they change (the filter by identity, focus and
// selection by value), draws the field first and the lens over it, sends
// picking, stepping and settling to the lens and input, pans and zoom steps
// to the field, pointer positions moved into the content rectangle's own
// points (and screen points of entities back into window points). Home
// frames every node (the field's home without nodes). The camera and the
// text system belong to the pane and the application.
//
// Threads: the main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "internal/lens/field/field.h"
#include "internal/lens/lens.h"
#include "internal/lens/topology/topology.h"

namespace vantrel::topology {

class Pane final : public lens::Lens, public lens::Breather, public lens::Mover, public lens::Locator {
 public:
  // cam, txt and motion must outlive the value; txt may be null.
  Pane(scene::Camera* cam, text::Source* txt, const theme::Motion* motion);
  ~Pane() override;

  topology::Lens& Topology() { return lens_; }
  field::Field& Field() { return field_; }

  void Close() override {}
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event& ev) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;
  void Open(const lens::View&, draw::Point) override {}
  bool Settled() override { return lens_.Settled(); }
  void Step(base::Duration dt, const theme::Theme& th) override { lens_.Step(dt, th); }
  bool Update(const lens::View& v) override;
  bool Breathing() override { return lens_.Breathing(); }
  float Pulse() override { return lens_.Pulse(); }

  void Home() override;
  void Pan(draw::Point direction, bool far) override { field_.Pan(direction, far); }
  void ZoomStep(int steps) override { field_.ZoomStep(steps); }

 private:
  class cameraPort;

  scene::Camera* cam_;
  std::unique_ptr<cameraPort> port_;
  field::Field field_;
  topology::Lens lens_;
  std::shared_ptr<const data::Filter> filter_;
  model::EntityRef focus_;
  std::vector<model::EntityRef> selected_;
  draw::Point origin_;  // the content rectangle's corner at the last Draw
};

}  // namespace vantrel::topology
