// Roots: drilling in, out and sideways, and the zoom transition that shows
// it as one affine transform over the tiles.
#include <algorithm>

#include "internal/lens/treemap/treemap.h"
#include "internal/theme/theme.h"

namespace vantrel::treemap {

void Lens::SetRoot(treemap::Root r) {
  // A root with a Ref is reduced to one form first, so the comparisons below do not depend on how
  // the caller wrote it.
  if (!r.Ref.empty()) {
    r.Ref = face(r.Ref);
    r.Kind = {};
  }
  if (r == root_) return;
  if (within(r, root_)) {
    start(drillIn);
    move_.in = {};
    move_.known = false;
    if (geom_.valid) {
      // The tile to grow from exists only in the current layout, so its rectangle is saved before
      // show replaces the root's contents. Rest tiles have node -1 and stand for no root.
      for (size_t i = 0; i < tiles_.size() && i < lay_.Tiles.size(); i++) {
        if (tiles_[i].node < 0 || !lay_.Tiles[i].Shown || !(rootOf(tiles_[i].node) == r)) continue;
        move_.in = lay_.Tiles[i].Rect;
        move_.known = true;
        break;
      }
    }
  } else if (within(root_, r)) {
    start(drillOut);
    // The old root's tile is looked up later, in startZoom, among the tiles laid out for the new
    // root.
    move_.out = root_;
  }
  root_ = std::move(r);
  if (world_) show();
}

// True when a lies strictly below b. An a that is not in the tree is within nothing; a negative
// index for b is taken as the top, which holds every node.
bool Lens::within(const treemap::Root& a, const treemap::Root& b) const {
  int64_t ia = find(a), ib = find(b);
  if (ia < 0 || a == b) return false;
  for (int64_t j = tree_.Nodes[size_t(ia)].Parent; j >= 0; j = tree_.Nodes[size_t(j)].Parent)
    if (j == ib) return true;
  return ib < 0;
}

std::optional<treemap::Root> Lens::Up() const {
  if (rootAt_ < 0) return std::nullopt;
  int64_t p = tree_.Nodes[size_t(rootAt_)].Parent;
  if (p < 0) return treemap::Root{};
  return rootOf(p);
}

// A tile whose node has a Ref gives no target here, and a group without one gives itself. A rest
// tile gives the group around it, or nothing at the top level.
std::optional<treemap::Root> Lens::Target(draw::Point p) const {
  auto i = tileAt(p);
  if (!i) return std::nullopt;
  const shown& s = tiles_[*i];
  if (s.node >= 0) {
    if (!tree_.Nodes[size_t(s.node)].Ref.empty()) return std::nullopt;
    return rootOf(s.node);
  }
  if (s.parent < 0) return std::nullopt;
  int64_t parentNode = tiles_[size_t(s.parent)].node;
  if (parentNode < 0) return treemap::Root{};
  return rootOf(parentNode);
}

bool Lens::Drillable(const model::EntityRef& ref) const {
  auto it = at_.find(face(ref));
  if (it == at_.end()) return false;
  size_t i = size_t(it->second);
  // at_ can hold an index the layout does not cover, so it is checked first.
  return i < lay_.Tiles.size() && lay_.Tiles[i].Group;
}

// Moves one level at most, whatever the size of n.
void Lens::ZoomStep(int n) {
  if (n > 0) {
    if (Drillable(focus_)) SetRoot({.Ref = focus_});
  } else if (n < 0) {
    if (auto r = Up()) SetRoot(*r);
  }
}

void Lens::start(int kind) {
  if (reduce_) {
    move_.t = 1;
    move_.pend = none;
    return;
  }
  move_.t = 0;
  move_.pend = kind;
}

// Resolves a pending move into source and destination rectangles once the layout is known. Until
// then Step leaves t alone, so no part of the animation is lost.
void Lens::startZoom() {
  if (move_.pend == none) return;
  const draw::Rect& a = geom_.area;
  switch (move_.pend) {
    case opening: {
      // Centres a quarter-size rectangle on the point and keeps it inside the area. With X 0 and W
      // 800 it is 200 wide: a point at 50 gives -50, raised to 0, and one at 780 gives 680,
      // lowered to 600.
      float x = std::min(std::max(move_.at.X - a.W / 8, a.X), a.X + a.W - a.W / 4);
      float y = std::min(std::max(move_.at.Y - a.H / 8, a.Y), a.Y + a.H - a.H / 4);
      move_.src = a;
      move_.dst = {x, y, a.W / 4, a.H / 4};
      break;
    }
    case drillIn:
      move_.src = a;
      move_.dst = move_.in;
      if (!move_.known) move_.t = 1;
      break;
    case drillOut: {
      // The reverse of drilling in: the old root's tile starts out filling the area and shrinks to
      // its place.
      move_.src = {};
      bool found = false;
      for (size_t i = 0; geom_.valid && i < tiles_.size() && i < lay_.Tiles.size(); i++) {
        if (tiles_[i].node < 0 || !lay_.Tiles[i].Shown || !(rootOf(tiles_[i].node) == move_.out)) continue;
        move_.src = lay_.Tiles[i].Rect;
        found = true;
        break;
      }
      move_.dst = a;
      if (!found) move_.t = 1;
      break;
    }
    default: break;
  }
  move_.pend = none;
  if (move_.src.W <= 0 || move_.src.H <= 0 || move_.dst.W <= 0 || move_.dst.H <= 0) move_.t = 1;
}

draw::Affine Lens::affine() const {
  float t = move_.t;
  // s eases from 1 to 0: at t = 0 the transform maps src onto dst, at 0.5 it is halfway, and at 1
  // it is the identity.
  float s = 1 - (3 - 2 * t) * t * t;
  float kx = move_.dst.W / move_.src.W, ky = move_.dst.H / move_.src.H;
  return {1 + (kx - 1) * s, 0, 0, 1 + (ky - 1) * s, (move_.dst.X - move_.src.X * kx) * s,
          (move_.dst.Y - move_.src.Y * ky) * s};
}

void Lens::Step(base::Duration dt, const theme::Theme& th) {
  if (move_.t >= 1 || move_.pend != none) return;
  // A duration of zero ends the move at once and avoids dividing by it.
  if (th.Motion.Normal.Seconds() > 0)
    move_.t = std::min(move_.t + static_cast<float>(dt.Seconds() / th.Motion.Normal.Seconds()), 1.0f);
  else
    move_.t = 1;
}

bool Lens::Settled() { return move_.t >= 1 && move_.pend == none; }

}  // namespace vantrel::treemap
