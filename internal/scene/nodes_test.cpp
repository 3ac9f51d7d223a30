#include "internal/scene/nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sdk/model/store.h"

namespace vantrel::scene {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kNodesTick = 16000000, kFade = 300000000;

model::Entity host(const std::string& id, model::StatusLevel s = model::StatusLevel::OK) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("csv", "host", id);
  e.Kind = model::Kind("host");
  e.Name = id;
  e.Source = model::ModuleID("csv");
  e.Status.Level = s;
  return e;
}

model::Edge edge(const model::Entity& a, const model::Entity& b, std::string_view rel = "depends_on") {
  model::Edge e;
  e.From = a.Ref;
  e.To = b.Ref;
  e.Rel = model::Relation(rel);
  e.Source = a.Source;
  return e;
}

// A store, and a layout service on its own thread that lays out each commit.
struct World {
  model::Store store;
  std::unique_ptr<layout::Service> svc = layout::NewService(layout::ByGroup);
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  World() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    thread = std::thread([this] { svc->Run(ctx); });
  }
  ~World() {
    cancel();
    thread.join();
  }
  std::pair<model::SnapshotPtr, layout::PlacementPtr> commit(model::ChangeSet cs) {
    auto [snap, err] = store.Apply(std::move(cs));
    EXPECT_FALSE(err) << err.Text();
    svc->Update(snap);
    // A generous deadline: a large world settles slowly under the sanitizers.
    for (int i = 0; i < 60000; i++) {
      auto p = svc->Placement();
      if (svc->Idle() && p) return {snap, p};
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "layout did not settle";
    return {snap, svc->Placement()};
  }
};

int64_t index(const Nodes& n, const model::Entity& e) {
  auto it = std::lower_bound(n.Refs.begin(), n.Refs.end(), e.Ref);
  return it != n.Refs.end() && *it == e.Ref ? it - n.Refs.begin() : -1;
}

TEST(Nodes, ArrivalsLeaversAndReturns) {
  World w;
  Nodes n;
  model::Entity a = host("a"), b = host("b"), c = host("c");
  model::ChangeSet first;
  first.Upserts = {a, b};
  auto [s1, p1] = w.commit(first);
  EXPECT_TRUE(n.Update(s1, p1, model::Groups()));
  ASSERT_EQ(n.Len(), 2u);
  EXPECT_EQ(n.Presence(0), 1);  // the first show is present at once

  model::ChangeSet add;
  add.Upserts = {c};
  auto [s2, p2] = w.commit(add);
  EXPECT_TRUE(n.Update(s2, p2, model::Groups()));
  int64_t ci = index(n, c);
  EXPECT_EQ(n.Presence(ci), 0);
  for (int i = 0; i < 19; i++) n.Step(kNodesTick, kFade, 12);
  EXPECT_EQ(n.Presence(ci), 1);

  // b leaves as a ghost that fades out in 19 steps of 16 ms.
  model::ChangeSet rm;
  rm.Removes = {b.Ref};
  auto [s3, p3] = w.commit(rm);
  n.Update(s3, p3, model::Groups());
  ASSERT_EQ(n.Ghosts.size(), 1u);
  EXPECT_EQ(n.Ghosts[0].Fade, 1);
  EXPECT_EQ(index(n, b), -1);
  int steps = 0;
  while (!n.Ghosts.empty() && steps < 100) {
    EXPECT_FALSE(n.Settled());
    n.Step(kNodesTick, kFade, 12);
    steps++;
    if (steps == 5) break;
  }
  Vec ghostAt = n.Ghosts[0].Pos;
  float left = n.Ghosts[0].Fade;

  // b returns before its ghost has faded: at the ghost's place and presence.
  model::ChangeSet back;
  back.Upserts = {b};
  auto [s4, p4] = w.commit(back);
  n.Update(s4, p4, model::Groups());
  EXPECT_TRUE(n.Ghosts.empty());
  int64_t bi = index(n, b);
  ASSERT_GE(bi, 0);
  EXPECT_EQ(n.Pos[bi], ghostAt);
  EXPECT_EQ(n.Presence(bi), left);

  model::ChangeSet gone;
  gone.Removes = {b.Ref};
  auto [s5, p5] = w.commit(gone);
  n.Update(s5, p5, model::Groups());
  n.Step(kNodesTick, kFade, 12);  // presence reaches 1 on the way out
  steps = 0;
  while (!n.Ghosts.empty() && steps < 100) n.Step(kNodesTick, kFade, 12), steps++;
  EXPECT_LE(steps, 19);
  for (int i = 0; i < 200 && !n.Settled(); i++) n.Step(kNodesTick, kFade, 12);
  EXPECT_TRUE(n.Settled());
}

TEST(Nodes, GhostOfAFullyPresentNodeLasts19Steps) {
  World w;
  Nodes n;
  model::Entity a = host("a"), b = host("b");
  model::ChangeSet first;
  first.Upserts = {a, b};
  auto [s1, p1] = w.commit(first);
  n.Update(s1, p1, model::Groups());
  model::ChangeSet rm;
  rm.Removes = {b.Ref};
  auto [s2, p2] = w.commit(rm);
  n.Update(s2, p2, model::Groups());
  ASSERT_EQ(n.Ghosts.size(), 1u);
  EXPECT_EQ(n.Ghosts[0].Fade, 1);
  int steps = 0;
  while (!n.Ghosts.empty()) {
    EXPECT_FALSE(n.Settled());
    n.Step(kNodesTick, kFade, 0);
    steps++;
  }
  EXPECT_EQ(steps, 19);
  EXPECT_TRUE(n.Settled());
}

TEST(Nodes, StatusBlendsRestartFromWhereTheyWereHeading) {
  World w;
  Nodes n;
  model::Entity a = host("a"), b = host("b");
  model::ChangeSet first;
  first.Upserts = {a, b};
  auto [s1, p1] = w.commit(first);
  n.Update(s1, p1, model::Groups());
  a.Status.Level = model::StatusLevel::Warn;
  model::ChangeSet warn;
  warn.Upserts = {a};
  auto [s2, p2] = w.commit(warn);
  EXPECT_TRUE(n.Update(s2, p2, model::Groups()));
  EXPECT_EQ(n.Status[0], model::StatusLevel::Warn);
  EXPECT_EQ(n.Mix(0), (std::pair<model::StatusLevel, float>{model::StatusLevel::OK, 0}));
  n.Step(kNodesTick * 5, kFade, 12);
  a.Status.Level = model::StatusLevel::Crit;
  model::ChangeSet crit;
  crit.Upserts = {a};
  auto [s3, p3] = w.commit(crit);
  n.Update(s3, p3, model::Groups());
  EXPECT_EQ(n.Status[0], model::StatusLevel::Crit);
  EXPECT_EQ(n.Mix(0), (std::pair<model::StatusLevel, float>{model::StatusLevel::Warn, 0}));
}

TEST(Nodes, LinksFacesAndHits) {
  World w;
  Nodes n;
  model::Entity a = host("a"), b = host("b"), m = host("m", model::StatusLevel::Down);
  model::ChangeSet cs;
  cs.Upserts = {a, b, m};
  // Two edges on one pair in both directions; a and m are one thing.
  cs.Edges = {edge(a, b), edge(b, a, "talks_to"), edge(m, a, "same_as"), edge(m, b)};
  auto [s, p] = w.commit(cs);
  model::Groups g = model::GroupsOf(s);
  n.Update(s, p, g);
  ASSERT_EQ(n.Len(), 2u);  // the member behind its face has no node
  const model::EntityRef& face = g.FaceOf(a.Ref);
  int64_t fi = std::lower_bound(n.Refs.begin(), n.Refs.end(), face) - n.Refs.begin();
  EXPECT_EQ(n.Status[fi], model::StatusLevel::Down);  // the worst member
  EXPECT_EQ(n.Sources[fi], 2);
  EXPECT_EQ(n.Links, (std::vector<Link>{{0, 1, false}}));

  for (int i = 0; i < 100 && !n.Settled(); i++) n.Step(kNodesTick, 0, 0);
  Vec at = n.Pos[1];
  EXPECT_EQ(n.Hit(at, 2), (std::pair<int32_t, bool>{1, true}));
  EXPECT_EQ(n.Hit(Vec{at.X + n.Radius[1] + 1, at.Y}, 2).first, 1);  // just outside, within tolerance
  EXPECT_FALSE(n.Hit(Vec{at.X + 1e6, at.Y}, 2).second);

  // Two nodes over each other (one eased onto the other; a new placement
  // object re-indexes them where they are): the higher index wins.
  for (size_t moved : {0u, 1u}) {
    n.Pos[moved] = n.Pos[1 - moved];
    Vec both = n.Pos[0];
    ASSERT_TRUE(n.Update(s, std::make_shared<layout::Placement>(*p), g));
    EXPECT_EQ(n.Hit(both, 2), (std::pair<int32_t, bool>{1, true})) << "moved " << moved;
    for (int i = 0; i < 100 && !n.Settled(); i++) n.Step(kNodesTick, 0, 0);
  }
}

TEST(Grid, LargeBoxesAndEmptyGrids) {
  Grid g;
  std::vector<uint32_t> out;
  g.Reset({}, 64);
  g.Query(Box{-1e9, -1e9, 1e9, 1e9}, out);
  EXPECT_TRUE(out.empty());
  std::vector<Box> boxes = {{0, 0, 10, 10}, {500, 500, 510, 510}, {100, 0, 400, 20}};
  g.Reset(boxes, 64);
  g.Query(Box{300, 5, 301, 6}, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{2}));
  out.clear();
  g.Query(Box{10, 10, 505, 505}, out);  // touching counts
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2}));
}

// Ranks follow the grid's order: through Order they name what Query names,
// in the same order, and they ascend.
TEST(Grid, RanksNameTheQueryOrder) {
  Grid g;
  std::vector<Box> boxes = {{500, 500, 510, 510}, {100, 0, 400, 20}, {0, 0, 10, 10}, {5, 5, 8, 8}, {130, 70, 140, 75}};
  g.Reset(boxes, 64);
  std::vector<uint32_t> order, ids, ranks, named;
  g.Order(order);
  ASSERT_EQ(order.size(), boxes.size());
  for (const Box& q : {Box{-1e9, -1e9, 1e9, 1e9}, Box{0, 0, 150, 80}, Box{300, 5, 301, 6}, Box{2e3, 2e3, 3e3, 3e3}}) {
    ids.clear(), ranks.clear(), named.clear();
    g.Query(q, ids);
    g.QueryRanks(q, ranks);
    for (uint32_t r : ranks) named.push_back(order[r]);
    EXPECT_EQ(named, ids);
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
  }
  EXPECT_EQ(order.back(), 1u);  // the large box comes last
}

// Cells well inside a query are taken whole: what a query finds is exactly
// the boxes that overlap it, for queries from inside one cell to past the
// grid, with boxes on cell edges and touching the query's sides.
TEST(Grid, QueriesFindExactlyTheOverlappingBoxes) {
  Grid g;
  std::vector<Box> boxes;
  for (int y = 0; y < 40; y++) {
    for (int x = 0; x < 40; x++) {
      const double px = x * 16.0 + (x % 3) * 5.5, py = y * 16.0 + (y % 5) * 3.25, r = 1 + (x + y) % 4;
      boxes.push_back({px - r, py - r, px + r, py + r});
    }
  }
  boxes.push_back({100, 100, 400, 130});  // larger than a cell
  g.Reset(boxes, 32);
  const Box queries[] = {{-1e9, -1e9, 1e9, 1e9}, {95, 95, 300, 300}, {31, 31, 33, 33}, {64, 0, 64, 640},
                         {15, 15, 401, 129}, {200, -50, 900, 700}, {0, 0, 0, 0}};
  for (const Box& q : queries) {
    std::vector<uint32_t> found, want;
    g.Query(q, found);
    std::sort(found.begin(), found.end());
    for (uint32_t i = 0; i < boxes.size(); i++) {
      if (boxes[i].Overlaps(q)) want.push_back(i);
    }
    EXPECT_EQ(found, want) << q.MinX << "," << q.MinY << " " << q.MaxX << "," << q.MaxY;
  }
}

// The copies by rank hold each node's position, radius, glyph and presence,
// through a fade in and a move to a new placement.
TEST(Nodes, RankCopiesFollowTheNodes) {
  World w;
  Nodes n;
  model::ChangeSet first;
  first.Upserts = {host("a"), host("b")};
  auto [s1, p1] = w.commit(first);
  n.Update(s1, p1, model::Groups());
  model::ChangeSet more;
  for (int i = 0; i < 20; i++) more.Upserts.push_back(host("n" + std::to_string(i)));
  auto [s2, p2] = w.commit(more);
  ASSERT_TRUE(n.Update(s2, p2, model::Groups()));
  auto same = [&](const char* when) {
    const std::vector<uint32_t>& order = n.Order();
    ASSERT_EQ(order.size(), n.Len()) << when;
    for (uint32_t r = 0; r < order.size(); r++) {
      const uint32_t i = order[r];
      EXPECT_EQ(n.RankPos(r), n.Pos[i]) << when;
      EXPECT_EQ(n.RankRadius(r), n.Radius[i]) << when;
      EXPECT_EQ(n.RankGlyph(r), n.Glyph[i]) << when;
      EXPECT_EQ(n.RankPresence(r), n.Presence(i)) << when;
    }
  };
  same("arrived");
  n.Step(kNodesTick, kFade, 0);  // positions land at once
  const uint64_t landed = n.Ordered();
  for (int i = 0; i < 5; i++) n.Step(kNodesTick, kFade, 0);
  EXPECT_EQ(n.Ordered(), landed);  // fading alone keeps the order
  EXPECT_LT(n.Presence(static_cast<size_t>(index(n, host("n7")))), 1);
  same("fading");
  for (int i = 0; i < 200 && !n.Settled(); i++) n.Step(kNodesTick, kFade, 0);
  same("settled");
}

TEST(Nodes, LargeScenesBuildAside) {
  World w;
  Nodes n;
  n.Aside = 8192;
  model::ChangeSet cs;
  for (int i = 0; i < 4100; i++) cs.Upserts.push_back(host("h" + std::to_string(i)));
  auto [s, p] = w.commit(cs);
  EXPECT_FALSE(n.Update(s, p, model::Groups()));  // 4100 entities + 4100 refs
  bool shown = false;
  for (int i = 0; i < 5000 && !shown; i++) {
    shown = n.Update(s, p, model::Groups());
    if (!shown) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(n.Len(), 4100u);
}

}  // namespace
}  // namespace vantrel::scene
