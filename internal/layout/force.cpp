#include "internal/layout/force.h"

#include <algorithm>
#include <cmath>

namespace vantrel::layout {

namespace {
constexpr double kRest = 40;       // spring rest length
constexpr double kCool = 0.0228;   // alpha lost per step
constexpr double kRepackAt = 0.2;  // alpha below which groups are measured
constexpr double kCharge = 60;
constexpr double kDamping = 0.6;
}  // namespace

jittered jitter(uint64_t i) {
  double a = static_cast<double>(i) * kGoldenAngle;
  return jittered{0.001 * std::cos(a), 0.001 * std::sin(a), 0.001};
}

Vec rotate(Vec p, Vec c, double th) {
  double cs = std::cos(th), sn = std::sin(th);
  double x = p.X - c.X, y = p.Y - c.Y;
  return Vec{c.X + x * cs - y * sn, c.Y + x * sn + y * cs};
}

std::unique_ptr<Force> newAfter(const Force* prev, const Graph& g) {
  auto f = std::make_unique<Force>();
  const size_t n = g.Nodes.size();
  f->pos.assign(n, Vec{});
  f->vel.assign(n, Vec{});
  f->group.resize(n);
  f->edges = g.Edges;
  f->alpha = 1;

  size_t ngroups = 0;
  for (size_t i = 0; i < n; i++) {
    f->group[i] = g.Nodes[i].Group;
    ngroups = std::max<size_t>(ngroups, g.Nodes[i].Group + size_t{1});
  }
  f->counts.assign(ngroups, 0);
  for (uint32_t gi : f->group) f->counts[gi]++;
  f->loose.resize(ngroups);
  f->source.resize(ngroups);
  for (uint32_t j = 0; j < ngroups; j++) {
    f->loose[j] = looseOf(g, j);
    f->source[j] = sourceOf(g, j);
  }

  std::vector<bool> hub = hubs(f->counts, g);
  f->rooms.assign(ngroups, room{});
  f->measured.assign(ngroups, 0);
  for (uint32_t j = 0; j < ngroups; j++) {
    room& r = f->rooms[j];
    int64_t c = f->counts[j];
    r.r = c == 0 ? 0 : 24 * 1.1 * std::sqrt(static_cast<double>(c));
    r.rank = c;
    r.hub = hub[j];
    if (prev && j < prev->rooms.size() && prev->counts[j] > 0 && c > 0) {
      r.r = prev->rooms[j].r;
      r.kept = true;
      r.at = prev->wells[j];
      f->measured[j] = prev->measured[j];
    }
  }
  std::vector<room> kept;
  if (prev) {
    kept.resize(prev->grounds.size());
    for (size_t s = 0; s < kept.size(); s++) {
      if (prev->grounds[s].r > 0) {
        kept[s].kept = true;
        kept[s].at = prev->grounds[s].at;
      }
    }
  }
  packed pk = packGrounds(f->rooms, f->source, kept);
  f->wells = std::move(pk.wells);
  f->grounds = std::move(pk.grounds);
  f->fenced = std::count_if(f->grounds.begin(), f->grounds.end(), [](const room& r) { return r.r > 0; }) > 1;
  f->members.assign(f->grounds.size(), 0);
  for (uint32_t j = 0; j < ngroups; j++) f->members[f->source[j]] += f->counts[j];

  for (size_t i = 0; i < n; i++) {
    uint32_t gi = f->group[i];
    f->pos[i] = snapped(seed(g.Nodes[i].Key, f->counts[gi], f->wells[gi]));
  }

  // Edge weights.
  std::vector<int64_t> degree(n, 0);
  for (const Edge& e : g.Edges) degree[e.A]++, degree[e.B]++;
  f->lonely.assign(n, 0);
  std::vector<uint8_t> inner(n, 0);
  for (const Edge& e : g.Edges) {
    if (f->group[e.A] == f->group[e.B]) inner[e.A] = inner[e.B] = 1;
  }
  for (size_t i = 0; i < n; i++) f->lonely[i] = !inner[i] && namedOf(g, f->group[i]);
  f->strength.resize(g.Edges.size());
  f->bias.resize(g.Edges.size());
  for (size_t k = 0; k < g.Edges.size(); k++) {
    const Edge& e = g.Edges[k];
    double a = static_cast<double>(degree[e.A]), b = static_cast<double>(degree[e.B]);
    uint32_t ga = f->group[e.A], gb = f->group[e.B];
    double s;
    if (f->source[ga] != f->source[gb]) {
      s = 0.3 / std::max(a, b);
    } else if (e.Same) {
      s = 1;
    } else if (ga != gb && !f->loose[ga] && !f->loose[gb]) {
      s = 0.3 / std::max(a, b);
    } else if (g.Nodes[e.A].Anchor || g.Nodes[e.B].Anchor) {
      s = 0.3 / std::min(a, b);
    } else {
      s = 1 / std::min(a, b);
    }
    f->strength[k] = s;
    f->bias[k] = a / (a + b);
  }

  f->drift.assign(ngroups, Vec{});
  f->centres.assign(ngroups, Vec{});
  f->pinnedIn.assign(ngroups, 0);
  f->near_.assign(f->grounds.size(), {});
  for (uint32_t j = 0; j < ngroups; j++) {
    if (f->counts[j] > 0 && !f->loose[j]) f->near_[f->source[j]].push_back(j);
  }
  f->unpushR2_.assign(ngroups, 0);
  f->active_.reserve(n);
  f->walkers_.reserve(n);
  for (uint32_t i = 0; i < n; i++) f->active_.push_back(i);
  return f;
}

void Force::SetPosition(uint32_t node, Vec v) {
  pos[node] = snapped(v);
  vel[node] = Vec{};
}

void Force::Pin(uint32_t node) {
  if (pinned.empty()) pinned.assign(pos.size(), 0);
  if (pinned[node]) return;
  pinned[node] = 1;
  vel[node] = Vec{};
  pinnedIn[group[node]] = 1;
  activeStale_ = true;
}

double Force::Energy() const {
  double e = 0;
  for (const Vec& v : vel) e += v.X * v.X + v.Y * v.Y;
  return e;
}

void Force::Step() {
  if (Settled()) return;
  alpha -= kCool * alpha;
  if (alpha < kRepackAt) {
    for (size_t j = 0; j < counts.size(); j++) {
      if (counts[j] > 0 && !measured[j] && (!loose[j] || fenced)) {
        repack();
        break;
      }
    }
  }
  if (pos.empty()) return;
  if (activeStale_) {
    active_.clear();
    for (uint32_t i = 0; i < pos.size(); i++) {
      if (!isPinned(i)) active_.push_back(i);
    }
    activeStale_ = false;
  }

  std::fill(centres.begin(), centres.end(), Vec{});
  for (size_t i = 0; i < pos.size(); i++) {
    centres[group[i]].X += pos[i].X;
    centres[group[i]].Y += pos[i].Y;
  }
  for (size_t j = 0; j < centres.size(); j++) {
    if (counts[j] > 0) centres[j] = Vec{centres[j].X / counts[j], centres[j].Y / counts[j]};
  }

  springs();
  repulse();
  farField();
  pull();
  integrate();
}

void Force::springs() {
  for (size_t e = 0; e < edges.size(); e++) {
    const uint32_t a = edges[e].A, b = edges[e].B;
    double dx = (pos[b].X + vel[b].X) - (pos[a].X + vel[a].X);
    double dy = (pos[b].Y + vel[b].Y) - (pos[a].Y + vel[a].Y);
    double l = std::sqrt(dx * dx + dy * dy);
    if (l == 0) {
      jittered j = jitter(e);
      dx = j.dx, dy = j.dy, l = j.len;
    }
    double k = (l - kRest) / l * alpha * strength[e];
    double kb = k * bias[e], ka = k * (1 - bias[e]);
    vel[b].X -= dx * kb;
    vel[b].Y -= dy * kb;
    vel[a].X += dx * ka;
    vel[a].Y += dy * ka;
  }
}

// The walks of four nodes run interleaved and without branches on the
// opening test, which the processor cannot predict; each node still meets
// the cells in depth-first order and sums exactly what a walk of its own
// would (a skipped cell adds a zero).
void Force::repulse() {
  tree.build(pos);
  walkers_.clear();
  for (uint32_t node : tree.bodies) {
    if (!isPinned(node)) walkers_.push_back(node);
  }
  repel(tree, walkers_, pos, alpha, vel);
}

void repel(const quadtree& tree, std::span<const uint32_t> walkers, std::span<const Vec> pos, double alpha,
           std::span<Vec> vel) {
  const uint32_t cells = static_cast<uint32_t>(tree.size());
  const double* cx = tree.comX.data();
  const double* cy = tree.comY.data();
  const double* ms = tree.mass.data();
  const double* op = tree.open2.data();
  const uint32_t* sk = tree.skip.data();
  const double charge = -kCharge * alpha;

  struct lane {
    uint32_t i, own, node;
    double px, py, vx, vy;
  };
  size_t next = 0;
  int busy = 0;
  // Gives l the next node, or parks it past the last cell.
  auto start = [&](lane& l) __attribute__((always_inline)) {
    if (next == walkers.size()) {
      l.i = UINT32_MAX;
      return;
    }
    uint32_t node = walkers[next++];
    l = lane{0, tree.leafOf[node], node, pos[node].X, pos[node].Y, 0, 0};
    busy++;
  };
  auto visit = [&](lane& l) __attribute__((always_inline)) {
    if (l.i >= cells) {
      if (l.i == UINT32_MAX) return;
      vel[l.node].X += l.vx;
      vel[l.node].Y += l.vy;
      busy--;
      start(l);
      if (l.i == UINT32_MAX) return;
    }
    const uint32_t i = l.i;
    double dx = cx[i] - l.px, dy = cy[i] - l.py;
    double d2 = dx * dx + dy * dy;
    // Arithmetic rather than branches: the opening test is a coin toss.
    const uint32_t open = op[i] > d2;
    const uint32_t skip = sk[i];
    const uint32_t mask = 0u - open;
    l.i = (skip & ~mask) | ((i + 1) & mask);
    const double h = ms[i] - static_cast<double>(i == l.own);
    if (d2 < 1) [[unlikely]] {
      if (h != 0 && !open) {
        jittered j = jitter(l.node);
        dx = j.dx, dy = j.dy;
      }
      d2 = 1;
    }
    double f = charge * h / d2;
    if (d2 < 225 && !open && h != 0) [[unlikely]]
      f -= (15 / std::sqrt(d2) - 1) * h * 0.1;
    f *= static_cast<double>(1 - open);
    l.vx += dx * f;
    l.vy += dy * f;
  };
  lane a, b, c, d;
  start(a), start(b), start(c), start(d);
  while (busy > 0) visit(a), visit(b), visit(c), visit(d);
}

void Force::farField() {
  const double k = kCharge * alpha;
  auto unpush = [&](size_t i, double n, Vec c, double r, double r2) {
    double dx = pos[i].X - c.X, dy = pos[i].Y - c.Y;
    double d2 = dx * dx + dy * dy;
    if (d2 <= r2) return;
    double t = std::min((std::sqrt(d2) - (r + kGap)) / kGap, 1.0);
    double s = n * k / d2 * t;
    vel[i].X -= dx * s;
    vel[i].Y -= dy * s;
  };
  for (size_t j = 0; j < rooms.size(); j++) unpushR2_[j] = (rooms[j].r + kGap) * (rooms[j].r + kGap);
  for (uint32_t i : active_) {
    const uint32_t g = group[i], s = source[g];
    if (!loose[g]) {
      for (uint32_t j : near_[s]) {
        if (j != g) unpush(i, static_cast<double>(counts[j]), centres[j], rooms[j].r, unpushR2_[j]);
      }
    }
    if (fenced) {
      for (uint32_t t = 0; t < grounds.size(); t++) {
        if (t == s || members[t] == 0) continue;
        double r = grounds[t].r;
        unpush(i, static_cast<double>(members[t]), grounds[t].at, r, (r + kGap) * (r + kGap));
      }
    }
  }
}

void Force::pull() {
  const double k = 0.04 * alpha;
  for (uint32_t i : active_) {
    const Vec w = wells[group[i]];
    double ki = lonely[i] ? 8 * k : k;
    vel[i].X += (w.X - pos[i].X) * ki;
    vel[i].Y += (w.Y - pos[i].Y) * ki;
  }
  std::fill(drift.begin(), drift.end(), Vec{});
  for (size_t i = 0; i < vel.size(); i++) {
    drift[group[i]].X += vel[i].X;
    drift[group[i]].Y += vel[i].Y;
  }
  for (size_t j = 0; j < drift.size(); j++) {
    if (counts[j] > 0 && !loose[j] && !pinnedIn[j]) {
      double c = static_cast<double>(counts[j]);
      drift[j] = Vec{(wells[j].X - centres[j].X) * 0.3 * alpha - drift[j].X / c,
                     (wells[j].Y - centres[j].Y) * 0.3 * alpha - drift[j].Y / c};
    } else {
      drift[j] = Vec{};
    }
  }
  for (size_t i = 0; i < vel.size(); i++) {
    vel[i].X += drift[group[i]].X;
    vel[i].Y += drift[group[i]].Y;
  }
}

void Force::integrate() {
  // A pinned node keeps zero velocity, so the springs never see it move.
  if (!pinned.empty()) {
    for (size_t i = 0; i < vel.size(); i++) {
      if (pinned[i]) vel[i] = Vec{};
    }
  }
  for (uint32_t i : active_) {
    vel[i].X *= kDamping;
    vel[i].Y *= kDamping;
    Vec p{pos[i].X + vel[i].X, pos[i].Y + vel[i].Y};
    if (fenced) {
      const uint32_t own = source[group[i]];
      for (uint32_t k = 0; k < grounds.size(); k++) {
        const room& gr = grounds[k];
        if (k == own || gr.r <= 0) continue;
        double dx = p.X - gr.at.X, dy = p.Y - gr.at.Y;
        double d = std::sqrt(dx * dx + dy * dy);
        if (d >= gr.r) continue;
        vel[i] = Vec{};
        if (d == 0) {
          jittered j = jitter(i);
          dx = j.dx, dy = j.dy, d = j.len;
        }
        p = Vec{gr.at.X + dx * gr.r / d, gr.at.Y + dy * gr.r / d};
      }
    }
    pos[i] = snapped(p);
  }
}

}  // namespace vantrel::layout
