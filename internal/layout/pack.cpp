// Circle packing of rooms. The placing rule is a plain quadratic search over
// candidate points per room; to keep it usable for thousands of rooms the
// search skips pairs of placed rooms whose circles cannot meet and tests fits
// against a grid of the placed rooms, which leaves every result unchanged.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "internal/layout/graph.h"

namespace vantrel::layout {

namespace {

constexpr double kSlack = 1e-6;  // a fit may be this much closer

// The placed rooms, by placing order, in a uniform grid: each room is listed
// in every cell its square of half side r + 40 touches, so a candidate of
// room k can only be too close to rooms listed in the cells its own square
// (half side r_k + 40) touches.
class placedGrid {
 public:
  explicit placedGrid(double cell) : cell_(cell) {}

  void add(uint32_t o, Vec p, double r) {
    forCells(p, r + kGap / 2, [&](std::vector<uint32_t>& list) { list.push_back(o); });
  }
  // Calls f(order) for every room listed near the square; a room may come
  // more than once.
  template <class F>
  void near(Vec p, double half, F&& f) {
    forCells(p, half, [&](std::vector<uint32_t>& list) {
      for (uint32_t o : list) f(o);
    }, false);
  }

 private:
  template <class F>
  void forCells(Vec p, double half, F&& f, bool create = true) {
    // One cell of margin keeps the floor of rounded coordinates on the safe side.
    int64_t x0 = cellOf(p.X - half) - 1, x1 = cellOf(p.X + half) + 1;
    int64_t y0 = cellOf(p.Y - half) - 1, y1 = cellOf(p.Y + half) + 1;
    for (int64_t y = y0; y <= y1; y++) {
      for (int64_t x = x0; x <= x1; x++) {
        uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y);
        if (create) {
          f(cells_[key]);
        } else if (auto it = cells_.find(key); it != cells_.end()) {
          f(it->second);
        }
      }
    }
  }
  int64_t cellOf(double v) const {
    double c = std::floor(v / cell_);
    constexpr double lim = 1e9;
    return static_cast<int64_t>(std::clamp(c, -lim, lim));
  }

  double cell_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> cells_;
};

struct packer {
  std::span<const room> rooms;
  std::vector<Vec>& at;
  std::vector<uint32_t> placed;  // room indexes in placing order
  placedGrid grid;
  double sx = 0, sy = 0, sw = 0;  // r²-weighted sums of the placed positions
  std::vector<uint32_t> seen;     // by placing order: the last room that looked at it
  std::vector<uint32_t> near;

  void place(uint32_t k, Vec p) {
    at[k] = p;
    double r = rooms[k].r;
    grid.add(static_cast<uint32_t>(placed.size()), p, r);
    placed.push_back(k);
    seen.push_back(UINT32_MAX);
    double w = r * r;
    sx += w * p.X;
    sy += w * p.Y;
    sw += w;
  }

  bool fits(uint32_t k, Vec c) {
    const double rk = rooms[k].r;
    bool ok = true;
    grid.near(c, rk + kGap / 2, [&](uint32_t o) {
      if (!ok) return;
      uint32_t i = placed[o];
      double dx = c.X - at[i].X, dy = c.Y - at[i].Y;
      if (std::sqrt(dx * dx + dy * dy) < rk + rooms[i].r + kGap - kSlack) ok = false;
    });
    return ok;
  }

  Vec nearestFit(uint32_t k) {
    if (placed.empty()) return Vec{};
    const Vec target{sx / sw, sy / sw};
    const double rk = rooms[k].r;
    bool found = false;
    double best = std::numeric_limits<double>::infinity();
    Vec choice{};
    auto consider = [&](Vec c) {
      double dx = c.X - target.X, dy = c.Y - target.Y;
      double d2 = dx * dx + dy * dy;
      if (d2 < best && fits(k, c)) {
        best = d2;
        choice = c;
        found = true;
      }
    };
    for (uint32_t oj = 0; oj < placed.size(); oj++) {
      const uint32_t j = placed[oj];
      const Vec pj = at[j];
      const double a = rooms[j].r + rk + kGap;
      double len = std::sqrt(pj.X * pj.X + pj.Y * pj.Y);
      Vec dir = len == 0 ? Vec{std::cos(k * kGoldenAngle), std::sin(k * kGoldenAngle)} : Vec{pj.X / len, pj.Y / len};
      consider(Vec{pj.X + dir.X * a, pj.Y + dir.Y * a});

      // Later placed rooms whose circle can meet j's, in placing order.
      near.clear();
      grid.near(pj, a + rk + kGap / 2, [&](uint32_t om) {
        if (om > oj && seen[om] != oj) {
          seen[om] = oj;
          near.push_back(om);
        }
      });
      std::sort(near.begin(), near.end());
      for (uint32_t om : near) {
        const uint32_t m = placed[om];
        const Vec pm = at[m];
        const double b = rk + rooms[m].r + kGap;
        double ex = pm.X - pj.X, ey = pm.Y - pj.Y;
        double d = std::sqrt(ex * ex + ey * ey);
        if (d == 0 || d > a + b || d < std::abs(a - b)) continue;
        double e = (a * a - b * b + d * d) / (2 * d);
        double h = std::sqrt(std::max(a * a - e * e, 0.0));
        Vec mid{pj.X + e * ex / d, pj.Y + e * ey / d};
        Vec perp{-ey / d, ex / d};
        consider(Vec{mid.X + h * perp.X, mid.Y + h * perp.Y});
        consider(Vec{mid.X - h * perp.X, mid.Y - h * perp.Y});
      }
    }
    return found ? choice : Vec{};
  }
};

double cellSize(std::span<const room> rooms) {
  double sum = 0;
  int64_t n = 0;
  for (const room& r : rooms) {
    if (r.r > 0) {
      sum += r.r + kGap / 2;
      n++;
    }
  }
  return n == 0 ? 1 : std::max(2 * sum / static_cast<double>(n), 1.0);
}

}  // namespace

std::vector<Vec> pack(std::span<const room> rooms) {
  std::vector<Vec> at(rooms.size());
  packer p{rooms, at, {}, placedGrid(cellSize(rooms)), 0, 0, 0, {}, {}};
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < rooms.size(); k++) {
    if (rooms[k].r <= 0) continue;
    if (rooms[k].kept) {
      p.place(k, rooms[k].at);
    } else {
      order.push_back(k);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (rooms[x].hub != rooms[y].hub) return rooms[x].hub;
    return rooms[x].rank > rooms[y].rank;
  });
  for (uint32_t k : order) p.place(k, p.nearestFit(k));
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
