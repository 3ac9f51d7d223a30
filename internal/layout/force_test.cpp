#include "internal/layout/force.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/pcg.h"
#include "base/testing/alloc_counter.h"

namespace vantrel::layout {
namespace {

double dist(Vec a, Vec b) { return std::hypot(a.X - b.X, a.Y - b.Y); }

// groups[j] members in group j; source[j] its source; every member of a
// named group linked to the next one of its group; optional extra edges.
Graph world(const std::vector<int>& groups, const std::vector<uint32_t>& source, std::vector<bool> loose = {}) {
  Graph g;
  loose.resize(groups.size(), false);
  for (size_t j = 0; j < groups.size(); j++) {
    g.Loose.push_back(loose[j]);
    g.Named.push_back(!loose[j]);
    g.Source.push_back(source[j]);
  }
  char key[48];
  for (size_t j = 0; j < groups.size(); j++) {
    for (int i = 0; i < groups[j]; i++) {
      std::snprintf(key, sizeof key, "s/host/%03zu-%04d", j, i);
      g.Nodes.push_back(Node{key, static_cast<uint32_t>(j), false});
    }
  }
  for (uint32_t i = 0; i + 1 < g.Nodes.size(); i++) {
    if (g.Nodes[i].Group == g.Nodes[i + 1].Group) g.Edges.push_back(Edge{i, i + 1, false});
  }
  return g;
}

int settle(Force& f) {
  int steps = 0;
  while (!f.Settled() && steps < 10000) f.Step(), steps++;
  return steps;
}

TEST(Force, EmptyGraphOnlyCools) {
  auto f = newAfter(nullptr, Graph{});
  f->Step();
  EXPECT_DOUBLE_EQ(f->alpha, 1 - 0.0228);
  EXPECT_EQ(f->tree.size(), 0u);
  EXPECT_EQ(settle(*f), 299);
  EXPECT_EQ(f->repacks, 0);
}

TEST(Force, RepacksOnceAtStep70AndSettlesAfter300) {
  auto f = newAfter(nullptr, world({30, 20, 10}, {0, 0, 0}));
  int repackedAt = 0;
  for (int step = 1; !f->Settled(); step++) {
    f->Step();
    if (f->repacks == 1 && repackedAt == 0) repackedAt = step;
    ASSERT_LE(step, 300);
  }
  EXPECT_EQ(repackedAt, 70);
  EXPECT_EQ(f->repacks, 1);
  EXPECT_TRUE(std::all_of(f->measured.begin(), f->measured.end(), [](uint8_t m) { return m; }));
}

TEST(Force, OneSourceHasNoWallsAndLooseGroupsNeverRepack) {
  auto f = newAfter(nullptr, world({12, 8}, {0, 0}, {true, true}));
  EXPECT_FALSE(f->fenced);
  double guessed = f->rooms[0].r;
  EXPECT_EQ(settle(*f), 300);
  EXPECT_EQ(f->repacks, 0);
  EXPECT_EQ(f->rooms[0].r, guessed);
}

TEST(Force, CoincidingNodesSeparateAndShareADeepLeaf) {
  Graph g = world({2}, {0});
  g.Edges.push_back(Edge{0, 0, false});  // an edge with coinciding ends
  auto f = newAfter(nullptr, g);
  f->SetPosition(0, Vec{5, 5});
  f->SetPosition(1, Vec{5, 5});
  f->Step();
  EXPECT_GT(dist(f->pos[0], f->pos[1]), 0);
  auto again = newAfter(nullptr, g);
  again->SetPosition(0, Vec{5, 5});
  again->SetPosition(1, Vec{5, 5});
  again->Step();
  EXPECT_EQ(again->pos, f->pos);

  std::vector<Vec> pts(40, Vec{1, 2});
  pts.push_back(Vec{100, 100});
  quadtree t;
  t.build(pts);
  uint32_t leaf = t.leafOf[0];
  EXPECT_EQ(t.depth[leaf], 32);
  EXPECT_EQ(t.flat[leaf].mass, 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(t.leafOf[i], leaf);
  EXPECT_NE(t.leafOf[40], leaf);
}

// Built in shares, the tree is the one a single task builds, cell for cell,
// over clustered points with coinciding ones and a lone far one.
TEST(Quadtree, SharesBuildTheSameTree) {
  base::PCG rng(3, 4);
  std::vector<Vec> pts;
  for (int i = 0; i < 20000; i++) {
    const double cx = (i % 7) * 300.0, cy = (i % 5) * 200.0;
    pts.push_back(Vec{cx + rng.Float64() * 50, cy + rng.Float64() * 50});
  }
  for (int i = 0; i < 50; i++) pts.push_back(Vec{7, 7});
  pts.push_back(Vec{1e6, -1e6});
  quadtree one, shared;
  ASSERT_TRUE(one.build(pts));
  base::Pool pool;
  for (int tasks : {2, 8}) {
    ASSERT_TRUE(shared.build(pts, {}, pool, tasks));
    ASSERT_EQ(shared.size(), one.size());
    for (size_t c = 0; c < one.size(); c++) {
      const auto &a = one.flat[c], &b = shared.flat[c];
      ASSERT_TRUE(a.x == b.x && a.y == b.y && a.open2 == b.open2 && a.mass == b.mass && a.skip == b.skip) << c;
      ASSERT_EQ(one.depth[c], shared.depth[c]) << c;
      ASSERT_EQ(one.first[c], shared.first[c]) << c;
    }
    EXPECT_EQ(one.leafOf, shared.leafOf);
    EXPECT_EQ(one.bodies, shared.bodies);
    EXPECT_EQ(one.bx, shared.bx);
    EXPECT_EQ(one.by, shared.by);
  }
}

// Large enough for eight shares of the repulsion and the far field, over
// four fenced sources with a few pinned nodes: the same positions and
// velocities bit for bit whatever the number of tasks.
TEST(Force, StepsAreTheSameForAnyNumberOfTasks) {
  const Graph g = world({30000, 20000, 12000, 8000}, {0, 1, 2, 3});
  std::vector<std::vector<Vec>> pos, vel;
  for (int tasks : {1, 2, 8}) {
    auto f = newAfter(nullptr, g);
    f->SetTasks(tasks);
    for (uint32_t i = 0; i < g.Nodes.size(); i += 997) f->Pin(i);
    for (int step = 0; step < 3; step++) f->Step();
    pos.push_back(f->pos);
    vel.push_back(f->vel);
  }
  for (size_t k = 1; k < pos.size(); k++) {
    EXPECT_TRUE(pos[k] == pos[0]) << "share count " << k;
    EXPECT_TRUE(vel[k] == vel[0]) << "share count " << k;
  }
}

TEST(Force, PinnedNodesNeverMove) {
  auto f = newAfter(nullptr, world({10, 10}, {0, 0}));
  f->Pin(3);
  Vec at = f->pos[3];
  settle(*f);
  EXPECT_EQ(f->pos[3], at);
  EXPECT_EQ(f->vel[3], (Vec{}));
}

TEST(Force, WallsKeepNodesOutOfOtherGrounds) {
  auto f = newAfter(nullptr, world({10, 10}, {0, 1}));
  ASSERT_TRUE(f->fenced);
  const room other = f->grounds[1];
  f->SetPosition(0, Vec{other.at.X + 1, other.at.Y});  // node 0 is of source 0
  f->alpha = 0.01;  // forces too weak to carry it out in one step
  std::fill(f->measured.begin(), f->measured.end(), 1);  // and no re-pack
  f->Step();
  EXPECT_NEAR(dist(f->pos[0], other.at), other.r, 1e-3);
  EXPECT_EQ(f->vel[0], (Vec{}));
  // Inside its own ground a node moves freely.
  EXPECT_LT(dist(f->pos[15], f->grounds[1].at), f->grounds[1].r);
  EXPECT_NE(f->vel[15], (Vec{}));
}

// The same walk written recursively over the subtrees the skips describe:
// for each bunch, the cells it leaves closed, far ones first, then each
// body's sum over them in float, one cell at a time.
struct bunchRef {
  const quadtree& t;
  double x0, x1, y0, y1;
  std::vector<uint32_t> far, near;

  void collect(uint32_t i) {
    const quadtree::flatCell& c = t.flat[i];
    double ex = std::max({x0 - c.x, 0.0, c.x - x1});
    double ey = std::max({y0 - c.y, 0.0, c.y - y1});
    double d2 = ex * ex + ey * ey;
    if (c.open2 > d2) {
      for (uint32_t k = i + 1; k < c.skip; k = t.flat[k].skip) collect(k);
      return;
    }
    (d2 >= 225 ? far : near).push_back(i);
  }
};

void reference(const quadtree& t, uint32_t g, double alpha, std::vector<Vec>& vel) {
  if (t.flat[g].open2 > 0 && t.flat[g].mass > kBunch) {
    for (uint32_t c = g + 1; c < t.flat[g].skip; c = t.flat[c].skip) reference(t, c, alpha, vel);
    return;
  }
  const uint32_t lo = t.first[g], n = t.flat[g].mass;
  bunchRef b{t, t.bx[lo], t.bx[lo], t.by[lo], t.by[lo], {}, {}};
  for (uint32_t k = lo; k < lo + n; k++) {
    b.x0 = std::min(b.x0, t.bx[k]), b.x1 = std::max(b.x1, t.bx[k]);
    b.y0 = std::min(b.y0, t.by[k]), b.y1 = std::max(b.y1, t.by[k]);
  }
  b.collect(0);
  const float charge = static_cast<float>(-60 * alpha);
  for (uint32_t k = lo; k < lo + n; k++) {
    const uint32_t node = t.bodies[k];
    const float px = static_cast<float>(t.bx[k] - t.bx[lo]), py = static_cast<float>(t.by[k] - t.by[lo]);
    float vx = 0, vy = 0;
    auto cell = [&](uint32_t i, float& dx, float& dy, float& m) {
      dx = static_cast<float>(t.flat[i].x - t.bx[lo]) - px;
      dy = static_cast<float>(t.flat[i].y - t.by[lo]) - py;
      m = static_cast<float>(t.flat[i].mass);
    };
    for (uint32_t i : b.far) {
      float dx, dy, m;
      cell(i, dx, dy, m);
      float f = charge * m / (dx * dx + dy * dy);
      vx += dx * f, vy += dy * f;
    }
    for (uint32_t i : b.near) {
      float dx, dy, h;
      cell(i, dx, dy, h);
      if (i == t.leafOf[node]) h -= 1;
      if (h == 0) continue;
      float d2 = dx * dx + dy * dy;
      if (d2 < 1) {
        jittered j = jitter(node);
        dx = static_cast<float>(j.dx), dy = static_cast<float>(j.dy), d2 = 1;
      }
      float f = charge * h / d2;
      if (d2 < 225) f -= (15 / std::sqrt(d2) - 1) * h * 0.1f;
      vx += dx * f, vy += dy * f;
    }
    vel[node].X += vx, vel[node].Y += vy;
  }
}

TEST(Force, FlatWalkMatchesRecursiveWalkAndPairwiseSum) {
  base::PCG rng(3, 5);
  std::vector<Vec> pts(2000);
  for (Vec& p : pts) p = snapped(Vec{rng.Float64() * 3000, rng.Float64() * 2000});
  pts[7] = pts[8];  // one coinciding pair
  for (int k = 101; k < 120; k++) pts[k] = pts[100];  // and a deep leaf above a bunch
  quadtree t;
  t.build(pts);
  std::vector<Vec> flat(pts.size()), rec(pts.size());
  walk w;
  repel(t, {}, 0.5, flat, w);
  reference(t, 0, 0.5, rec);
  double err = 0, norm = 0;
  for (uint32_t i = 0; i < pts.size(); i++) {
    ASSERT_EQ(flat[i], rec[i]) << i;
    Vec exact{};
    for (uint32_t j = 0; j < pts.size(); j++) {
      if (j == i) continue;
      double dx = pts[j].X - pts[i].X, dy = pts[j].Y - pts[i].Y, d2 = dx * dx + dy * dy;
      if (d2 < 1) {
        jittered jt = jitter(i);
        dx = jt.dx, dy = jt.dy, d2 = 1;
      }
      double f = -60 * 0.5 / d2;
      if (d2 < 225) f -= (15 / std::sqrt(d2) - 1) * 0.1;
      exact.X += dx * f, exact.Y += dy * f;
    }
    err += (flat[i].X - exact.X) * (flat[i].X - exact.X) + (flat[i].Y - exact.Y) * (flat[i].Y - exact.Y);
    norm += exact.X * exact.X + exact.Y * exact.Y;
  }
  EXPECT_LT(std::sqrt(err / norm), 0.02);
}

TEST(Force, WarmStepAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP();
  Graph g = world({40, 30, 20}, {0, 0, 1});
  g.Edges.push_back(Edge{0, 80, false});
  auto f = newAfter(nullptr, g);
  f->Pin(5);
  for (int i = 0; i < 3; i++) f->Step();
  base::AllocCounter allocs;
  for (int i = 0; i < 20; i++) f->Step();  // alpha stays above the re-pack
  EXPECT_EQ(allocs.Count(), 0u);
}

TEST(Repack, BodyRadius) {
  std::vector<double> one = {0};
  EXPECT_EQ(bodyRadius(one), 0);
  std::vector<double> ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_DOUBLE_EQ(bodyRadius(ten), 10 / std::sqrt(0.9));
}

TEST(Repack, LooseNodesFollowTheMeanOfTheirLinks) {
  // Node 0 of loose group 0 links to members 1 and 2 of group 1.
  Graph g;
  g.Loose = {true, false};
  g.Source = {0, 0};
  g.Nodes = {{"a", 0, false}, {"b", 1, false}, {"c", 1, false}};
  g.Edges = {{0, 1, false}, {2, 0, false}};
  auto f = newAfter(nullptr, g);
  std::vector<Vec> shift = {{1, 1}, {10, 0}, {0, 10}};
  f->followLinks(shift);
  EXPECT_EQ(shift[0], (Vec{5, 5}));
  EXPECT_EQ(shift[1], (Vec{10, 0}));
}

// Three sources, one node each; source 0's ground is kept and linked to 1.
struct orbitFixture {
  std::unique_ptr<Force> f;
  std::vector<room> kept;
  orbitFixture(Vec blocker) {
    Graph g;
    g.Loose = {false, false, false};
    g.Source = {0, 1, 2};
    g.Nodes = {{"a", 0, false}, {"b", 1, false}, {"c", 2, false}};
    g.Edges = {{0, 1, false}};
    f = newAfter(nullptr, g);
    f->grounds[0] = room{50, 1, false, false, {0, 0}};
    f->grounds[1] = room{50, 1, false, false, {300, 0}};
    f->grounds[2] = room{50, 1, false, false, blocker};
    f->pos[0] = Vec{0, 40};  // source 0's end of the link lies above its centre
    f->pos[1] = Vec{300, 30};
    f->pos[2] = blocker;
    kept.resize(3);
    kept[0].kept = true;
  }
};

TEST(Repack, OrbitTurnsTowardsLinkedNodesUnlessItWouldOverlap) {
  orbitFixture free(Vec{-1000, -1000});
  free.f->face(free.kept);
  // Source 1 went round source 0 to the side of its linked node (above).
  EXPECT_NEAR(free.f->grounds[1].at.X, 0, 1e-9);
  EXPECT_NEAR(free.f->grounds[1].at.Y, 300, 1e-9);
  EXPECT_EQ(free.f->grounds[0].at, (Vec{0, 0}));

  orbitFixture blocked(Vec{0, 300});
  blocked.f->face(blocked.kept);
  EXPECT_EQ(blocked.f->grounds[1].at, (Vec{300, 0}));  // not orbited
  // Facing still turned source 1 about its centre: its linked node now
  // points at source 0 (to the left).
  Vec p = blocked.f->pos[1];
  EXPECT_NEAR(p.X, 270, 1e-2);
  EXPECT_NEAR(p.Y, 0, 1e-2);
}

// Carries a settled layout into a new graph as the service does: nodes with
// the same key and group keep their place and are pinned.
std::unique_ptr<Force> carry(const Force& old, const Graph& before, const Graph& after) {
  auto f = newAfter(&old, after);
  size_t j = 0;
  for (uint32_t i = 0; i < after.Nodes.size(); i++) {
    while (j < before.Nodes.size() && before.Nodes[j].Key < after.Nodes[i].Key) j++;
    if (j < before.Nodes.size() && before.Nodes[j].Key == after.Nodes[i].Key &&
        before.Nodes[j].Group == after.Nodes[i].Group) {
      f->SetPosition(i, old.pos[j]);
      f->Pin(i);
    }
  }
  return f;
}

TEST(Repack, OnlyTheChangedGroupIsPacked) {
  Graph before = world({30, 20, 25, 15}, {0, 0, 1, 1});
  before.Edges.push_back(Edge{0, 60, false});  // the sources are linked
  auto old = newAfter(nullptr, before);
  settle(*old);

  // A new group of 12 in source 1.
  Graph after = world({30, 20, 25, 15, 12}, {0, 0, 1, 1, 1});
  after.Edges.push_back(Edge{0, 60, false});
  auto f = carry(*old, before, after);
  settle(*f);
  EXPECT_EQ(f->repacks, 1);
  for (uint32_t i = 0; i < before.Nodes.size(); i++) EXPECT_EQ(f->pos[i], old->pos[i]) << i;
  for (size_t j = 0; j < old->wells.size(); j++) {
    EXPECT_NEAR(f->wells[j].X, old->wells[j].X, 1e-9);
    EXPECT_NEAR(f->wells[j].Y, old->wells[j].Y, 1e-9);
  }

  // A member added to an existing group re-packs nothing.
  Graph grown = world({31, 20, 25, 15}, {0, 0, 1, 1});
  grown.Edges.push_back(Edge{0, 61, false});
  auto g = carry(*old, before, grown);
  settle(*g);
  EXPECT_EQ(g->repacks, 0);
}

}  // namespace
}  // namespace vantrel::layout

namespace vantrel::layout {
namespace {

base::Context ended() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  return ctx;
}

// Over 20,000 nodes every long part of a step looks at its context: a step
// under an ended one changes no position and keeps alpha, and one under a
// live context is the plain step bit for bit.
TEST(Force, AStepStopsWithItsContextAndMovesNothing) {
  Graph chained = world({12000, 8000}, {0, 1});
  Graph loose = chained;
  loose.Edges.clear();  // nothing for the springs: the tree build sees the stop
  for (const Graph* g : {&chained, &loose}) {
    auto f = newAfter(nullptr, *g);
    for (int i = 0; i < 3; i++) f->Step();
    const std::vector<Vec> pos = f->pos;
    const double alpha = f->alpha;
    EXPECT_FALSE(f->Step(ended()));
    EXPECT_EQ(f->pos, pos);
    EXPECT_EQ(f->alpha, alpha);
    EXPECT_EQ(f->Energy(), 0);

    auto plain = newAfter(nullptr, *g), live = newAfter(nullptr, *g);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    for (int i = 0; i < 3; i++) {
      plain->Step();
      EXPECT_TRUE(live->Step(ctx));
    }
    EXPECT_EQ(live->pos, plain->pos);
    cancel();
  }
}

TEST(Force, TreeBuildAndWalkStopWithTheirContext) {
  base::PCG rng(7, 1);
  std::vector<Vec> pts(20000);
  for (Vec& p : pts) p = snapped(Vec{rng.Float64() * 3000, rng.Float64() * 2000});
  quadtree t;
  EXPECT_FALSE(t.build(pts, ended()));
  ASSERT_TRUE(t.build(pts));
  std::vector<Vec> vel(pts.size()), whole(pts.size());
  walk w;
  EXPECT_FALSE(repel(t, {}, 0.5, vel, w, ended()));
  EXPECT_TRUE(repel(t, {}, 0.5, whole, w));
  // The lanes finish the bunches they hold and start no more.
  size_t untouched = 0;
  for (const Vec& v : vel) untouched += v == Vec{};
  EXPECT_GT(untouched, pts.size() / 2);
}

}  // namespace
}  // namespace vantrel::layout
