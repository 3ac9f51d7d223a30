#pragma once
// The stand-in for the topology lens: every placed entity as a disc in its
// status colour, the placement fitted into the content rectangle, and the
// wheel zooming about the pointer. And the blank lens the entries that have
// no lens yet hold.
//
// Threads: the main thread only, like every lens.
#include <cstdint>

#include "internal/lens/lens.h"

namespace vantrel::app {

class discs final : public lens::Lens, public lens::Mover {
 public:
  void Close() override {}
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event& ev) override;
  std::optional<model::EntityRef> Hit(draw::Point) override { return std::nullopt; }
  void Open(const lens::View& v, draw::Point) override { Update(v); }
  bool Settled() override { return true; }
  void Step(base::Duration, const theme::Theme&) override {}
  bool Update(const lens::View& v) override;

  void Home() override;
  void Pan(draw::Point direction, bool far) override;
  void ZoomStep(int steps) override;

  // Logical units per layout unit times the fit; 1 fits the placement.
  double Zoom() const { return zoom_; }

 private:
  void fit();

  model::SnapshotPtr world_;
  std::shared_ptr<const layout::Placement> placement_;
  // The placement's bounds.
  double minX_ = 0, minY_ = 0, maxX_ = 0, maxY_ = 0;
  // The view: the layout point at the content's centre and the zoom.
  double cx_ = 0, cy_ = 0, zoom_ = 1;
  bool fitted_ = false;
  draw::Rect content_;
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
