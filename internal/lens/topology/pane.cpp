/*
 * Joins the topology lens and the background field into one pane that shares a single camera.
 * Update passes on what changed in the view, and Draw sets the camera's viewport and remembers the
 * content corner before drawing both layers. Handle, Hit and ScreenOf convert between window
 * points and content points with that corner, so they follow the last Draw. The field reaches the
 * camera through a small adapter that translates between its own geometry types and the scene's.
 */
#include "internal/lens/topology/pane.h"

#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/scene/camera.h"

namespace vantrel::topology {

// The field's view of the pane's camera.
class Pane::cameraPort final : public field::Camera {
 public:
  explicit cameraPort(scene::Camera* cam) : cam_(cam) {}
  double Zoom() const override { return cam_->Zoom(); }
  draw::Point Viewport() const override {
    auto [w, h] = cam_->Viewport();
    return {w, h};
  }
  field::Box View() const override {
    scene::Box b = cam_->View();
    return {b.MinX, b.MinY, b.MaxX, b.MaxY};
  }
  draw::Point WorldToScreen(field::Vec p) const override { return cam_->WorldToScreen({p.X, p.Y}); }
  void Drag(draw::Point d) override { cam_->Drag(d); }
  void Nudge(draw::Point d) override { cam_->Nudge(d); }
  void ZoomAt(draw::Point s, double step) override { cam_->ZoomAt(s, step); }
  void FlyTo(field::Place p, int64_t durationNs) override {
    cam_->FlyTo({{p.Center.X, p.Center.Y}, p.LogZoom}, durationNs);
  }

 private:
  scene::Camera* cam_;
};

// Members are built in the order the header declares them, so port_ must stay declared before
// field_, which takes its pointer.
Pane::Pane(scene::Camera* cam, text::Source* txt, const theme::Motion* motion)
    : cam_(cam), port_(std::make_unique<cameraPort>(cam)), field_(port_.get(), motion) {
  lens_.SetCamera(cam);
  lens_.SetText(txt);
  lens_.Nodes().Aside = 8192;
}

// Defined here because the unique_ptr needs the complete cameraPort, which the header only
// declares.
Pane::~Pane() = default;

bool Pane::Update(const lens::View& v) {
  bool handed = false;
  // Compares pointers, so a filter edited in place would go unnoticed; a change has to arrive as a
  // new object.
  if (v.Filter != filter_) {
    filter_ = v.Filter;
    lens_.SetFilter(filter_);
    handed = true;
  }
  if (v.Focus != focus_ || v.Selected != selected_) {
    focus_ = v.Focus;
    selected_ = v.Selected;
    lens_.SetFocus(focus_, selected_);
    handed = true;
  }
  bool changed = false;
  // Without a world the lens keeps the nodes it has, though a new filter or focus still counts as
  // a change.
  if (v.World) changed = lens_.Update(v.World, v.Placement, v.Merge);
  return changed || handed;
}

void Pane::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  cam_->SetViewport(f.Content.W, f.Content.H);
  origin_ = {f.Content.X, f.Content.Y};
  const bool moved = f.Content.X != 0 || f.Content.Y != 0;
  if (moved) list.PushTransform({1, 0, 0, 1, f.Content.X, f.Content.Y});
  field_.Draw(list, th, f.Scale);
  lens_.Draw(list, th);
  if (moved) list.PopTransform();
}

bool Pane::Handle(const input::Event& ev) {
  // The camera sees the content rectangle from its corner; pointer events
  // arrive in window points.
  if (!input::IsPointer(ev.Kind) || (origin_.X == 0 && origin_.Y == 0)) return field_.Handle(ev);
  // The event is const, so the shift is made on a copy.
  input::Event local = ev;
  local.Pos.X -= origin_.X;
  local.Pos.Y -= origin_.Y;
  return field_.Handle(local);
}

std::optional<model::EntityRef> Pane::Hit(draw::Point p) {
  auto [ref, ok] = lens_.Hit({p.X - origin_.X, p.Y - origin_.Y});
  if (!ok) return std::nullopt;
  return ref;
}

std::optional<draw::Point> Pane::ScreenOf(const model::EntityRef& ref) {
  auto [p, ok] = lens_.ScreenOf(ref);
  if (!ok) return std::nullopt;
  return draw::Point{p.X + origin_.X, p.Y + origin_.Y};
}

void Pane::Home() {
  auto [place, ok] = lens_.FitPlace(nullptr);
  if (ok) {
    cam_->FlyTo(place, 0);
  } else {
    field_.Home();
  }
}

}  // namespace vantrel::topology
