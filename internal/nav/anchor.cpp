/*
 * Fills a place's anchor slots without duplicates and later tries them in slot order, so the
 * focus, stored first when laid out, decides the camera ahead of its neighbours.
 */
#include "internal/nav/anchor.h"

#include <algorithm>

namespace vantrel::nav {

Place anchored(Place p, const Layout& l) {
  std::array<model::EntityRef, kAnchors> picked;
  size_t n = 0;
  if (!p.Focus.empty() && l.PosOf(p.Focus).second) picked[n++] = p.Focus;
  std::vector<model::EntityRef> near;
  // Asking for kAnchors is enough: with three, a focus among them still leaves two others to fill
  // the slots.
  l.Nearest(p.Camera.Center, near, kAnchors);
  for (const auto& r : near) {
    if (n == kAnchors) break;
    if (r.empty() || std::find(picked.begin(), picked.begin() + n, r) != picked.begin() + n) continue;
    picked[n++] = r;
  }
  p.Anchors = {};
  for (size_t i = 0; i < n; i++) {
    auto [pos, ok] = l.PosOf(picked[i]);
    if (!ok) pos = scene::Vec{};
    p.Anchors[i] = Anchor{picked[i], p.Camera.Center.Sub(pos)};
  }
  return p;
}

std::pair<scene::Place, bool> aimed(const Place& p, const Layout& l) {
  for (const Anchor& a : p.Anchors) {
    if (a.Ref.empty()) continue;
    auto [pos, ok] = l.PosOf(a.Ref);
    if (ok) return {scene::Place{pos.Add(a.Offset), p.Camera.LogZoom}, true};
  }
  return {p.Camera, false};
}

}  // namespace vantrel::nav
