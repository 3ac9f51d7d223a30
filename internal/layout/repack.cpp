// Once per cooling: measure the groups as they really are, pack them again,
// move every node by its group's shift and, with several sources, turn whole
// sources so that the nodes linking two of them face each other.
#include <algorithm>
#include <cmath>

#include "internal/layout/force.h"

namespace vantrel::layout {

// Estimates a group's radius from its nodes' distances, sorting them in place. Reading entry 9n/10
// (index 18 of 20) keeps a few far strays from inflating it. In an evenly filled disc nine tenths
// of the area lie within √0.9 of the radius, hence the division: 9.49 gives about 10. The span
// must not be empty.
double bodyRadius(std::span<double> d) {
  std::sort(d.begin(), d.end());
  return d[9 * d.size() / 10] / std::sqrt(0.9);
}

std::vector<room> Force::measure() {
  const size_t ng = counts.size();
  std::vector<Vec> c(ng);
  for (size_t i = 0; i < pos.size(); i++) {
    c[group[i]].X += pos[i].X;
    c[group[i]].Y += pos[i].Y;
  }
  for (size_t j = 0; j < ng; j++) {
    if (counts[j] > 0) c[j] = Vec{c[j].X / counts[j], c[j].Y / counts[j]};
  }
  // Distances by group, each group's run in node order.
  std::vector<size_t> start(ng + 1, 0);
  // counts must agree with group, as each distance is written into the run reserved here: counts
  // 3, 0, 2 give starts 0, 3, 3, 5.
  for (size_t j = 0; j < ng; j++) start[j + 1] = start[j] + static_cast<size_t>(counts[j]);
  std::vector<size_t> next(start.begin(), start.end() - 1);
  std::vector<double> dist(pos.size());
  for (size_t i = 0; i < pos.size(); i++) {
    const Vec m = c[group[i]];
    dist[next[group[i]]++] = std::hypot(pos[i].X - m.X, pos[i].Y - m.Y);
  }

  std::vector<room> kept(grounds.size());
  for (size_t j = 0; j < ng; j++) {
    const bool has = counts[j] > 0;
    std::span<double> d(dist.data() + start[j], dist.data() + start[j + 1]);
    if (has && !measured[j]) {
      if (!loose[j]) {
        rooms[j].r = bodyRadius(d);
      } else if (fenced) {
        rooms[j].r = *std::max_element(d.begin(), d.end());
      }
    }
    // Reads measured before it is updated below, so a group first measured in this call is not
    // kept until a later one, unless pinnedIn is set for it.
    rooms[j].kept = has && !regather && (measured[j] || pinnedIn[j]);
    rooms[j].at = wells[j];
    if (rooms[j].kept) {
      room& k = kept[source[j]];
      k.kept = true;
      k.r = 0;
      k.at = grounds[source[j]].at;
    }
    // An emptied group loses its mark and is measured afresh once it has nodes again.
    measured[j] = has && (!loose[j] || fenced);
  }
  return kept;
}

// Gives a node of a loose group the mean shift of its linked nodes in non-loose groups of the same
// source: (10, 0) and (0, 20) make (5, 10). Without such a link it keeps its own group's shift.
void Force::followLinks(std::vector<Vec>& shift) const {
  std::vector<Vec> sum(pos.size());
  std::vector<int64_t> count(pos.size(), 0);
  for (const Edge& e : edges) {
    for (int dir = 0; dir < 2; dir++) {
      uint32_t x = dir == 0 ? e.A : e.B, y = dir == 0 ? e.B : e.A;
      uint32_t gx = group[x], gy = group[y];
      if (loose[gx] && !loose[gy] && source[gx] == source[gy]) {
        sum[x].X += shift[y].X;
        sum[x].Y += shift[y].Y;
        count[x]++;
      }
    }
  }
  for (size_t i = 0; i < pos.size(); i++) {
    if (count[i] > 0) shift[i] = Vec{sum[i].X / count[i], sum[i].Y / count[i]};
  }
}

void Force::repack() {
  repacks++;
  std::vector<room> kept = measure();
  regather = false;
  packed pk = packGrounds(rooms, source, kept);
  std::vector<Vec> shift(pos.size());
  for (size_t i = 0; i < pos.size(); i++) {
    uint32_t g = group[i];
    shift[i] = Vec{pk.wells[g].X - wells[g].X, pk.wells[g].Y - wells[g].Y};
  }
  followLinks(shift);
  for (size_t i = 0; i < pos.size(); i++) pos[i] = snapped(Vec{pos[i].X + shift[i].X, pos[i].Y + shift[i].Y});
  // The old wells had to last until the shifts were taken from them; face then works on the moved
  // nodes and the new grounds.
  wells = std::move(pk.wells);
  grounds = std::move(pk.grounds);
  if (fenced) face(kept);
}

bool Force::clear(uint32_t s, Vec p) const {
  for (uint32_t k = 0; k < grounds.size(); k++) {
    if (k == s || grounds[k].r <= 0) continue;
    // The small tolerance lets grounds that sit exactly kGap apart pass despite rounding.
    if (std::hypot(p.X - grounds[k].at.X, p.Y - grounds[k].at.Y) < grounds[s].r + grounds[k].r + kGap - 1e-6)
      return false;
  }
  return true;
}

void Force::turn(uint32_t s, Vec c, double th) {
  const Vec o{};
  for (size_t i = 0; i < pos.size(); i++) {
    if (source[group[i]] != s) continue;
    pos[i] = snapped(rotate(pos[i], c, th));
    // Velocity is a direction, not a place, so it turns about the origin and keeps its length.
    vel[i] = rotate(vel[i], o, th);
  }
  for (size_t j = 0; j < wells.size(); j++) {
    if (source[j] == s) wells[j] = rotate(wells[j], c, th);
  }
  grounds[s].at = rotate(grounds[s].at, c, th);
}

void Force::orbit(std::span<const room> kept) {
  const size_t n = grounds.size();
  std::vector<int64_t> links(n * n, 0);
  std::vector<Vec> towards(n * n);  // [x·n + y]: x's ends of the links to y, from x's centre
  for (const Edge& e : edges) {
    uint32_t s = source[group[e.A]], t = source[group[e.B]];
    if (s == t) continue;
    links[s * n + t]++;
    links[t * n + s]++;
    towards[s * n + t].X += pos[e.A].X - grounds[s].at.X;
    towards[s * n + t].Y += pos[e.A].Y - grounds[s].at.Y;
    towards[t * n + s].X += pos[e.B].X - grounds[t].at.X;
    towards[t * n + s].Y += pos[e.B].Y - grounds[t].at.Y;
  }
  for (uint32_t i = 0; i < n; i++) {
    size_t best = n;
    for (size_t j = 0; j < n; j++) {
      if (j >= kept.size() || !kept[j].kept || links[i * n + j] == 0) continue;
      if (best == n || links[i * n + j] > links[i * n + best]) best = j;
    }
    if (best == n || (i < kept.size() && kept[i].kept)) continue;
    // Still valid after earlier turns: best is kept, and kept grounds are not turned here. If its
    // links point up (π/2) and ground i lies to its right (0), th is a quarter turn.
    Vec v = towards[best * n + i];
    if (v.X == 0 && v.Y == 0) continue;
    const Vec at = grounds[i].at, centre = grounds[best].at;
    double th = std::atan2(v.Y, v.X) - std::atan2(at.Y - centre.Y, at.X - centre.X);
    if (clear(i, rotate(at, centre, th))) turn(i, centre, th);
  }
}

// Orbiting comes first because it moves centres and nodes, which the sums below read. Turning a
// ground about its own centre afterwards leaves the other grounds' sums valid.
void Force::face(std::span<const room> kept) {
  orbit(kept);
  const size_t n = grounds.size();
  std::vector<Vec> out(n), want(n);
  for (const Edge& e : edges) {
    uint32_t s = source[group[e.A]], t = source[group[e.B]];
    if (s == t) continue;
    out[s].X += pos[e.A].X - grounds[s].at.X;
    out[s].Y += pos[e.A].Y - grounds[s].at.Y;
    out[t].X += pos[e.B].X - grounds[t].at.X;
    out[t].Y += pos[e.B].Y - grounds[t].at.Y;
    want[s].X += grounds[t].at.X - grounds[s].at.X;
    want[s].Y += grounds[t].at.Y - grounds[s].at.Y;
    want[t].X += grounds[s].at.X - grounds[t].at.X;
    want[t].Y += grounds[s].at.Y - grounds[t].at.Y;
  }
  for (uint32_t i = 0; i < n; i++) {
    if (i < kept.size() && kept[i].kept) continue;
    // A zero sum has no direction, and atan2 would still return an angle for it.
    if ((out[i].X == 0 && out[i].Y == 0) || (want[i].X == 0 && want[i].Y == 0)) continue;
    turn(i, grounds[i].at, std::atan2(want[i].Y, want[i].X) - std::atan2(out[i].Y, out[i].X));
  }
}

}  // namespace vantrel::layout
