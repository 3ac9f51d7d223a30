// Picking: the mark under a point (topmost first, ghosts skipped), its
// entity or group, where an entity's mark is, and opening a group by flying
// into it.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/lens/geo/geo.h"

namespace vantrel::geolens {

// Gives an index into marks_.items, or -1 for a point on no live mark. The area is half open: a
// point exactly on its right or bottom edge is outside, so two areas side by side never both claim
// it.
int32_t Lens::markAt(draw::Point p) const {
  const draw::Rect& a = geom_.area;
  if (!geom_.valid || p.X < a.X || p.Y < a.Y || p.X >= a.X + a.W || p.Y >= a.Y + a.H) return -1;
  const std::vector<int32_t>& order = marks_.order;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    size_t i = size_t(*it);
    if (marks_.items[i].ghost) continue;
    draw::Point c = Centre(i);
    // A small mark can be hit from up to 6 away: radius 3 reaches 6, radius 20 stays 20.
    float reach = std::max(Radius(i), 6.0f);
    if (std::hypot(c.X - p.X, c.Y - p.Y) <= reach) return *it;
  }
  return -1;
}

std::optional<model::EntityRef> Lens::Hit(draw::Point p) {
  int32_t i = markAt(p);
  if (i < 0) return std::nullopt;
  const Item& it = marks_.items[size_t(i)];
  if (it.size() != 1) return std::nullopt;
  // With one member, lo is its place in members, which in turn holds an index into ents_.
  return ents_[size_t(marks_.members[size_t(it.lo)])].ref;
}

std::optional<lens::Group> Lens::GroupAt(draw::Point p) {
  int32_t i = markAt(p);
  if (i < 0) return std::nullopt;
  const Item& it = marks_.items[size_t(i)];
  if (it.size() < 2) return std::nullopt;
  return lens::Group{Members(it)};
}

std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) {
  if (!geom_.valid) return std::nullopt;
  auto e = index_.find(face(ref));
  if (e == index_.end() || size_t(e->second) >= marks_.itemOf.size()) return std::nullopt;
  int32_t i = marks_.itemOf[size_t(e->second)];
  if (i < 0) return std::nullopt;
  draw::Point c = Centre(size_t(i));
  const draw::Rect& a = geom_.area;
  if (c.X < a.X || c.Y < a.Y || c.X >= a.X + a.W || c.Y >= a.Y + a.H) return std::nullopt;
  return c;
}

void Lens::Expand(const lens::Group& g) {
  if (g.Refs.empty() || !geom_.valid) return;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool first = true;
  for (const model::EntityRef& r : g.Refs) {
    auto e = index_.find(r);
    // One reference without an entry gives up the whole move, and the camera stays as it was.
    if (e == index_.end()) return;
    const geo::XY& at = ents_[size_t(e->second)].at;
    if (first) {
      minX = maxX = at.X, minY = maxY = at.Y;
      first = false;
      continue;
    }
    minX = std::min(minX, at.X), maxX = std::max(maxX, at.X);
    minY = std::min(minY, at.Y), maxY = std::max(maxY, at.Y);
  }
  double t = cam_.Target().LogZoom;
  double bw = maxX - minX, bh = maxY - minY, lz;
  if (bw > 0 || bh > 0) {
    // The box must fit in a third of the area each way: 600 by 300 around a box of 2 by 0.5 gives
    // min(100, 200) = 100. The floor of 1e-9 avoids dividing by zero when the members lie on a
    // straight line along one axis. The max below makes the flight at least double the target
    // zoom.
    double z = std::min((geom_.area.W / 3.0) / std::max(bw, 1e-9), (geom_.area.H / 3.0) / std::max(bh, 1e-9));
    lz = std::max(t + std::numbers::ln2, std::log(z));
  } else {
    // Members on one spot have no box to fit, so the zoom goes past kSpread by a factor of
    // 2^(1/4), about 1.19, or doubles if that is more.
    lz = std::max(t + std::numbers::ln2, std::log(kSpread) + std::numbers::ln2 / 4);
  }
  cam_.FlyTo({{(minX + maxX) / 2, (minY + maxY) / 2}, lz}, 0);
}

}  // namespace vantrel::geolens
