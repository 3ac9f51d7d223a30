/*
 * Checks grouping keys, display names and seed points directly, and the layout service by running
 * it on a real thread. Live owns a store, a service and its thread: a test sets ctx and cancel,
 * starts the thread, commits change sets, passes the snapshots to Update and reads the placement
 * once idle returns. Settled starts from two chained groups already at rest, and its next counts
 * the steps that one more update costs. Those counts, with exact comparisons of positions, tell a
 * gentle rebuild from a full one.
 */
#include "internal/layout/layout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "internal/layout/graph.h"
#include "sdk/model/store.h"

namespace vantrel::layout {
namespace {

using namespace std::chrono_literals;

// The id doubles as the name, which ByGroup uses for a namespace's key. The reference is
// dereferenced unchecked, so the three parts must form a valid one.
model::Entity entity(const std::string& src, const std::string& kind, const std::string& id,
                     model::AttrMap attrs = {}) {
  model::Entity e;
  e.Ref = *model::NewEntityRef(src, kind, id);
  e.Kind = model::Kind(kind);
  e.Name = id;
  e.Source = model::ModuleID(src);
  e.Attrs = std::move(attrs);
  return e;
}

// The cases pin the order of ByGroup's tests: an empty cluster falls through to the kind, and a
// group that is a number rather than text falls through to the module key.
TEST(Layout, ByGroup) {
  struct Case {
    model::Entity e;
    std::string key;
  } cases[] = {
      {entity("k8s", "node", "n1", {{"cluster", model::String("")}}), "nodes:k8s"},
      {entity("k8s", "node", "n1", {{"cluster", model::String("a")}}), "cluster:a"},
      {entity("k8s", "k8s/namespace", "default"), "namespace:k8s/default"},
      {entity("k8s", "pod", "p", {{"namespace", model::String("web")}}), "namespace:k8s/web"},
      {entity("csv", "host", "h", {{"group", model::String("db")}}), "group:csv/db"},
      {entity("csv", "host", "h", {{"group", model::Number(3)}}), "module:csv"},
      {entity("csv", "host", "h"), "module:csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByGroup(c.e), c.key) << c.key;
}

TEST(Layout, GroupNames) {
  EXPECT_EQ(groupNames({"namespace:k8s/default", "nodes:k8s", "module:k8s", "cluster:a", "plain"}),
            (std::vector<std::string>{"default", "nodes", "", "a", "plain"}));
  // "group:csv/db" brings in a second source, so the names now carry theirs; in the list above
  // only k8s counts.
  EXPECT_EQ(groupNames({"namespace:k8s/default", "nodes:k8s", "group:csv/db"}),
            (std::vector<std::string>{"k8s/default", "k8s nodes", "csv/db"}));
}

TEST(Layout, SeedIsFixedAndNearItsCentre) {
  Vec c{100, -50};
  Vec a = seed("", 1, c), b = seed("", 1, c);
  EXPECT_EQ(a, b);
  EXPECT_LE(std::hypot(a.X - c.X, a.Y - c.Y), 24);
  Vec s = snapped(Vec{0.3, -1.0 / 3});
  // Scaling by a power of two is exact here, so whole multiples can be compared without a
  // tolerance.
  EXPECT_EQ(s.X * 1024, std::round(s.X * 1024));
  EXPECT_EQ(s.Y * 1024, std::round(s.Y * 1024));
}

// A service on its own thread over a real store.
struct Live {
  Live() : svc(NewService(ByGroup)) {}
  // The cancel has to come before the join, or Run would not return. It is called whether or not
  // the thread was started, so a test sets it right after making a Live. A test may also have
  // cancelled and joined already, hence the joinable check.
  ~Live() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  // The thread reads ctx through this, so ctx must be set before the call and the object must stay
  // where it is until the join.
  void start() {
    thread = std::thread([this] { svc->Run(ctx); });
  }
  // Waits (bounded) until the service has taken everything and sleeps.
  PlacementPtr idle() {
    // Idle is false while a snapshot is pending, so an earlier sleep does not count until that
    // snapshot is taken. After 5000 tries of 1 ms the loop gives up; the check below then reports
    // it, and the returned placement may be null.
    for (int i = 0; i < 5000 && !(svc->Idle() && svc->Placement()); i++) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(svc->Idle());
    return svc->Placement();
  }
  // Change sets add up in the store: each snapshot also holds the entities of earlier commits that
  // were not removed.
  model::SnapshotPtr commit(model::ChangeSet cs) {
    auto [snap, err] = store.Apply(std::move(cs));
    EXPECT_FALSE(err) << err.Text();
    return snap;
  }

  model::Store store;
  std::unique_ptr<Service> svc;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
};

model::Edge link(const model::Entity& a, const model::Entity& b) {
  model::Edge e;
  e.From = a.Ref;
  e.To = b.Ref;
  e.Rel = model::Relation("depends_on");
  e.Source = a.Source;
  return e;
}

TEST(Layout, ServicePlacesEveryEntityNearItsGroup) {
  Live l;
  std::tie(l.ctx, l.cancel) = base::WithCancel(base::Background());
  EXPECT_EQ(l.svc->Placement(), nullptr);
  l.start();
  PlacementPtr empty = l.idle();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Len(), 0);
  EXPECT_EQ(empty->World, 0u);

  model::ChangeSet cs;
  for (int i = 0; i < 5; i++) cs.Upserts.push_back(entity("csv", "host", "db" + std::to_string(i), {{"group", model::String("db")}}));
  for (int i = 0; i < 5; i++) cs.Upserts.push_back(entity("csv", "host", "web" + std::to_string(i), {{"group", model::String("web")}}));
  cs.Upserts.push_back(entity("csv", "host", "loner"));
  // Joins db0 and web0, so the two groups must stay apart even with an edge pulling across them.
  cs.Edges.push_back(link(cs.Upserts[0], cs.Upserts[5]));
  auto snap = l.commit(cs);
  l.svc->Update(snap);
  PlacementPtr p = l.idle();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Len(), 11);
  EXPECT_EQ(p->World, snap->Version());
  EXPECT_TRUE(p->Settled);
  ASSERT_TRUE(std::is_sorted(p->Refs->begin(), p->Refs->end()));

  auto at = [&](const std::string& id) {
    auto [v, ok] = p->Of(*model::NewEntityRef("csv", "host", id));
    EXPECT_TRUE(ok) << id;
    return v;
  };
  // Members of a group lie on one disc of radius 24·√5; the groups' discs are apart.
  double r = 24 * std::sqrt(5.0);
  for (int i = 1; i < 5; i++) {
    Vec a = at("db0"), b = at("db" + std::to_string(i));
    // Two points on a disc are at most its diameter apart: 2 · 24 · √5 ≈ 107.3. The 1e-9 is for
    // rounding.
    EXPECT_LE(std::hypot(a.X - b.X, a.Y - b.Y), 2 * r + 1e-9);
    Vec w = at("web" + std::to_string(i));
    // pack keeps a gap of 80 between the circles of two rooms, so members of different rooms must
    // be farther apart than that.
    EXPECT_GT(std::hypot(a.X - w.X, a.Y - w.Y), 80);
  }
  EXPECT_FALSE(p->Of(*model::NewEntityRef("csv", "host", "nobody")).second);

  // Groups: the named groups count, the catch-all group is loose.
  auto node = [&](const std::string& id) {
    // The binary search needs Refs in ascending order, as checked above. An absent id would give
    // the place where it would be inserted, so pass only ids that were committed.
    auto ref = *model::NewEntityRef("csv", "host", id);
    return std::lower_bound(p->Refs->begin(), p->Refs->end(), ref) - p->Refs->begin();
  };
  auto [g, named] = p->GroupOf(node("db1"));
  EXPECT_TRUE(named);
  EXPECT_EQ(p->GroupName(g), "db");
  EXPECT_FALSE(p->GroupOf(node("loner")).second);
  EXPECT_EQ(p->GroupName(999), "");
  // db1 and web1 are in different named groups; db1 and db2 share one, and loner's group is loose,
  // so only the first pair is quiet.
  EXPECT_TRUE(p->Quiet(node("db1"), node("web1")));
  EXPECT_FALSE(p->Quiet(node("db1"), node("db2")));
  EXPECT_FALSE(p->Quiet(node("db1"), node("loner")));

  // The same world laid out by another service lands on the same points.
  Live other;
  std::tie(other.ctx, other.cancel) = base::WithCancel(base::Background());
  // This snapshot is pending before Run starts, while the first service had settled an empty world
  // beforehand. Exact equality shows that this history leaves no trace in the points.
  other.svc->Update(snap);
  other.start();
  PlacementPtr q = other.idle();
  ASSERT_EQ(q->Len(), p->Len());
  for (int64_t i = 0; i < p->Len(); i++) EXPECT_EQ(q->At(i), p->At(i));
}

TEST(Layout, OnlyGraphOrGroupChangesRepublish) {
  Live l;
  std::tie(l.ctx, l.cancel) = base::WithCancel(base::Background());
  model::Entity a = entity("csv", "host", "a"), b = entity("csv", "host", "b");
  // Two updates before the service runs: only the second is laid out.
  model::ChangeSet first;
  first.Upserts = {a};
  l.svc->Update(l.commit(first));
  model::ChangeSet second;
  second.Upserts = {b};
  auto s2 = l.commit(second);
  l.svc->Update(s2);
  l.start();
  PlacementPtr p = l.idle();
  EXPECT_EQ(p->Len(), 2);
  EXPECT_EQ(p->World, s2->Version());
  uint64_t steps = l.svc->Steps();

  // A status change moves nothing and publishes nothing.
  a.Status.Level = model::StatusLevel::Crit;
  model::ChangeSet status;
  status.Upserts = {a};
  l.svc->Update(l.commit(status));
  // Comparing pointers proves that no new placement was published, not merely that the positions
  // are equal.
  EXPECT_EQ(l.idle(), p);
  EXPECT_EQ(l.svc->Steps(), steps);

  // A new "group" attribute rebuilds the graph.
  a.Attrs["group"] = model::String("db");
  model::ChangeSet regroup;
  regroup.Upserts = {a};
  auto s4 = l.commit(regroup);
  l.svc->Update(s4);
  PlacementPtr q = l.idle();
  EXPECT_NE(q, p);
  EXPECT_EQ(q->World, s4->Version());
  EXPECT_TRUE(q->GroupOf(0).second);  // a is node 0 and now in a named group

  // A removed entity is no longer placed.
  model::ChangeSet rm;
  rm.Removes = {b.Ref};
  l.svc->Update(l.commit(rm));
  PlacementPtr r = l.idle();
  EXPECT_EQ(r->Len(), 1);
  EXPECT_FALSE(r->Of(b.Ref).second);
}

// Even an empty world goes through the full 300 steps, the count that later tests take as the mark
// of a complete start.
TEST(Service, StartsEmptyAndSleepsAfter300Steps) {
  Live l;
  std::tie(l.ctx, l.cancel) = base::WithCancel(base::Background());
  l.start();
  PlacementPtr p = l.idle();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Len(), 0);
  EXPECT_EQ(p->World, 0u);
  EXPECT_TRUE(p->Settled);
  EXPECT_EQ(l.svc->Steps(), 300u);
}

model::Entity member(const std::string& id, const std::string& group) {
  return entity("csv", "host", id, {{"group", model::String(group)}});
}

// Two groups of 8 in a chain each, laid out and settled.
struct Settled : Live {
  // a0 to a7 at indexes 0 to 7, then b0 to b7 at 8 to 15; the tests pick hosts by these positions.
  std::vector<model::Entity> hosts;
  model::ChangeSet world;
  PlacementPtr first;
  Settled() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    for (int i = 0; i < 8; i++) hosts.push_back(member("a" + std::to_string(i), "a"));
    for (int i = 0; i < 8; i++) hosts.push_back(member("b" + std::to_string(i), "b"));
    world.Upserts = hosts;
    // i runs from 0 to 6 and gives seven edges per chain, 0–1 to 6–7 and 8–9 to 14–15, with none
    // between the two groups.
    for (int i = 0; i + 1 < 8; i++) {
      world.Edges.push_back(link(hosts[i], hosts[i + 1]));
      world.Edges.push_back(link(hosts[8 + i], hosts[9 + i]));
    }
    start();
    svc->Update(commit(world));
    first = idle();
  }
  // Steps taken by the next update to settle, and its placement.
  std::pair<uint64_t, PlacementPtr> next(model::ChangeSet cs) {
    // The count is steady here because the service sleeps between updates; the constructor and
    // each call end by waiting for idle.
    uint64_t before = svc->Steps();
    svc->Update(commit(std::move(cs)));
    PlacementPtr p = idle();
    return {svc->Steps() - before, p};
  }
  // Compares exactly, without a tolerance: hosts known before the update must be pinned, so even a
  // tiny drift is a failure.
  void expectKept(const PlacementPtr& p) {
    for (const auto& h : hosts) {
      auto [at, ok] = p->Of(h.Ref);
      EXPECT_TRUE(ok);
      EXPECT_EQ(at, first->Of(h.Ref).first) << h.Ref.str();
    }
  }
};

TEST(Service, NewcomerInAnExistingGroupWarmsGently) {
  Settled s;
  model::ChangeSet cs;
  model::Entity n = member("a9", "a");
  cs.Upserts = {n};
  cs.Edges = {link(n, s.hosts[3])};
  auto [steps, p] = s.next(cs);
  EXPECT_EQ(steps, 248u);  // alpha 0.3
  s.expectKept(p);
  Vec at = p->Of(n.Ref).first, near = p->Of(s.hosts[3].Ref).first;
  // The newcomer must not end up stacked on its neighbour.
  EXPECT_GT(std::hypot(at.X - near.X, at.Y - near.Y), 0);
  // It started within 24 of its neighbour and stays in its group's reach.
  EXPECT_LT(std::hypot(at.X - near.X, at.Y - near.Y), 200);
}

// Differs from the test above only in the newcomer's group, which has no members yet. That alone
// raises the steps from 248 to 300, while the old hosts still keep their places.
TEST(Service, NewcomerOfItsOwnGroupHeatsUp) {
  Settled s;
  model::ChangeSet cs;
  model::Entity n = member("c0", "c");
  cs.Upserts = {n};
  cs.Edges = {link(n, s.hosts[3])};
  auto [steps, p] = s.next(cs);
  EXPECT_EQ(steps, 300u);  // alpha 1
  s.expectKept(p);
}

TEST(Service, OnlyEdgesChangedPublishesAtOnce) {
  Settled s;
  model::ChangeSet cs;
  // Joins a0 to b7, the far ends of the two chains. No entity needs a place, so no step is taken,
  // yet the changed graph still gets a new placement.
  cs.Edges = {link(s.hosts[0], s.hosts[15])};
  auto [steps, p] = s.next(cs);
  EXPECT_EQ(steps, 0u);  // alpha 0
  EXPECT_NE(p, s.first);
  EXPECT_TRUE(p->Settled);
  s.expectKept(p);
}

TEST(Service, MostlyNewWorldStartsOver) {
  Settled s;
  model::ChangeSet cs;
  // Twenty newcomers outnumber the 16 known hosts but join the existing groups, so their number,
  // not a new group, causes the full restart.
  for (int i = 0; i < 20; i++) cs.Upserts.push_back(member("z" + std::to_string(i), i < 10 ? "a" : "b"));
  auto [steps, p] = s.next(cs);
  EXPECT_EQ(steps, 300u);  // nothing pinned, alpha 1
  int moved = 0;
  for (const auto& h : s.hosts) moved += !(p->Of(h.Ref).first == s.first->Of(h.Ref).first);
  // One moved host is enough to show that the old positions were not pinned; some may still land
  // where they were.
  EXPECT_GT(moved, 0);
}

// The two fixtures have their own stores, services and threads, so equal points also show that
// thread timing does not affect the result. The hosts have equal references in both, which lets
// one change set serve the two.
TEST(Service, SameSnapshotsGiveTheSamePlacements) {
  Settled a, b;
  ASSERT_EQ(a.first->Len(), b.first->Len());
  for (int64_t i = 0; i < a.first->Len(); i++) EXPECT_EQ(a.first->At(i), b.first->At(i));
  model::ChangeSet cs;
  model::Entity n = member("a9", "a");
  cs.Upserts = {n};
  cs.Edges = {link(n, a.hosts[3])};
  auto pa = a.next(cs).second, pb = b.next(cs).second;
  for (int64_t i = 0; i < pa->Len(); i++) EXPECT_EQ(pa->At(i), pb->At(i));
}

TEST(Service, StopsWhenItsContextEnds) {
  Live l;
  std::tie(l.ctx, l.cancel) = base::WithCancel(base::Background());
  model::ChangeSet cs;
  for (int i = 0; i < 2000; i++) cs.Upserts.push_back(member("h" + std::to_string(i), std::to_string(i % 20)));
  l.svc->Update(l.commit(cs));
  l.start();
  while (l.svc->Steps() < 3) std::this_thread::sleep_for(1ms);
  // Three steps have been taken by now, so the stop lands in the simulation and not in the graph
  // build. The join returns only if Run notices it, and a total under 300 shows that the run was
  // cut short.
  l.cancel();
  l.thread.join();
  EXPECT_LT(l.svc->Steps(), 300u);
}

// A stop while the service builds the graph of a large world ends Run before
// any step; the next Run builds the same snapshot and places all of it.
TEST(Service, AStopDuringALargeBuildEndsRunAndTheNextRunBuildsAgain) {
  constexpr int kHosts = 60000;
  constexpr int kStopAt = 1000;  // entities grouped before the stop
  std::atomic<int> grouped{0};
  // Declared ahead of the service because the grouping callback holds a reference to it; it must
  // be assigned before the first Run.
  base::CancelFunc stop;
  Service svc([&](const model::Entity& e) {
    // Testing for equality fires the stop once. The count carries on into the second run, already
    // past 1000, so that build is not interrupted.
    if (++grouped == kStopAt) stop();
    return ByGroup(e);
  });
  model::Store store;
  model::ChangeSet cs;
  for (int i = 0; i < kHosts; i++) cs.Upserts.push_back(member("h" + std::to_string(i), std::to_string(i % 50)));
  auto [snap, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();
  svc.Update(snap);

  // Runs the service until ctx ends; false when it had not returned a minute
  // after whileRunning (it is still waited for).
  auto run = [&svc](const base::Context& ctx, const std::function<void()>& whileRunning) {
    // The future waits for Run when it is destroyed, so the references captured here stay valid
    // even after a timeout.
    auto done = std::async(std::launch::async, [&] { svc.Run(ctx); });
    whileRunning();
    return done.wait_for(60s) == std::future_status::ready;
  };

  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop = cancel;
  ASSERT_TRUE(run(ctx, [] {}));
  // The build may go on for a stretch between two looks at the context, so up to two such
  // stretches past the stop are allowed.
  EXPECT_LT(grouped.load(), kStopAt + 2 * static_cast<int>(kPoll));
  EXPECT_EQ(svc.Steps(), 0u);
  // A build that was cut short must not publish a partial placement.
  EXPECT_EQ(svc.Placement(), nullptr);

  auto [again, end] = base::WithCancel(base::Background());
  // No second Update is made: the snapshot has to come from what the service held back when it was
  // stopped.
  ASSERT_TRUE(run(again, [&] {
    // Waits for the first placement, not for settling. After 60000 tries it gives up and still
    // calls end, so Run can return and the null check below reports the failure.
    for (int i = 0; i < 60000 && !svc.Placement(); i++) std::this_thread::sleep_for(1ms);
    end();
  }));
  PlacementPtr p = svc.Placement();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Len(), kHosts);
  EXPECT_EQ(p->World, snap->Version());
}

}  // namespace
}  // namespace vantrel::layout
