// Camera anchors of the window's world camera: keeping a place with them,
// the camera a shown place asks for, and re-aiming a place that waited for
// the layout.
#include "internal/app/app/app.h"
#include "internal/lens/topology/pane.h"
#include "internal/nav/anchor.h"

namespace vantrel::app {

namespace {

// The topology lens's layout as anchoring asks it (through merge faces).
class topoLayout final : public nav::Layout {
 public:
  explicit topoLayout(const topology::Lens& l) : l_(l) {}
  std::pair<scene::Vec, bool> PosOf(const model::EntityRef& ref) const override {
    if (ref.empty()) return {{}, false};
    return l_.PosOf(ref);
  }
  void Nearest(scene::Vec p, std::vector<model::EntityRef>& out, size_t k) const override { l_.Nearest(p, out, k); }
  std::pair<scene::Place, bool> FitPlace() const override { return l_.FitPlace(nullptr); }

 private:
  const topology::Lens& l_;
};

constexpr const char* kGone = "what this place showed has gone; framing everything";

}  // namespace

nav::Place app::kept() const {
  nav::Place at = here();
  if (!pane_->topo) return at;
  return nav::anchored(std::move(at), topoLayout(pane_->topo->Topology()));
}

scene::Place app::cameraFor(const nav::Place& to) {
  pane& p = *pane_;
  p.waiting = nav::Place{};
  if (to.Anchors[0].Ref.empty() || !p.topo) return to.Camera;
  topoLayout l(p.topo->Topology());
  auto [cam, ok] = nav::aimed(to, l);
  if (ok) return cam;
  // The window has its world once a layout has placed it.
  if (p.view.World && p.view.Placement) {
    auto [all, fits] = l.FitPlace();
    if (!fits) return to.Camera;
    if (!p.note.empty()) p.note += "; ";
    p.note += kGone;
    return all;
  }
  p.waiting = to;
  return to.Camera;
}

void app::aimWaiting() {
  pane& p = *pane_;
  if (p.waiting.Anchors[0].Ref.empty()) return;
  // Someone moved the camera since the place was shown: it waits no more.
  if (!(p.cam->Target() == p.waiting.Camera) || !p.topo) {
    p.waiting = nav::Place{};
    return;
  }
  auto [cam, ok] = nav::aimed(p.waiting, topoLayout(p.topo->Topology()));
  if (!ok) return;
  p.cam->FlyTo(cam, 0);
  p.moved = true;
  p.waiting = nav::Place{};
}

}  // namespace vantrel::app
