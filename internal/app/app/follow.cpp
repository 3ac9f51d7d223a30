// A window following the focus of another: window.follow and the per-pass
// take of the leader's focus.
#include "internal/app/app/follow.h"

#include "internal/app/app/app.h"

namespace vantrel::app {

void app::toggleFollow() {
  pane& p = *pane_;
  if (p.follows) {
    p.note = "this window no longer follows window " + number(p.follows);
    p.follows = nullptr;
    return;
  }
  // A leader needs to be another window that still has a place.
  if (before && before != &p && placeOf(before) != 0) {
    if (wouldLoop<const pane*>(before, &p, nullptr, [](const pane* q) { return q->follows; }, panes.size())) {
      p.note = "window " + number(before) + " follows this one; following it back would loop";
      return;
    }
    // Seeding followed with this window's own focus makes the next followLeader take the leader's
    // focus at once if the two differ.
    p.follows = before;
    p.followed = p.focus;
    p.note = "this window follows window " + number(before) + "'s focus";
    return;
  }
  p.note = "no other window to follow";
}

void app::followLeader() {
  pane& p = *pane_;
  // The compare is with the focus last taken, not the present one, so a focus chosen here stays
  // until the leader's changes.
  if (!p.follows || p.follows->focus == p.followed) return;
  p.followed = p.follows->focus;
  if (p.followed.empty()) clearFocus();
  else focusOn(p.followed);
}

}  // namespace vantrel::app
