// Entities linked as the same thing, merged into one or shown apart: the
// toggle visits the place with the flag flipped, and the merge groups follow
// the world, recomputed only when entities or edges came or went.
#include "internal/app/app/app.h"
#include "internal/app/commands/commands.h"

namespace vantrel::app {

void app::toggleMerge() {
  nav::Place p = here();
  p.Apart = !p.Apart;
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
