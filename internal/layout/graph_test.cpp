/*
 * Checks graph building, adoption, the hub test and the packing of rooms. The first three tests
 * put hosts and edges through a model::Store and run build on the resulting snapshot, while the
 * hub test fills a Graph by hand. The packing tests work on bare rooms, and the last of them holds
 * pack against literalPack, a slow search that spells out the placing rule.
 */
#include "internal/layout/graph.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/pcg.h"
#include "sdk/model/store.h"

namespace vantrel::layout {
namespace {

// With an empty group the attribute is left out altogether, not set to an empty string.
model::Entity host(const std::string& src, const std::string& id, const std::string& group = "") {
  model::Entity e;
  e.Ref = *model::NewEntityRef(src, "host", id);
  e.Kind = model::Kind("host");
  e.Name = id;
  e.Source = model::ModuleID(src);
  if (!group.empty()) e.Attrs["group"] = model::String(group);
  return e;
}

// The edge takes its first entity's source, also when it leads into another source.
model::Edge edge(const model::Entity& a, const model::Entity& b, std::string_view rel) {
  model::Edge e;
  e.From = a.Ref;
  e.To = b.Ref;
  e.Rel = model::Relation(rel);
  e.Source = a.Source;
  return e;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failure the
// test runs on.
model::SnapshotPtr commit(model::Store& store, model::ChangeSet cs) {
  auto [snap, err] = store.Apply(std::move(cs));
  EXPECT_FALSE(err) << err.Text();
  return snap;
}

// at throws for an entity that has no node, so a lost host fails the test and is not read as some
// group.
uint32_t groupOfRef(const built& b, const model::Entity& e) { return b.graph->Nodes[b.index->at(e.Ref)].Group; }

// Source "a" has 10 hosts of which `linked` are the same things as members
// of group "db" in source "b".
TEST(Graph, AdoptionNeedsMoreThanHalfOfASource) {
  // The two sides of the limit for 10 hosts: 10 < 2 * 6 holds, 10 < 2 * 5 does not.
  for (int linked : {6, 5}) {
    model::Store store;
    model::ChangeSet cs;
    std::vector<model::Entity> a, b;
    for (int i = 0; i < 10; i++) a.push_back(host("a", "h" + std::to_string(i)));
    for (int i = 0; i < 6; i++) b.push_back(host("b", "m" + std::to_string(i), "db"));
    // Enough other hosts that b, in turn, never adopts a's group.
    for (int i = 0; i < 7; i++) b.push_back(host("b", "other" + std::to_string(i)));
    cs.Upserts = a;
    cs.Upserts.insert(cs.Upserts.end(), b.begin(), b.end());
    // Seen from b, six links cover 6 of 13 hosts, and 13 < 12 fails, so b stays put.
    for (int i = 0; i < linked; i++) cs.Edges.push_back(edge(a[i], b[i], "same_as"));
    auto snap = commit(store, cs);
    live l(ByGroup);
    built got = build(l, *snap);
    uint32_t db = groupOfRef(got, b[0]);
    int moved = 0;
    for (const auto& e : a) moved += groupOfRef(got, e) == db;
    // With six links all 10 hosts move, including the four that have no partner.
    EXPECT_EQ(moved, linked == 6 ? 10 : 0) << linked;
    // Adoption moves nodes, not what they were before it.
    EXPECT_NE(got.own[got.index->at(a[9].Ref)], db);
    EXPECT_EQ(groupOfRef(got, b[6]), got.own[got.index->at(b[6].Ref)]);
  }
}

TEST(Graph, EdgesAreSortedAndOnePerDirectedPair) {
  model::Store store;
  model::Entity x = host("s", "x"), y = host("s", "y"), z = host("s", "z");
  model::ChangeSet cs;
  // Given in reverse, so the node order checked below has to come from the sort.
  cs.Upserts = {z, y, x};
  cs.Edges = {edge(x, y, "depends_on"), edge(x, y, "same_as"), edge(z, x, "talks_to"), edge(x, z, "talks_to")};
  auto snap = commit(store, cs);
  live l(ByGroup);
  built b = build(l, *snap);
  ASSERT_EQ(b.graph->Nodes.size(), 3u);
  EXPECT_EQ(b.graph->Nodes[0].Key, x.Ref.str());  // sorted by key
  // With x, y, z as nodes 0, 1, 2, the two edges from x to y merge into one that keeps the same_as
  // mark, though depends_on came first. x to z and z to x both stay, as direction counts.
  EXPECT_EQ(b.graph->Edges, (std::vector<Edge>{{0, 1, true}, {0, 2, false}, {2, 0, false}}));
}

TEST(Graph, GroupAndSourceIndexesOnlyGrow) {
  model::Store store;
  // Both builds share this value; a fresh one would number the groups from 0 again.
  live l(ByGroup);
  model::ChangeSet first;
  first.Upserts = {host("s", "a", "web"), host("t", "b", "db")};
  built b1 = build(l, *commit(store, first));
  uint32_t web = b1.graph->Nodes[0].Group, db = b1.graph->Nodes[1].Group;
  model::ChangeSet second;
  // The id "0" sorts before "a", so the new host becomes node 0 while its group gets the highest
  // index.
  second.Upserts = {host("s", "0", "new")};
  second.Removes = {*model::NewEntityRef("t", "host", "b")};
  built b2 = build(l, *commit(store, second));
  ASSERT_EQ(b2.graph->Nodes.size(), 2u);
  EXPECT_EQ(b2.graph->Nodes[1].Group, web);
  EXPECT_GT(b2.graph->Nodes[0].Group, db);
  // Lists cover every group ever seen; the removed source keeps its index.
  EXPECT_EQ(b2.graph->Source.size(), 3u);
  // Source s was met first and has index 0, so t has 1, even with its only host gone.
  EXPECT_EQ(b2.graph->Source[db], 1u);
  EXPECT_TRUE(b2.graph->Named[web]);
  EXPECT_EQ((*l.names)[web], "s/web");  // two sources hold "group:" keys
}

TEST(Graph, Hubs) {
  // Group 0 (1 member) links to groups 1 and 2 of its source twice: a hub.
  // Group 2 also links to group 3 of another source: crossing, never a hub.
  Graph g;
  g.Source = {0, 0, 0, 1};
  g.Loose = {false, false, false, false};
  // Node 0 is in group 0, nodes 1 and 2 in group 1, node 3 in group 2 and node 4 in group 3. The
  // edges below thus join groups 0 and 1, 0 and 2, and 2 and 3.
  for (uint32_t grp : {0u, 1u, 1u, 2u, 3u}) g.Nodes.push_back(Node{"", grp, false});
  g.Edges = {{0, 1, false}, {0, 3, false}, {3, 4, false}};
  std::vector<int64_t> counts = {1, 2, 1, 1};
  EXPECT_EQ(hubs(counts, g), (std::vector<bool>{true, false, false, false}));
}

room disc(double r, int64_t rank) { return room{r, rank, false, false, {}}; }

TEST(Pack, FirstRoomsAndEmptyOnes) {
  // Equal ranks fall back to list order, so the first disc takes the origin. The disc of radius 0
  // is not placed, for all its higher rank.
  std::vector<room> rooms = {disc(10, 3), disc(0, 9), disc(20, 3)};
  std::vector<Vec> at = pack(rooms);
  EXPECT_EQ(at[0], (Vec{0, 0}));
  EXPECT_EQ(at[1], (Vec{0, 0}));
  EXPECT_DOUBLE_EQ(std::hypot(at[2].X, at[2].Y), 10 + 20 + 80);
  EXPECT_EQ(pack(std::vector<room>{disc(5, 1)})[0], (Vec{0, 0}));

  EXPECT_EQ(hug(std::vector<Vec>{{3, 4}, {5, 6}}, std::vector<room>{disc(0, 1), disc(0, 1)}), (Vec{0, 0}));
  // hug of one room is its centre.
  Vec c = hug(std::vector<Vec>{{30, -40}}, std::vector<room>{disc(7, 1)});
  EXPECT_NEAR(c.X, 30, 1e-9);
  EXPECT_NEAR(c.Y, -40, 1e-9);
}

TEST(Pack, GroundsOfOneSourceAreNotShifted) {
  std::vector<room> rooms = {disc(30, 9), disc(20, 4), disc(10, 1)};
  std::vector<uint32_t> src = {0, 0, 0};
  packed p = packGrounds(rooms, src, {});
  std::vector<Vec> plain = pack(rooms);
  EXPECT_EQ(p.wells, plain);
  ASSERT_EQ(p.grounds.size(), 1u);
  // A ground's rank is the sum of its rooms' ranks, 9 + 4 + 1.
  EXPECT_EQ(p.grounds[0].rank, 14);

  // Two sources: the grounds do not overlap and every well lies inside its ground.
  src = {0, 1, 1};
  p = packGrounds(rooms, src, {});
  ASSERT_EQ(p.grounds.size(), 2u);
  const room &g0 = p.grounds[0], &g1 = p.grounds[1];
  // The slack of 1e-6 allows for rounding when the two grounds just touch the gap.
  EXPECT_GE(std::hypot(g0.at.X - g1.at.X, g0.at.Y - g1.at.Y), g0.r + g1.r + 80 - 1e-6);
  for (size_t j = 0; j < rooms.size(); j++) {
    const room& g = p.grounds[src[j]];
    EXPECT_LE(std::hypot(p.wells[j].X - g.at.X, p.wells[j].Y - g.at.Y) + rooms[j].r, g.r);
  }
}

// The placing rule written out as plainly as it reads: every placed room's
// outward point, every pair's circle crossings, each tested against every
// placed room.
std::vector<Vec> literalPack(const std::vector<room>& rooms) {
  std::vector<Vec> at(rooms.size());
  std::vector<uint32_t> placed, order;
  for (uint32_t k = 0; k < rooms.size(); k++) {
    if (rooms[k].r <= 0) continue;
    if (rooms[k].kept) {
      at[k] = rooms[k].at;
      placed.push_back(k);
    } else {
      order.push_back(k);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (rooms[x].hub != rooms[y].hub) return rooms[x].hub;
    return rooms[x].rank > rooms[y].rank;
  });
  for (uint32_t k : order) {
    Vec best{};
    if (!placed.empty()) {
      double sx = 0, sy = 0, sw = 0;
      for (uint32_t j : placed) {
        // Weighted by the radius squared: discs of radius 10 and 20 weigh 100 and 400, so the
        // centre lies four fifths of the way to the larger.
        double w = rooms[j].r * rooms[j].r;
        sx += w * at[j].X, sy += w * at[j].Y, sw += w;
      }
      Vec t{sx / sw, sy / sw};
      double bestD = INFINITY;
      double rk = rooms[k].r;
      auto consider = [&](Vec c) {
        double d2 = (c.X - t.X) * (c.X - t.X) + (c.Y - t.Y) * (c.Y - t.Y);
        // Strict, so of two equally near points the earlier one stays. The order in which
        // candidates are offered is therefore part of the result.
        if (!(d2 < bestD)) return;
        for (uint32_t i : placed) {
          double dx = c.X - at[i].X, dy = c.Y - at[i].Y;
          // Candidates lie at exactly the touching distance from the rooms they come from; without
          // the tolerance, rounding could reject them.
          if (std::sqrt(dx * dx + dy * dy) < rk + rooms[i].r + 80 - 1e-6) return;
        }
        bestD = d2;
        best = c;
      };
      for (size_t oj = 0; oj < placed.size(); oj++) {
        Vec p = at[placed[oj]];
        double a = rooms[placed[oj]].r + rk + 80;
        double len = std::sqrt(p.X * p.X + p.Y * p.Y);
        // A room at the origin has no outward direction, so an angle derived from the new room's
        // index stands in.
        Vec dir = len == 0 ? Vec{std::cos(k * kGoldenAngle), std::sin(k * kGoldenAngle)} : Vec{p.X / len, p.Y / len};
        consider(Vec{p.X + dir.X * a, p.Y + dir.Y * a});
        for (size_t om = oj + 1; om < placed.size(); om++) {
          Vec q = at[placed[om]];
          double b = rk + rooms[placed[om]].r + 80;
          double ex = q.X - p.X, ey = q.Y - p.Y, d = std::sqrt(ex * ex + ey * ey);
          // No crossing exists when the circles share a centre, lie too far apart, or one holds
          // the other. The first case would also divide by zero below.
          if (d == 0 || d > a + b || d < std::abs(a - b)) continue;
          // e runs from p to the chord through the crossings and h is half that chord. For a = b =
          // 5 and centres 6 apart, e = 3 and h = 4. The max guards the root when rounding turns a
          // touching pair slightly negative.
          double e = (a * a - b * b + d * d) / (2 * d);
          double h = std::sqrt(std::max(a * a - e * e, 0.0));
          Vec m{p.X + e * ex / d, p.Y + e * ey / d};
          consider(Vec{m.X + h * (-ey / d), m.Y + h * (ex / d)});
          consider(Vec{m.X - h * (-ey / d), m.Y - h * (ex / d)});
        }
      }
    }
    // The first room placed has no candidates and keeps the zero vector.
    at[k] = best;
    placed.push_back(k);
  }
  return at;
}

TEST(Pack, EqualsThePlainSearch) {
  base::PCG rng(7, 11);
  std::vector<room> rooms;
  for (int i = 0; i < 300; i++) {
    int64_t rank = 1 + static_cast<int64_t>(rng.Uint64N(200));
    room r = disc(i % 17 == 0 ? 0 : 24 * 1.1 * std::sqrt(static_cast<double>(rank)), rank);
    r.hub = i % 23 == 0;
    // Room 51 is also a multiple of 17, so the mix includes one that is both kept and empty.
    if (i % 50 == 1) {
      r.kept = true;
      r.at = Vec{rng.Float64() * 2000 - 1000, rng.Float64() * 2000 - 1000};
    }
    rooms.push_back(r);
  }
  std::vector<Vec> fast = pack(rooms), plain = literalPack(rooms);
  ASSERT_EQ(fast.size(), plain.size());
  // Compares exactly, without a tolerance, so pack must agree in its rounding and tie-breaking
  // too.
  for (size_t i = 0; i < fast.size(); i++) EXPECT_EQ(fast[i], plain[i]) << i;
}

}  // namespace
}  // namespace vantrel::layout
