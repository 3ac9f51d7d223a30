/*
 * Lays out a graph by simulated forces that fade as alpha cools. newAfter groups the nodes, packs
 * the groups into wells and grounds, seeds the positions and weighs the edges, carrying over what
 * it can from an earlier layout. Each Step cools alpha, takes the group centres and then sums
 * springs, repulsion, the far-field correction and the pull into vel, in that order, before
 * integrate moves the nodes. Positions hold still while the forces are summed, so a step that is
 * cancelled can be dropped. Repulsion and far field may be split over a pool, where each share
 * writes only the velocities of its own nodes.
 */
#include "internal/layout/force.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace vantrel::layout {

namespace {
constexpr double kRest = 40;       // spring rest length
constexpr double kCool = 0.0228;   // alpha lost per step
constexpr double kRepackAt = 0.2;  // alpha below which groups are measured
// Strength of the push between two nodes at alpha 1; farField uses the same value to take the push
// back exactly.
constexpr double kCharge = 60;
constexpr double kDamping = 0.6;
}  // namespace

// A tiny offset for points that lie on each other and so have no direction to be parted in. It
// depends only on i, so the same graph parts the same way each time, and the golden angle spreads
// neighbouring indices around the circle.
jittered jitter(uint64_t i) {
  double a = static_cast<double>(i) * kGoldenAngle;
  return jittered{0.001 * std::cos(a), 0.001 * std::sin(a), 0.001};
}

// Turns p about c by th radians: (1, 0) about the origin by a quarter turn gives (0, 1).
Vec rotate(Vec p, Vec c, double th) {
  double cs = std::cos(th), sn = std::sin(th);
  double x = p.X - c.X, y = p.Y - c.Y;
  return Vec{c.X + x * cs - y * sn, c.Y + x * sn + y * cs};
}

// Builds a fresh simulation; prev may be null. Groups and grounds are matched to those of prev by
// index, so the ids must keep their meaning between two graphs for the places carried over to make
// sense.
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
    // One more than the highest id in use. Ids without nodes get a count of 0, which the code
    // below has to allow for.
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
    // The first guess at a radius grows with the root of the count, so the area is in proportion
    // to it: 4 nodes give 24 * 1.1 * 2 = 52.8.
    r.r = c == 0 ? 0 : 24 * 1.1 * std::sqrt(static_cast<double>(c));
    r.rank = c;
    r.hub = hub[j];
    // A group that has nodes in both layouts keeps its radius, its place and whether it was
    // measured, so that a small change to the graph does not move everything.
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
  // With a single occupied ground there is nothing to keep apart, and the ground checks in
  // farField and integrate are skipped.
  f->fenced = std::count_if(f->grounds.begin(), f->grounds.end(), [](const room& r) { return r.r > 0; }) > 1;
  f->members.assign(f->grounds.size(), 0);
  for (uint32_t j = 0; j < ngroups; j++) f->members[f->source[j]] += f->counts[j];

  for (size_t i = 0; i < n; i++) {
    uint32_t gi = f->group[i];
    f->pos[i] = snapped(seed(g.Nodes[i].Key, f->counts[gi], f->wells[gi]));
  }

  // Edge weights.
  std::vector<int64_t> degree(n, 0);
  // Both ends count the edge, so the degrees divided by below are at least 1.
  for (const Edge& e : g.Edges) degree[e.A]++, degree[e.B]++;
  f->lonely.assign(n, 0);
  std::vector<uint8_t> inner(n, 0);
  for (const Edge& e : g.Edges) {
    if (f->group[e.A] == f->group[e.B]) inner[e.A] = inner[e.B] = 1;
  }
  // A node of a named group with no edge inside that group has no spring to hold it there, so pull
  // draws it in harder.
  for (size_t i = 0; i < n; i++) f->lonely[i] = !inner[i] && namedOf(g, f->group[i]);
  f->strength.resize(g.Edges.size());
  f->bias.resize(g.Edges.size());
  for (size_t k = 0; k < g.Edges.size(); k++) {
    const Edge& e = g.Edges[k];
    double a = static_cast<double>(degree[e.A]), b = static_cast<double>(degree[e.B]);
    uint32_t ga = f->group[e.A], gb = f->group[e.B];
    double s;
    // The order of the cases matters, as the first match wins. For degrees 2 and 6, an edge
    // between sources gets 0.3 / 6 = 0.05, one marked Same gets 1, one with an anchor 0.3 / 2 =
    // 0.15 and a plain one 1 / 2 = 0.5.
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
    // The share of the correction that falls on B. With degrees 2 and 6 it is 0.25, so the better
    // connected end moves less.
    f->bias[k] = a / (a + b);
  }

  f->drift.assign(ngroups, Vec{});
  f->centres.assign(ngroups, Vec{});
  f->pinnedIn.assign(ngroups, 0);
  f->near_.assign(f->grounds.size(), {});
  for (uint32_t j = 0; j < ngroups; j++) {
    if (f->counts[j] > 0 && !f->loose[j]) f->near_[f->source[j]].push_back(j);
  }
  f->farFrom_.assign(f->grounds.size(), 0);
  size_t far = 0;
  // Offsets of each ground's groups in the flat farGroups_: lists of 2, 0 and 3 groups start at 0,
  // 2 and 2.
  for (size_t s = 0; s < f->near_.size(); s++) f->farFrom_[s] = far, far += f->near_[s].size();
  f->farGroups_.resize(far);
  f->farGrounds_.resize(f->grounds.size());
  f->active_.reserve(n);
  for (uint32_t i = 0; i < n; i++) f->active_.push_back(i);
  return f;
}

void Force::SetPosition(uint32_t node, Vec v) {
  pos[node] = snapped(v);
  // Motion gathered at the old place must not carry the node away from the new one.
  vel[node] = Vec{};
}

void Force::Pin(uint32_t node) {
  // The flags are allocated at the first pin; an empty vector means that nothing is pinned, and
  // other methods test for that.
  if (pinned.empty()) pinned.assign(pos.size(), 0);
  if (pinned[node]) return;
  pinned[node] = 1;
  vel[node] = Vec{};
  pinnedIn[group[node]] = 1;
  // active_ still lists the node until the next Step rebuilds it.
  activeStale_ = true;
}

// The sum of squared speeds; it is 0 when no node has any velocity.
double Force::Energy() const {
  double e = 0;
  for (const Vec& v : vel) e += v.X * v.X + v.Y * v.Y;
  return e;
}

// True means the step was made or there was nothing to do. False means that ctx ended; alpha is
// then back at its earlier value, so the step can be tried again.
bool Force::Step(const base::Context& ctx) {
  if (Settled()) return true;
  const double before = alpha;
  // Alpha keeps 0.9772 of itself each step. From 1, undisturbed, it first falls below kRepackAt on
  // the 70th step.
  alpha -= kCool * alpha;
  if (alpha < kRepackAt) {
    for (size_t j = 0; j < counts.size(); j++) {
      // Loose groups matter here only when there are grounds to keep apart. One group still to be
      // measured is enough to call repack, hence the break.
      if (counts[j] > 0 && !measured[j] && (!loose[j] || fenced)) {
        repack();
        break;
      }
    }
  }
  // Placed after the cooling, so that the alpha of an empty graph falls too.
  if (pos.empty()) return true;
  if (activeStale_) {
    active_.clear();
    for (uint32_t i = 0; i < pos.size(); i++) {
      if (!isPinned(i)) active_.push_back(i);
    }
    activeStale_ = false;
  }

  // Taken once, before the forces: farField and pull must both see the centres that belong to the
  // positions at the start of the step. Empty groups stay at the origin and are not divided.
  std::fill(centres.begin(), centres.end(), Vec{});
  for (size_t i = 0; i < pos.size(); i++) {
    centres[group[i]].X += pos[i].X;
    centres[group[i]].Y += pos[i].Y;
  }
  for (size_t j = 0; j < centres.size(); j++) {
    if (counts[j] > 0) centres[j] = Vec{centres[j].X / counts[j], centres[j].Y / counts[j]};
  }

  // Nothing has moved before integrate, so a stop up to there only has to
  // drop the velocities summed so far.
  if (!springs(ctx) || !repulse(ctx) || !farField(ctx)) {
    alpha = before;
    std::fill(vel.begin(), vel.end(), Vec{});
    return false;
  }
  pull();
  integrate();
  return true;
}

bool Force::springs(const base::Context& ctx) {
  for (size_t e = 0; e < edges.size(); e++) {
    if (e % kPoll == kPoll - 1 && ctx.Done()) return false;
    const uint32_t a = edges[e].A, b = edges[e].B;
    // Measured where the ends would be after their present velocities, so each edge sees what
    // earlier edges did. The result therefore depends on edge order, and this loop cannot simply
    // be split into shares.
    double dx = (pos[b].X + vel[b].X) - (pos[a].X + vel[a].X);
    double dy = (pos[b].Y + vel[b].Y) - (pos[a].Y + vel[a].Y);
    double l = std::sqrt(dx * dx + dy * dy);
    if (l == 0) {
      jittered j = jitter(e);
      dx = j.dx, dy = j.dy, l = j.len;
    }
    // Positive when the edge is too long, negative when too short. At length 80, alpha 1, strength
    // 0.5 and bias 0.25, k is 40 / 80 * 0.5 = 0.25; B gets 80 * 0.0625 = 5 towards A, and A gets
    // 15 towards B.
    double k = (l - kRest) / l * alpha * strength[e];
    double kb = k * bias[e], ka = k * (1 - bias[e]);
    vel[b].X -= dx * kb;
    vel[b].Y -= dy * kb;
    vel[a].X += dx * ka;
    vel[a].Y += dy * ka;
  }
  return true;
}

void Force::SetTasks(int n) { tasks_ = std::max(1, n); }

// How many shares the work is worth: at most tasks_, each with at least kUnitsPerShare units. The
// pool and a scratch walk for each share are made only for 2 or more, so callers must not touch
// pool_ when this returns 1.
int Force::shares(size_t units) {
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(tasks_), units / kUnitsPerShare));
  if (n < 2) return 1;
  if (!pool_) pool_ = std::make_unique<base::Pool>();
  if (walks_.size() < static_cast<size_t>(n)) walks_.resize(static_cast<size_t>(n));
  return n;
}

// The bunches are cut into fixed ranges of bodies, one to a share; a body's
// sum does not depend on the other bunches, so the velocities come out the
// same for any number of shares.
bool Force::repulse(const base::Context& ctx) {
  const int n = shares(pos.size());
  if (!(n == 1 ? tree.build(pos, ctx) : tree.build(pos, ctx, *pool_, n))) return false;
  bunches(tree, roots_);
  if (n == 1) return repel(tree, roots_, pinned, alpha, vel, walk_, ctx);
  std::atomic<bool> whole{true};
  auto share = [&](int t) {
    auto from = [&](int k) {
      // A bunch belongs to the share in whose range its first body falls. With 1000 bodies and 4
      // shares the cuts are at 250, 500 and 750, and a bunch starting at 240 goes whole to the
      // first. Neighbouring shares compute the same cut, so no bunch is missed or done twice. The
      // search needs the bunches in rising body order, as bunches lists them.
      const size_t body = pos.size() * static_cast<size_t>(k) / static_cast<size_t>(n);
      return static_cast<size_t>(std::partition_point(roots_.begin(), roots_.end(),
                                                      [&](uint32_t g) { return tree.first[g] < body; }) -
                                 roots_.begin());
    };
    const size_t lo = from(t), hi = from(t + 1);
    if (!repel(tree, std::span(roots_).subspan(lo, hi - lo), pinned, alpha, vel, walks_[static_cast<size_t>(t)], ctx))
      whole = false;
  };
  // Held by reference, so that handing it to the pool allocates nothing.
  pool_->run(n, [&share](int t) { share(t); });
  return whole;
}

namespace {
using f4 = float __attribute__((vector_size(16)));
using i4 = int32_t __attribute__((vector_size(16)));
using d2v = double __attribute__((vector_size(16)));

f4 sqrt4(f4 v) {
  for (int l = 0; l < 4; l++) v[l] = std::sqrt(v[l]);
  return v;
}

template <class T>
void growTo(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// A bunch being walked: its bodies, box and the cells it has kept.
struct bunch {
  uint32_t i;  // next cell; UINT32_MAX when the lane is idle
  uint32_t lo, n;
  // The first body's place. Coordinates are taken relative to it before they become floats, which
  // keeps their precision far from the origin.
  double ox, oy;
  d2v lo2, hi2;  // the box's corners
  uint32_t *far, *near;
  size_t nf, nn;
};

// Sums the kept cells for every body of b, four at a time.
void apply(const quadtree& tree, const bunch& b, float charge, std::span<const uint8_t> pinned,
           std::span<Vec> vel, walk& w) {
  const double* bx = tree.bx.data();
  const double* by = tree.by.data();
  walk::farCell* far = w.far.data();
  walk::nearCell* near = w.near.data();
  for (size_t k = 0; k < b.nf; k++) {
    const quadtree::flatCell& c = tree.flat[b.far[k]];
    far[k] = walk::farCell{static_cast<float>(c.x - b.ox), static_cast<float>(c.y - b.oy),
                           charge * static_cast<float>(c.mass)};
  }
  for (size_t k = 0; k < b.nn; k++) {
    const quadtree::flatCell& c = tree.flat[b.near[k]];
    near[k] = walk::nearCell{static_cast<float>(c.x - b.ox), static_cast<float>(c.y - b.oy),
                             static_cast<float>(c.mass), b.near[k]};
  }
  for (uint32_t c = 0; c < b.n; c += 4) {
    f4 px, py;
    i4 own;
    uint32_t node[4];
    for (uint32_t l = 0; l < 4; l++) {
      // A last group of fewer than four fills its spare lanes with its first body, to have
      // something valid to compute on. With 6 bodies the second round takes 4, 5, 4, 4, and the
      // writing loop below drops the last two.
      const uint32_t k = b.lo + c + (c + l < b.n ? l : 0);
      node[l] = tree.bodies[k];
      px[l] = static_cast<float>(bx[k] - b.ox);
      py[l] = static_cast<float>(by[k] - b.oy);
      own[l] = static_cast<int32_t>(tree.leafOf[node[l]]);
    }
    f4 vx = {}, vy = {};
    for (size_t k = 0; k < b.nf; k++) {
      const walk::farCell e = far[k];
      const f4 dx = e.x - px, dy = e.y - py;
      const f4 d2 = dx * dx + dy * dy;
      // No guard against a zero distance is needed: visit lists a cell as far only when it is at
      // least 15 from the box around the bodies.
      const f4 f = e.m / d2;
      vx += dx * f;
      vy += dy * f;
    }
    for (size_t k = 0; k < b.nn; k++) {
      const walk::nearCell e = near[k];
      f4 dx = e.x - px, dy = e.y - py;
      f4 d2 = dx * dx + dy * dy;
      // A vector comparison gives -1 where it holds, so this takes the body itself out of its own
      // leaf. A leaf of 3 counts as 2, and a body alone in its leaf feels nothing from it.
      const f4 h = e.m + __builtin_convertvector(static_cast<int32_t>(e.cell) == own, f4);
      const i4 close = d2 < 1.0f;
      const i4 coincide = close & (h != 0.0f);
      // Closer than 1 to something else, the true direction is replaced by a jitter chosen by the
      // node's index, so that bodies on one spot part.
      if (coincide[0] | coincide[1] | coincide[2] | coincide[3]) [[unlikely]] {
        for (int l = 0; l < 4; l++) {
          if (!coincide[l]) continue;
          jittered j = jitter(node[l]);
          dx[l] = static_cast<float>(j.dx), dy[l] = static_cast<float>(j.dy);
        }
      }
      // The distance is taken as at least 1, which bounds the force and keeps the division away
      // from zero.
      d2 = close ? f4{1, 1, 1, 1} : d2;
      f4 f = charge * h / d2;
      // An extra push within 15, not scaled by alpha. At distance 10 with h 1 it is (1.5 - 1) *
      // 0.1 = 0.05, and it falls to 0 at 15, so there is no jump at the edge. It is subtracted
      // because charge is negative for a push.
      const f4 t = (15.0f / sqrt4(d2) - 1.0f) * h * 0.1f;
      f -= d2 < 225.0f ? t : f4{};
      vx += dx * f;
      vy += dy * f;
    }
    for (uint32_t l = 0; l < 4 && c + l < b.n; l++) {
      // A pinned body gains no velocity here, but as part of the cells it still pushes the others.
      if (!pinned.empty() && pinned[node[l]]) continue;
      vel[node[l]].X += static_cast<double>(vx[l]);
      vel[node[l]].Y += static_cast<double>(vy[l]);
    }
  }
}
}  // namespace

void bunches(const quadtree& tree, std::vector<uint32_t>& out) {
  out.clear();
  const uint32_t cells = static_cast<uint32_t>(tree.size());
  out.reserve(tree.flat.size());  // grows with the tree's lists, not step by step
  const quadtree::flatCell* fl = tree.flat.data();
  for (uint32_t g = 0; g < cells;) {
    // Goes down while a cell can be opened and holds more than kBunch bodies. Otherwise the cell
    // is taken whole and skip jumps past everything below it, so no body lands in two bunches.
    if (fl[g].open2 > 0 && fl[g].mass > kBunch) {
      g++;
      continue;
    }
    out.push_back(g);
    g = fl[g].skip;
  }
}

bool repel(const quadtree& tree, std::span<const uint8_t> pinned, double alpha, std::span<Vec> vel, walk& w,
           const base::Context& ctx) {
  bunches(tree, w.roots);
  return repel(tree, w.roots, pinned, alpha, vel, w, ctx);
}

// Four bunches are walked interleaved, so that one walk's loads overlap
// another's arithmetic; each still meets the cells in depth-first order.
bool repel(const quadtree& tree, std::span<const uint32_t> roots, std::span<const uint8_t> pinned, double alpha,
           std::span<Vec> vel, walk& w, const base::Context& ctx) {
  const uint32_t cells = static_cast<uint32_t>(tree.size());
  if (cells == 0 || roots.empty()) return true;
  const quadtree::flatCell* fl = tree.flat.data();
  const double* bx = tree.bx.data();
  const double* by = tree.by.data();
  const float charge = static_cast<float>(-kCharge * alpha);

  // One slot more than the cells for each lane, as every visit writes both
  // lists' next slot; the odd stride keeps the lanes off each other's cache
  // sets.
  const size_t stride = tree.flat.size() + 21;
  // Grown before the lanes take pointers into kept; growing it later would leave those pointers
  // dangling.
  growTo(w.kept, 8 * stride);
  growTo(w.far, stride);
  growTo(w.near, stride);

  size_t next = 0;
  int busy = 0;
  // Once ctx has ended no bunch starts; the lanes finish the ones they hold.
  uint32_t started = 0;
  bool stopped = false;
  auto start = [&](bunch& b) __attribute__((always_inline)) {
    // Looks at ctx about once in kPoll bodies. Moving next to the end makes each lane go idle when
    // it asks for more work.
    if (++started % (kPoll / kBunch) == 0 && ctx.Done()) stopped = true, next = roots.size();
    if (next >= roots.size()) {
      b.i = UINT32_MAX;
      return;
    }
    const uint32_t g = roots[next++];
    b.i = 0;
    b.lo = tree.first[g], b.n = fl[g].mass;
    b.ox = bx[b.lo], b.oy = by[b.lo];
    double x0 = b.ox, x1 = b.ox, y0 = b.oy, y1 = b.oy;
    // The box is drawn tightly round the bodies. The opening test measures from it, so one list of
    // cells serves the whole bunch.
    for (uint32_t k = b.lo + 1; k < b.lo + b.n; k++) {
      x0 = std::min(x0, bx[k]), x1 = std::max(x1, bx[k]);
      y0 = std::min(y0, by[k]), y1 = std::max(y1, by[k]);
    }
    b.lo2 = d2v{x0, y0}, b.hi2 = d2v{x1, y1};
    b.nf = b.nn = 0;
    busy++;
  };
  // One cell of b's walk, without branches on the opening test, which the
  // processor cannot predict.
  auto visit = [&](bunch& b) __attribute__((always_inline)) {
    // Past the last cell the lists are complete: their forces are applied and the lane takes its
    // next bunch, or goes idle if none is left.
    if (b.i >= cells) {
      if (b.i == UINT32_MAX) return;
      apply(tree, b, charge, pinned, vel, w);
      busy--;
      start(b);
      if (b.i == UINT32_MAX) return;
    }
    const quadtree::flatCell& c = fl[b.i];
    const d2v at = {c.x, c.y};
    // On each axis one of these is positive when the cell's point lies outside the box, and both
    // are at most 0 inside. For a box from 0 to 10 a point at 14 gives -14 and 4, so the distance
    // is 4; a point at 5 gives 0.
    const d2v below = b.lo2 - at, above = at - b.hi2;
    d2v e = below > above ? below : above;
    e = e > 0 ? e : d2v{};
    const double d2 = e[0] * e[0] + e[1] * e[1];
    const uint32_t open = c.open2 > d2;
    const uint32_t far = d2 >= 225;
    const uint32_t skip = c.skip;
    // The cell is written to both lists, but at most one count moves on, so an unwanted entry is
    // overwritten by the next visit. An opened cell moves neither.
    b.far[b.nf] = b.i;
    b.near[b.nn] = b.i;
    b.nf += ~open & far;
    b.nn += ~open & ~far & 1;
    // All ones when the cell is opened, which selects the next cell in depth-first order, its
    // first child; zero selects skip, which passes over the subtree.
    const uint32_t mask = 0u - open;
    b.i = (skip & ~mask) | ((b.i + 1) & mask);
  };
  bunch lanes[4];
  for (size_t l = 0; l < 4; l++) {
    bunch& b = lanes[l];
    b.far = w.kept.data() + 2 * l * stride;
    b.near = b.far + stride;
    start(b);
  }
  while (busy > 0) visit(lanes[0]), visit(lanes[1]), visit(lanes[2]), visit(lanes[3]);
  return !stopped;
}

// Takes back the push that whole groups and grounds exert at a distance, treating each as one mass
// at its centre. Up close the push stays, so neighbours still make room, but distant groups no
// longer drive each other apart.
bool Force::farField(const base::Context& ctx) {
  const double k = kCharge * alpha;
  // Beyond full2 the fade-in t is exactly 1, so its square root is skipped.
  auto body = [&](double n, Vec c, double r) {
    return farBody{c.X, c.Y, r, (r + kGap) * (r + kGap), (r + 2 * kGap + 1) * (r + 2 * kGap + 1), n * k};
  };
  auto unpush = [](const farBody& b, double px, double py, double& vx, double& vy) __attribute__((always_inline)) {
    double dx = px - b.x, dy = py - b.y;
    double d2 = dx * dx + dy * dy;
    if (d2 <= b.r2) return;
    double s = b.nk / d2;
    // Between r + kGap and r + 2 * kGap the correction fades in from 0 to 1, so a node crossing
    // the border feels no jolt; halfway, half the push is taken back.
    if (d2 < b.full2) s *= std::min((std::sqrt(d2) - (b.r + kGap)) / kGap, 1.0);
    vx -= dx * s;
    vy -= dy * s;
  };
  for (size_t s = 0, at = 0; s < near_.size(); s++) {
    // Must follow the order of near_, as farFrom_ holds offsets into exactly this sequence.
    for (uint32_t j : near_[s]) farGroups_[at++] = body(static_cast<double>(counts[j]), centres[j], rooms[j].r);
  }
  for (size_t t = 0; t < grounds.size(); t++) {
    farGrounds_[t] = body(static_cast<double>(members[t]), grounds[t].at, grounds[t].r);
  }
  auto range = [&](size_t lo, size_t hi) {
    for (size_t a = lo; a < hi; a++) {
      if (a % kPoll == kPoll - 1 && ctx.Done()) return false;
      const uint32_t i = active_[a];
      const uint32_t g = group[i], s = source[g];
      const double px = pos[i].X, py = pos[i].Y;
      double vx = vel[i].X, vy = vel[i].Y;
      if (!loose[g]) {
        const farBody* b = farGroups_.data() + farFrom_[s];
        for (uint32_t j : near_[s]) {
          if (j != g) unpush(*b, px, py, vx, vy);
          // Advanced for the node's own group as well, to keep b in step with j.
          b++;
        }
      }
      // Groups in the node's own ground were handled one by one above; each other ground counts as
      // a single mass, so no push is taken back twice.
      if (fenced) {
        for (uint32_t t = 0; t < grounds.size(); t++) {
          if (t == s || members[t] == 0) continue;
          unpush(farGrounds_[t], px, py, vx, vy);
        }
      }
      vel[i] = Vec{vx, vy};
    }
    return true;
  };
  const int n = shares(active_.size());
  if (n == 1) return range(0, active_.size());
  std::atomic<bool> whole{true};
  auto share = [&](int t) {
    const size_t m = active_.size(), k = static_cast<size_t>(n);
    // Multiplying before dividing makes neighbouring ranges meet: 10 nodes in 4 shares are cut at
    // 0, 2, 5, 7 and 10.
    if (!range(m * static_cast<size_t>(t) / k, m * static_cast<size_t>(t + 1) / k)) whole = false;
  };
  pool_->run(n, [&share](int t) { share(t); });
  return whole;
}

void Force::pull() {
  const double k = 0.04 * alpha;
  for (uint32_t i : active_) {
    const Vec w = wells[group[i]];
    // Lonely nodes have no spring inside their group, so their well draws them eight times as
    // hard.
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
      // Replaces the mean velocity of the group by a steady move of its centre towards the well.
      // With the well 100 away, alpha 0.5 and a mean of 5, the wanted speed is 15, so each node
      // gets 10 more; the shape of the group is unaffected.
      drift[j] = Vec{(wells[j].X - centres[j].X) * 0.3 * alpha - drift[j].X / c,
                     (wells[j].Y - centres[j].Y) * 0.3 * alpha - drift[j].Y / c};
    } else {
      // Loose groups are not moved as one body, and a group with a pinned node must not be dragged
      // past it.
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
        // A node may not enter another source's ground; its own and the empty ones do not hold it
        // back.
        if (k == own || gr.r <= 0) continue;
        double dx = p.X - gr.at.X, dy = p.Y - gr.at.Y;
        double d = std::sqrt(dx * dx + dy * dy);
        if (d >= gr.r) continue;
        // Cleared so that the node does not run at the same edge again in the next step.
        vel[i] = Vec{};
        if (d == 0) {
          jittered j = jitter(i);
          dx = j.dx, dy = j.dy, d = j.len;
        }
        // Moves the point straight out to the edge: in a ground of radius 100 about the origin,
        // (30, 40) is at distance 50 and lands on (60, 80).
        p = Vec{gr.at.X + dx * gr.r / d, gr.at.Y + dy * gr.r / d};
      }
    }
    // Stored through snapped, as in newAfter and SetPosition, so that positions keep one form
    // however they were set.
    pos[i] = snapped(p);
  }
}

}  // namespace vantrel::layout
