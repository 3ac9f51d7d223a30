// Where the camera should look and what lies under a screen point.
#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/lens/topology/topology.h"
#include "sdk/data/filter.h"

namespace vantrel::topology {

namespace {

constexpr double kMaxFitZoom = 2.5;
constexpr double kHitTolerance = 6;  // pixels

}  // namespace

// In band 0 the nodes are drawn as blobs, so there is no single node to pick.
std::pair<model::EntityRef, bool> Lens::Hit(draw::Point p) const {
  if (cam_ == nullptr || Band() == 0) return {{}, false};
  // Dividing by the zoom keeps the tolerance constant on screen: at zoom 0.5, 6 pixels are 12
  // world units.
  auto [j, ok] = nodes_.Hit(cam_->ScreenToWorld(p), kHitTolerance / cam_->Zoom());
  if (!ok) return {{}, false};
  return {nodes_.Refs[static_cast<size_t>(j)], true};
}

std::pair<draw::Point, bool> Lens::ScreenOf(const model::EntityRef& ref) const {
  auto [i, ok] = index(ref);
  if (!ok || cam_ == nullptr) return {{}, false};
  return {cam_->WorldToScreen(nodes_.Pos[i]), true};
}

std::pair<scene::Vec, bool> Lens::PosOf(const model::EntityRef& ref) const {
  auto [i, ok] = index(ref);
  if (!ok) return {{}, false};
  return {nodes_.Pos[i], true};
}

// each(add) calls add(i) for every node to frame.
template <class Each>
std::pair<scene::Place, bool> Lens::fit(Each each) const {
  if (cam_ == nullptr) return {{}, false};
  scene::Box b;
  bool any = false;
  each([&](size_t i) {
    const scene::Vec p = nodes_.Pos[i];
    const double r = nodes_.Radius[i];
    scene::Box d{p.X - r, p.Y - r, p.X + r, p.Y + r};
    // The first node replaces the default box instead of joining it, which would pull the origin
    // into the frame.
    b = any ? b.Union(d) : d;
    any = true;
  });
  auto [fw, fh] = cam_->FrameSize();
  if (!any || !(fw > 0) || !(fh > 0)) return {{}, false};
  // Leaves a margin of a fifth. A 400 × 200 box in a 1000 × 800 frame gives min(2.5, 4) × 0.8 = 2.
  // A box without extent divides to infinity and ends at kMaxFitZoom.
  const double zoom = std::min(0.8 * std::min(fw / (b.MaxX - b.MinX), fh / (b.MaxY - b.MinY)), kMaxFitZoom);
  return {cam_->FrameAt({(b.MinX + b.MaxX) / 2, (b.MinY + b.MaxY) / 2}, std::log(zoom)), true};
}

std::pair<scene::Place, bool> Lens::FitPlace(const data::Filter* filter) const {
  return fit([&](auto add) {
    for (size_t i = 0; i < nodes_.Len(); i++) {
      if (matches(filter, nodes_.Refs[i])) add(i);
    }
  });
}

// References without a node are skipped, and if none is found there is no place to return.
std::pair<scene::Place, bool> Lens::FitRefs(std::span<const model::EntityRef> refs) const {
  return fit([&](auto add) {
    for (const model::EntityRef& r : refs) {
      auto [i, ok] = index(r);
      if (ok) add(i);
    }
  });
}

std::pair<scene::Place, bool> Lens::FocusPlace(const model::EntityRef& ref) const {
  auto [i, ok] = index(ref);
  if (!ok || cam_ == nullptr) return {{}, false};
  // Takes the larger of the two log zooms, so focusing may zoom in but never out from where the
  // camera is heading.
  return {{nodes_.Pos[i], std::max(cam_->Target().LogZoom, std::log(kMaxFitZoom))}, true};
}

// Measures the farthest reach of the linked nodes on each axis and frames twice that, so the node
// itself stays in the centre.
std::pair<scene::Place, bool> Lens::NeighbourhoodPlace(const model::EntityRef& ref) const {
  auto [i, ok] = index(ref);
  if (!ok || cam_ == nullptr) return {{}, false};
  auto [fw, fh] = cam_->FrameSize();
  if (!(fw > 0) || !(fh > 0)) return {{}, false};
  const scene::Vec p = nodes_.Pos[i];
  double ex = nodes_.Radius[i], ey = ex;
  const auto n = static_cast<int32_t>(i);
  for (const scene::Link& l : nodes_.Links) {
    if (!l.Touches(n)) continue;
    const auto j = static_cast<size_t>(l.A == n ? l.B : l.A);
    ex = std::max(ex, std::abs(nodes_.Pos[j].X - p.X) + nodes_.Radius[j]);
    ey = std::max(ey, std::abs(nodes_.Pos[j].Y - p.Y) + nodes_.Radius[j]);
  }
  const double zoom = std::min(0.8 * std::min(fw / (2 * ex), fh / (2 * ey)), kMaxFitZoom);
  // The lower limit stays just above the far threshold, so nodes are shown instead of blobs even
  // if some neighbours then fall outside the frame.
  return {cam_->FrameAt(p, std::max(std::log(zoom), fade_.far() + 0.1)), true};
}

// Keeps a sorted list of the best k during one pass and appends it to out without clearing out
// first.
void Lens::Nearest(scene::Vec p, std::vector<model::EntityRef>& out, size_t k) const {
  if (k == 0) return;
  nearest_.clear();
  for (size_t i = 0; i < nodes_.Len(); i++) {
    const double d = std::hypot(nodes_.Pos[i].X - p.X, nodes_.Pos[i].Y - p.Y);
    // Equal distances are let through on purpose, so the later node wins a tie. With k = 2 and
    // distances 5, 3, 5, the result is nodes 1 and 2.
    if (nearest_.size() == k && !(d < nearest_.back().first) && d != nearest_.back().first) continue;
    // A tie goes before the kept ones.
    auto at = std::lower_bound(nearest_.begin(), nearest_.end(), d,
                               [](const std::pair<double, uint32_t>& e, double v) { return e.first < v; });
    nearest_.insert(at, {d, static_cast<uint32_t>(i)});
    if (nearest_.size() > k) nearest_.pop_back();
  }
  for (const auto& [d, i] : nearest_) out.push_back(nodes_.Refs[i]);
}

}  // namespace vantrel::topology
