// Circle packing of rooms. The placing rule is a plain search over candidate
// points per room (every placed room's outward point and the crossings of
// every pair of circles around placed rooms), each tested against every
// placed room. That is quartic in the rooms; this search gives the same
// result while looking at far fewer candidates:
// - Each placed room keeps the placed rooms near enough to matter to it; a
//   candidate on room j's circle can only be too close to those.
// - A placed room is buried at a level (a circle of radius r + level around
//   it) once that circle lies wholly, with a margin, inside the circles of the
//   same level around other placed rooms. Then for every room k with
//   r_k + 80 ≥ level every candidate on its circle is too close to some
//   room, so room k searches only the rooms not buried at the highest level
//   not above r_k + 80. Burying only grows as rooms are placed.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "internal/layout/graph.h"

namespace vantrel::layout {

namespace {

constexpr double kSlack = 1e-6;   // a fit may be this much closer
constexpr double kMargin = 1e-3;  // a burying circle must overlap this much

struct packer {
  std::span<const room> rooms;
  std::vector<Vec>& at;
  double reachR = 0;            // the largest radius still to come
  std::vector<double> levels;   // ascending
  std::vector<uint32_t> placed;                 // room indexes in placing order
  std::vector<std::vector<uint32_t>> near;      // by placing order: nearby placed rooms, ascending
  struct level {
    std::vector<std::vector<double>> arcs;  // by placing order: covered arcs (start, end)
    std::vector<uint8_t> buried;            // by placing order
    std::vector<uint32_t> frontier;         // placing orders not buried, ascending
  };
  std::vector<level> at_;
  double sx = 0, sy = 0, sw = 0;  // r²-weighted sums of the placed positions
  std::vector<std::pair<double, double>> sorted;

  double radius(uint32_t o) const { return rooms[placed[o]].r; }
  Vec pos(uint32_t o) const { return at[placed[o]]; }

  // Whether the arcs cover the whole circle, every point strictly inside one.
  bool covered(const std::vector<double>& list) {
    constexpr double tau = 2 * std::numbers::pi;
    sorted.clear();
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
      double s0 = list[i], e0 = list[i + 1];
      if (e0 - s0 >= tau) return true;
      s0 = std::fmod(s0, tau);
      if (s0 < 0) s0 += tau;
      e0 = s0 + (list[i + 1] - list[i]);
      sorted.emplace_back(s0, e0);
      if (e0 > tau) sorted.emplace_back(s0 - tau, e0 - tau);
    }
    std::sort(sorted.begin(), sorted.end());
    double cur = 0;
    for (auto [s0, e0] : sorted) {
      if (!(s0 < cur)) return false;
      cur = std::max(cur, e0);
      if (cur > tau) return true;
    }
    return false;
  }

  // Adds to j's arcs what room i covers of j's circle at level lv.
  static void cover(std::vector<double>& arcs, Vec pj, double rj, Vec pi, double ri, double lv) {
    double a = rj + lv, b = ri + lv - kMargin;
    double dx = pi.X - pj.X, dy = pi.Y - pj.Y, d = std::sqrt(dx * dx + dy * dy);
    if (b <= 0) return;
    if (d + a < b) {
      arcs.push_back(0);
      arcs.push_back(4 * std::numbers::pi);
      return;
    }
    if (d >= a + b || d <= std::abs(a - b)) return;
    double c = (a * a + d * d - b * b) / (2 * a * d);
    double w = std::acos(std::clamp(c, -1.0, 1.0)) * (1 - 1e-9);
    double phi = std::atan2(dy, dx);
    arcs.push_back(phi - w);
    arcs.push_back(phi + w);
  }

  void place(uint32_t k, Vec p) {
    at[k] = p;
    const uint32_t o = static_cast<uint32_t>(placed.size());
    placed.push_back(k);
    near.emplace_back();
    const double r = rooms[k].r;
    for (uint32_t i = 0; i < o; i++) {
      Vec q = pos(i);
      double dx = q.X - p.X, dy = q.Y - p.Y;
      double reach = r + radius(i) + 2 * reachR + 2 * kGap + 1;
      if (dx * dx + dy * dy > reach * reach) continue;
      near[i].push_back(o);
      near[o].push_back(i);
    }
    for (size_t l = 0; l < levels.size(); l++) {
      level& L = at_[l];
      L.arcs.emplace_back();
      L.buried.push_back(0);
      if (levels[l] > reachR + kGap) continue;  // no room to come uses it
      for (uint32_t i : near[o]) {
        cover(L.arcs[o], p, r, pos(i), radius(i), levels[l]);
        if (!L.buried[i]) {
          size_t before = L.arcs[i].size();
          cover(L.arcs[i], pos(i), radius(i), p, r, levels[l]);
          if (L.arcs[i].size() != before && covered(L.arcs[i])) L.buried[i] = 1;
        }
      }
      if (covered(L.arcs[o])) L.buried[o] = 1;
      L.frontier.push_back(o);
      std::erase_if(L.frontier, [&](uint32_t f) { return L.buried[f]; });
    }
    double w = r * r;
    sx += w * p.X;
    sy += w * p.Y;
    sw += w;
  }

  void prune() {
    for (uint32_t o = 0; o < placed.size(); o++) {
      const Vec q = pos(o);
      std::erase_if(near[o], [&](uint32_t i) {
        Vec p = pos(i);
        double dx = q.X - p.X, dy = q.Y - p.Y;
        double reach = radius(o) + radius(i) + 2 * reachR + 2 * kGap + 1;
        return dx * dx + dy * dy > reach * reach;
      });
    }
  }

  // Whether c, a point on the circle of the room at placing order j, keeps
  // room k's distance from every placed room.
  bool fits(uint32_t k, uint32_t j, Vec c) const {
    const double rk = rooms[k].r;
    auto clear = [&](uint32_t o) {
      Vec q = pos(o);
      double dx = c.X - q.X, dy = c.Y - q.Y;
      return std::sqrt(dx * dx + dy * dy) >= rk + radius(o) + kGap - kSlack;
    };
    if (!clear(j)) return false;
    for (uint32_t o : near[j]) {
      if (!clear(o)) return false;
    }
    return true;
  }

  Vec nearestFit(uint32_t k) {
    if (placed.empty()) return Vec{};
    const Vec target{sx / sw, sy / sw};
    const double rk = rooms[k].r;
    bool found = false;
    double best = std::numeric_limits<double>::infinity();
    Vec choice{};
    auto consider = [&](uint32_t j, Vec c) {
      double dx = c.X - target.X, dy = c.Y - target.Y;
      double d2 = dx * dx + dy * dy;
      if (d2 < best && fits(k, j, c)) {
        best = d2;
        choice = c;
        found = true;
      }
    };
    // The highest level not above r_k + 80.
    size_t l = 0;
    while (l + 1 < levels.size() && levels[l + 1] <= rk + kGap) l++;
    const level& L = at_[l];
    for (uint32_t oj : L.frontier) {
      const Vec pj = pos(oj);
      const double a = radius(oj) + rk + kGap;
      // Every candidate of j lies on its circle: none is nearer the target
      // than the circle's nearest point (a rounding's width aside).
      if (found) {
        double tx = pj.X - target.X, ty = pj.Y - target.Y, dj = std::sqrt(tx * tx + ty * ty);
        double gap = std::abs(dj - a) - 1e-9 * (dj + a + 1);
        if (gap > 0 && gap * gap > best) continue;
      }
      double len = std::sqrt(pj.X * pj.X + pj.Y * pj.Y);
      Vec dir = len == 0 ? Vec{std::cos(k * kGoldenAngle), std::sin(k * kGoldenAngle)} : Vec{pj.X / len, pj.Y / len};
      consider(oj, Vec{pj.X + dir.X * a, pj.Y + dir.Y * a});
      for (uint32_t om : near[oj]) {
        if (om <= oj || L.buried[om]) continue;
        const Vec pm = pos(om);
        const double b = rk + radius(om) + kGap;
        double ex = pm.X - pj.X, ey = pm.Y - pj.Y;
        double d = std::sqrt(ex * ex + ey * ey);
        if (d == 0 || d > a + b || d < std::abs(a - b)) continue;
        double e = (a * a - b * b + d * d) / (2 * d);
        double h = std::sqrt(std::max(a * a - e * e, 0.0));
        Vec mid{pj.X + e * ex / d, pj.Y + e * ey / d};
        Vec perp{-ey / d, ex / d};
        consider(oj, Vec{mid.X + h * perp.X, mid.Y + h * perp.Y});
        consider(oj, Vec{mid.X - h * perp.X, mid.Y - h * perp.Y});
      }
    }
    return found ? choice : Vec{};
  }
};

}  // namespace

std::vector<Vec> pack(std::span<const room> rooms) {
  std::vector<Vec> at(rooms.size());
  packer p{rooms, at};
  std::vector<uint32_t> order, keptRooms;
  for (uint32_t k = 0; k < rooms.size(); k++) {
    if (rooms[k].r <= 0) continue;
    (rooms[k].kept ? keptRooms : order).push_back(k);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (rooms[x].hub != rooms[y].hub) return rooms[x].hub;
    return rooms[x].rank > rooms[y].rank;
  });
  // The largest and smallest radius still to come, for each room in turn.
  std::vector<double> largest(order.size() + 1, 0), smallest(order.size() + 1, 0);
  for (size_t i = order.size(); i-- > 0;) {
    double r = rooms[order[i]].r;
    largest[i] = std::max(largest[i + 1], r);
    smallest[i] = i + 1 == order.size() ? r : std::min(smallest[i + 1], r);
  }
  // Levels from the smallest room's r + 80 up by a tenth each.
  if (!order.empty()) {
    for (double lv = smallest[0] + kGap; lv <= largest[0] + kGap; lv *= 1.1) p.levels.push_back(lv);
  } else {
    p.levels.push_back(0);
  }
  p.at_.resize(p.levels.size());
  double pruned = INFINITY;
  auto ahead = [&](size_t i) {
    p.reachR = largest[i];
    // Neighbours out of reach of every room still to come are dropped once
    // the reach has shrunk by a tenth.
    if (p.reachR < 0.9 * pruned) {
      pruned = p.reachR;
      p.prune();
    }
  };
  ahead(0);
  for (uint32_t k : keptRooms) p.place(k, rooms[k].at);
  for (size_t i = 0; i < order.size(); i++) {
    Vec v = p.nearestFit(order[i]);
    ahead(i + 1);
    p.place(order[i], v);
  }
  return at;
}

Vec hug(std::span<const Vec> at, std::span<const room> rooms) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool any = false;
  for (size_t i = 0; i < rooms.size(); i++) {
    double r = rooms[i].r;
    if (r <= 0) continue;
    if (!any) {
      x0 = at[i].X - r, x1 = at[i].X + r, y0 = at[i].Y - r, y1 = at[i].Y + r;
      any = true;
    }
    x0 = std::min(x0, at[i].X - r), x1 = std::max(x1, at[i].X + r);
    y0 = std::min(y0, at[i].Y - r), y1 = std::max(y1, at[i].Y + r);
  }
  if (!any) return Vec{};
  Vec c{(x0 + x1) / 2, (y0 + y1) / 2};
  for (int i = 2; i <= 65; i++) {
    size_t far = 0;
    double farthest = -1;
    for (size_t j = 0; j < rooms.size(); j++) {
      if (rooms[j].r <= 0) continue;
      double e = std::hypot(at[j].X - c.X, at[j].Y - c.Y) + rooms[j].r;
      if (e > farthest) {
        farthest = e;
        far = j;
      }
    }
    double dx = at[far].X - c.X, dy = at[far].Y - c.Y, d = std::hypot(dx, dy);
    Vec dir = d == 0 ? Vec{1, 0} : Vec{dx / d, dy / d};
    Vec rim{at[far].X + dir.X * rooms[far].r, at[far].Y + dir.Y * rooms[far].r};
    c.X += (rim.X - c.X) / i;
    c.Y += (rim.Y - c.Y) / i;
  }
  return c;
}

packed packGrounds(std::span<const room> rooms, std::span<const uint32_t> sourceOf, std::span<const room> kept) {
  auto src = [&](size_t g) -> uint32_t { return g < sourceOf.size() ? sourceOf[g] : 0; };
  size_t nsrc = kept.size();
  for (size_t g = 0; g < rooms.size(); g++) nsrc = std::max<size_t>(nsrc, src(g) + 1);
  std::vector<std::vector<uint32_t>> of(nsrc);
  for (uint32_t g = 0; g < rooms.size(); g++) of[src(g)].push_back(g);

  packed out;
  out.wells.assign(rooms.size(), Vec{});
  out.grounds.assign(nsrc, room{});
  std::vector<Vec> offset(rooms.size()), hugged(nsrc);
  bool anyKept = false;
  std::vector<room> copies;
  std::vector<Vec> at;
  for (size_t s = 0; s < nsrc; s++) {
    room& ground = out.grounds[s];
    Vec p{};
    if (s < kept.size() && kept[s].kept) {
      ground.kept = true;
      p = kept[s].at;
      anyKept = true;
    }
    copies.clear();
    for (uint32_t g : of[s]) {
      room c = rooms[g];
      if (c.kept) c.at = Vec{c.at.X - p.X, c.at.Y - p.Y};
      copies.push_back(c);
    }
    std::vector<Vec> packedAt = pack(copies);
    Vec c = nsrc > 1 ? hug(packedAt, copies) : Vec{};
    double radius = 0;
    for (size_t i = 0; i < of[s].size(); i++) {
      uint32_t g = of[s][i];
      offset[g] = Vec{packedAt[i].X - c.X, packedAt[i].Y - c.Y};
      ground.rank += copies[i].rank;
      if (copies[i].r > 0) radius = std::max(radius, std::hypot(offset[g].X, offset[g].Y) + copies[i].r + kGap / 2);
    }
    ground.r = radius;
    ground.at = Vec{p.X + c.X, p.Y + c.Y};
    hugged[s] = c;
  }

  std::vector<Vec> placed = pack(out.grounds);
  if (nsrc > 1 && !anyKept) {
    size_t largest = nsrc;
    for (size_t s = 0; s < nsrc; s++) {
      if (out.grounds[s].r > 0 && (largest == nsrc || out.grounds[s].rank > out.grounds[largest].rank)) largest = s;
    }
    if (largest < nsrc) {
      for (Vec& v : placed) v = Vec{v.X + hugged[largest].X, v.Y + hugged[largest].Y};
    }
  }
  for (size_t s = 0; s < nsrc; s++) {
    out.grounds[s].at = placed[s];
    out.grounds[s].kept = false;
  }
  for (size_t g = 0; g < rooms.size(); g++) {
    Vec at = out.grounds[src(g)].at;
    out.wells[g] = Vec{at.X + offset[g].X, at.Y + offset[g].Y};
  }
  return out;
}

}  // namespace vantrel::layout
