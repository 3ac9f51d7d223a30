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

void Force::repulse() {
  tree.build(pos);
  repel(tree, pinned, alpha, vel, walk_);
}

namespace {
using f4 = float __attribute__((vector_size(16)));
using i4 = int32_t __attribute__((vector_size(16)));

f4 sqrt4(f4 v) {
  for (int l = 0; l < 4; l++) v[l] = std::sqrt(v[l]);
  return v;
}

template <class T>
void growTo(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}
}  // namespace

void repel(const quadtree& tree, std::span<const uint8_t> pinned, double alpha, std::span<Vec> vel, walk& w) {
  const uint32_t cells = static_cast<uint32_t>(tree.size());
  if (cells == 0) return;
  const double* cx = tree.comX.data();
  const double* cy = tree.comY.data();
  const double* ms = tree.mass.data();
  const double* op = tree.open2.data();
  const uint32_t* sk = tree.skip.data();
  const double* bx = tree.bx.data();
  const double* by = tree.by.data();
  const float charge = static_cast<float>(-kCharge * alpha);

  // One slot more than the cells: every visit writes both lists' next slot.
  const size_t cap = tree.comX.size() + 1;
  for (auto* v : {&w.fx, &w.fy, &w.fm, &w.nx, &w.ny, &w.nm}) growTo(*v, cap);
  growTo(w.ncell, cap);
  float* fx = w.fx.data();
  float* fy = w.fy.data();
  float* fm = w.fm.data();
  float* nx = w.nx.data();
  float* ny = w.ny.data();
  float* nm = w.nm.data();
  uint32_t* nc = w.ncell.data();

  for (uint32_t g = 0; g < cells;) {
    if (op[g] > 0 && ms[g] > kBunch) {
      g++;
      continue;
    }
    const uint32_t lo = tree.first[g], n = static_cast<uint32_t>(ms[g]);
    const double ox = bx[lo], oy = by[lo];
    double x0 = ox, x1 = ox, y0 = oy, y1 = oy;
    for (uint32_t k = lo + 1; k < lo + n; k++) {
      x0 = std::min(x0, bx[k]), x1 = std::max(x1, bx[k]);
      y0 = std::min(y0, by[k]), y1 = std::max(y1, by[k]);
    }
    // The walk, without branches on the opening test, which the processor
    // cannot predict.
    size_t nf = 0, nn = 0;
    for (uint32_t i = 0; i < cells;) {
      const double ex = cx[i] < x0 ? x0 - cx[i] : (cx[i] > x1 ? cx[i] - x1 : 0);
      const double ey = cy[i] < y0 ? y0 - cy[i] : (cy[i] > y1 ? cy[i] - y1 : 0);
      const double d2 = ex * ex + ey * ey;
      const bool open = op[i] > d2;
      const bool far = d2 >= 225;
      const float lx = static_cast<float>(cx[i] - ox), ly = static_cast<float>(cy[i] - oy);
      const float m = static_cast<float>(ms[i]);
      fx[nf] = lx, fy[nf] = ly, fm[nf] = charge * m;
      nx[nn] = lx, ny[nn] = ly, nm[nn] = m, nc[nn] = i;
      nf += !open & far;
      nn += !open & !far;
      i = open ? i + 1 : sk[i];
    }

    for (uint32_t c = 0; c < n; c += 4) {
      f4 px, py;
      i4 own;
      uint32_t node[4];
      for (uint32_t l = 0; l < 4; l++) {
        const uint32_t k = lo + c + (c + l < n ? l : 0);
        node[l] = tree.bodies[k];
        px[l] = static_cast<float>(bx[k] - ox);
        py[l] = static_cast<float>(by[k] - oy);
        own[l] = static_cast<int32_t>(tree.leafOf[node[l]]);
      }
      f4 vx = {}, vy = {};
      for (size_t k = 0; k < nf; k++) {
        const f4 dx = fx[k] - px, dy = fy[k] - py;
        const f4 d2 = dx * dx + dy * dy;
        const f4 f = fm[k] / d2;
        vx += dx * f;
        vy += dy * f;
      }
      for (size_t k = 0; k < nn; k++) {
        f4 dx = nx[k] - px, dy = ny[k] - py;
        f4 d2 = dx * dx + dy * dy;
        const f4 h = nm[k] + __builtin_convertvector(static_cast<int32_t>(nc[k]) == own, f4);
        const i4 close = d2 < 1.0f;
        const i4 jolt = close & (h != 0.0f);
        if (jolt[0] | jolt[1] | jolt[2] | jolt[3]) [[unlikely]] {
          for (int l = 0; l < 4; l++) {
            if (!jolt[l]) continue;
            jittered j = jitter(node[l]);
            dx[l] = static_cast<float>(j.dx), dy[l] = static_cast<float>(j.dy);
          }
        }
        d2 = close ? f4{1, 1, 1, 1} : d2;
        f4 f = charge * h / d2;
        const f4 t = (15.0f / sqrt4(d2) - 1.0f) * h * 0.1f;
        f -= d2 < 225.0f ? t : f4{};
        vx += dx * f;
        vy += dy * f;
      }
      for (uint32_t l = 0; l < 4 && c + l < n; l++) {
        if (!pinned.empty() && pinned[node[l]]) continue;
        vel[node[l]].X += static_cast<double>(vx[l]);
        vel[node[l]].Y += static_cast<double>(vy[l]);
      }
    }
    g = sk[g];
  }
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
