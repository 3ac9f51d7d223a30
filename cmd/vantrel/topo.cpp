// The application's side of the topology lens: its configuration, the
// stale sources, the pointer's hover and the ripple clock.
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/world.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"
#include "sdk/data/freshness.h"

namespace vantrel::app {

// A name that is neither focus nor all, the empty one included, gives 0.
topology::LinkMode linkModeOf(std::string_view name) {
  if (name == "focus") return 1;
  if (name == "all") return 2;
  return 0;
}

void app::useTopology(const kernel::Topology& t) {
  config.Topology = t;
  for (auto& p : panes) topologyOf(*p, t);
}

// Reduced motion comes from the app's own setting, not from t. The clock given to the lens
// captures this, so the lens mustn't call it after the app is gone.
void app::topologyOf(pane& p, const kernel::Topology& t) {
  if (!p.topo) return;
  topology::Lens& l = p.topo->Topology();
  l.SetBlobsBelow(t.BlobsBelow);
  l.SetLinks(linkModeOf(t.Links));
  l.SetReduceMotion(reduceMotion);
  l.SetClock([this] { return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count(); });
}

void app::track(const input::Event& ev) {
  pointer& ptr = pane_->ptr;
  switch (ev.Kind) {
    case input::Kind::PointerMove:
      // Must run before pos is overwritten. Travel adds up both axes while pressed: from (10, 10)
      // to (13, 14) adds 7.
      if (ptr.pressed) ptr.travel += std::abs(ev.Pos.X - ptr.pos.X) + std::abs(ev.Pos.Y - ptr.pos.Y);
      ptr.pos = {ev.Pos.X, ev.Pos.Y};
      ptr.in = true;
      break;
    case input::Kind::PointerDown:
      ptr.pos = {ev.Pos.X, ev.Pos.Y};
      ptr.in = true;
      ptr.pressed = true;
      ptr.travel = 0;
      break;
    case input::Kind::PointerUp: ptr.pressed = false; break;
    case input::Kind::PointerLeave:
      ptr.in = false;
      ptr.pressed = false;
      break;
    // Other events leave the pointer as it was, so the hit test below is skipped.
    default: return;
  }
  hoverNow();
}

void app::hoverNow() {
  pane& p = *pane_;
  // Stays empty when the pointer is outside, the palette is open or nothing is hit, which clears
  // an earlier hover.
  model::EntityRef at;
  if (p.ptr.in && !hooks->paletteOpen())
    if (auto hit = p.stage->Front().Lens->Hit(p.ptr.pos)) at = std::move(*hit);
  if (at == p.hover) return;
  p.hover = std::move(at);
  if (p.topo) p.topo->Topology().SetHover(p.hover);
}

}  // namespace vantrel::app
