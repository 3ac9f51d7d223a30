// The first run's framing: this machine's host in the topology lens, with
// its neighbours, once the layout has come to rest.
#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

// The first host entity from the first localhost instance that has one. Without a world, a
// snapshot or such a host the result is an empty reference and false.
std::pair<model::EntityRef, bool> app::machine() const {
  const model::Snapshot* snap = pane_->view.World.get();
  if (!world || !snap) return {};
  for (const modhost::Instance& in : *world->instances()) {
    if (in.Kind != "localhost") continue;
    model::EntityRef found;
    snap->BySource(in.Name, [snap, &found](const model::EntityRef& ref) {
      const model::Entity* e = snap->Entity(ref);
      if (!e || e->Kind != model::Kind("host")) return true;
      found = ref;
      // Returning false ends the walk at the first host; true goes on to the next entity.
      return false;
    });
    if (!found.empty()) return {found, true};
  }
  return {};
}

// Gives false while anything is still missing, so it can be tried again until the layout rests and
// the host has a place.
bool app::focusMachine() {
  if (!showMachine || !world || !world->layout().Idle() || !pane_->topo) return false;
  auto [host, ok] = machine();
  if (!ok) return false;
  auto [cam, known] = pane_->topo->Topology().NeighbourhoodPlace(host);
  if (!known) return false;
  // Cleared only once the framing is certain, so a failed attempt leaves the request standing.
  showMachine = false;
  nav::Place to;
  to.Lens = "topology";
  to.Camera = cam;
  to.Focus = host;
  to.Window = win;
  // Carries the present filter over, as the place would otherwise show with an empty one.
  to.Filter = pane_->filterText;
  show(to);
  pane_->cam->JumpTo(cam);
  return true;
}

}  // namespace vantrel::app
