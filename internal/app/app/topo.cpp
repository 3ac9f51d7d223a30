// The application's side of the topology lens: its configuration, the
// stale sources and the ripple clock.
#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"
#include "sdk/data/freshness.h"

namespace vantrel::app {

topology::LinkMode linkModeOf(std::string_view name) {
  if (name == "focus") return 1;
  if (name == "all") return 2;
  return 0;
}

void app::useTopology(const kernel::Topology& t) {
  config.Topology = t;
  for (auto& p : panes) topologyOf(*p, t);
}

void app::topologyOf(pane& p, const kernel::Topology& t) {
  if (!p.topo) return;
  topology::Lens& l = p.topo->Topology();
  l.SetBlobsBelow(t.BlobsBelow);
  l.SetLinks(linkModeOf(t.Links));
  l.SetReduceMotion(reduceMotion);
  l.SetClock([this] { return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count(); });
}

}  // namespace vantrel::app
