// Entities linked as the same thing, merged into one or shown apart: the
// toggle visits the place with the flag flipped, and the merge groups follow
// the world, recomputed only when entities or edges came or went.
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/commands.h"

namespace vantrel::app {

void app::toggleMerge() {
  place p = here();
  p.apart = !p.apart;
  visit(p);
}

void app::regroup() {
  lens::View& v = pane_->view;
  if (pane_->apart || !v.World) {
    v.Merge = model::Groups();
    return;
  }
  if (!v.Merge.Absent() && v.World->SameGraph(v.Merge.World().get())) {
    if (!v.World->SameShape(v.Merge.World().get())) v.Merge = v.Merge.In(v.World);
    return;
  }
  v.Merge = model::GroupsOf(v.World);
}

}  // namespace vantrel::app
