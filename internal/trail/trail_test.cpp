#include "internal/trail/trail.h"

#include <gtest/gtest.h>

#include "sdk/model/gazetteer.h"
#include "sdk/model/store.h"

namespace vantrel::trail {
namespace {

using namespace std::chrono_literals;

model::EntityRef ref(const std::string& id) { return *model::NewEntityRef("gps", "host", id); }

model::Entity at(const std::string& id, float lat, float lon) {
  model::Entity e;
  e.Ref = ref(id);
  e.Kind = model::Kind("host");
  e.Name = id;
  e.Source = model::ModuleID("gps");
  e.Place = model::Place{lat, lon, true, model::PlaceSource::Module};
  return e;
}

// A real store and a trail store fed with its snapshots at a clock of its own.
struct World {
  explicit World(Options o = {64, 10000, base::Duration(24LL * 3600 * 1000000000)}) : trails(o) {
    model::StoreOptions so;
    so.Places = model::NewGazetteer({}, {{"paris", model::Place{48.8f, 2.3f, true}},
                                         {"oslo", model::Place{59.9f, 10.7f, true}}});
    store = std::make_unique<model::Store>(std::move(so));
    trails.Update(store->Current(), now);
  }
  // Commits cs and hands the snapshot over dt later.
  model::SnapshotPtr commit(model::ChangeSet cs, std::chrono::nanoseconds dt = 1s) {
    auto [snap, err] = store->Apply(std::move(cs));
    EXPECT_FALSE(err) << err.Text();
    now += dt;
    trails.Update(snap, now);
    return snap;
  }
  model::SnapshotPtr move(std::vector<model::Entity> es, std::chrono::nanoseconds dt = 1s) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    return commit(std::move(cs), dt);
  }
  std::vector<Point> points(const std::string& id) const {
    std::vector<Point> out;
    return trails.Append(out, ref(id), now);
  }
  std::vector<std::string> newest() const {
    std::vector<std::string> out;
    trails.Newest([&](const model::EntityRef& r) {
      out.push_back(r.Native());
      return true;
    });
    return out;
  }

  std::unique_ptr<model::Store> store;
  Store trails;
  Time now = Time(1700000000s);
};

TEST(Trail, AModuleMoveStartsATrailOfTwoPoints) {
  World w;
  w.move({at("a", 10, 20)});
  Time before = w.now;
  w.move({at("a", 11, 20)});
  EXPECT_EQ(w.points("a"), (std::vector<Point>{{10, 20, before}, {11, 20, w.now}}));
  EXPECT_EQ(w.trails.Len(), 1);

  // An attribute change without a move adds nothing.
  model::Entity same = at("a", 11, 20);
  same.Attrs["note"] = model::String("x");
  w.move({same});
  EXPECT_EQ(w.points("a").size(), 2u);
}

TEST(Trail, PlacesFromTheGazetteerOrAMembershipNeverMakeATrail) {
  World w;
  model::Entity named = at("named", 0, 0);
  named.Place = {};
  named.Attrs["region"] = model::String("paris");
  model::Entity member = at("member", 0, 0);
  member.Place = {};
  model::Edge in;
  in.From = member.Ref;
  in.To = ref("site");
  in.Rel = model::Relation("member_of");
  in.Source = model::ModuleID("gps");
  model::ChangeSet cs;
  cs.Upserts = {named, member, at("site", 1, 1)};
  cs.Edges = {in};
  auto s = w.commit(cs);
  ASSERT_TRUE(s->Entity(ref("named"))->Place.Known);
  ASSERT_TRUE(s->Entity(ref("member"))->Place.Known);

  named.Attrs["region"] = model::String("oslo");
  model::ChangeSet moved;
  moved.Upserts = {named, at("site", 5, 5)};  // the member follows the site
  s = w.commit(moved);
  EXPECT_EQ(s->Entity(ref("member"))->Place.Lat, 5);
  EXPECT_EQ(w.trails.Len(), 1);  // the site only
  EXPECT_TRUE(w.points("named").empty());
  EXPECT_TRUE(w.points("member").empty());
  EXPECT_EQ(w.points("site").size(), 2u);
}

TEST(Trail, PointsAreCappedAndAged) {
  World w(Options{3, 10, base::Duration(int64_t(10e9))});
  for (int i = 0; i <= 4; i++) w.move({at("a", float(i), 0)});
  auto pts = w.points("a");
  ASSERT_EQ(pts.size(), 3u);  // the fourth and fifth points pushed out the first two
  EXPECT_EQ(pts.front().Lat, 2);
  EXPECT_EQ(pts.back().Lat, 4);

  // 9 s later the oldest kept point is 11 s old: Append leaves it out.
  w.now += 9s;
  EXPECT_EQ(w.points("a").size(), 2u);
  // A move 1 s after that trims the trail itself; a point exactly 10 s old stays.
  w.move({at("a", 5, 0)});
  pts = w.points("a");
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts.front().Lat, 4);
  EXPECT_EQ(pts.front().At, w.now - 10s);

  // Nothing moves for longer than Keep: the trail is gone after the next update.
  w.move({}, 11s);
  EXPECT_EQ(w.trails.Len(), 0);
  EXPECT_TRUE(w.points("a").empty());
}

TEST(Trail, TheLeastRecentlyMovedTrailMakesRoom) {
  World w(Options{8, 2, base::Duration(int64_t(3600e9))});
  w.move({at("a", 0, 0), at("b", 0, 0), at("c", 0, 0)});
  w.move({at("a", 1, 0)});
  w.move({at("b", 1, 0)});
  w.move({at("b", 1, 0), at("a", 1, 0)});  // no move: the order stays
  EXPECT_EQ(w.newest(), (std::vector<std::string>{"b", "a"}));
  w.move({at("c", 1, 0)});
  EXPECT_EQ(w.newest(), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(w.points("a").empty());

  int seen = 0;
  EXPECT_FALSE(w.trails.Newest([&](const model::EntityRef&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

TEST(Trail, RemovalAndSkippedVersions) {
  World w;
  w.move({at("a", 0, 0), at("b", 0, 0)});
  w.move({at("a", 1, 0), at("b", 1, 0)});
  ASSERT_EQ(w.trails.Len(), 2);

  // A consecutive snapshot that removes an entity drops its trail at once.
  model::ChangeSet rm;
  rm.Removes = {ref("a")};
  w.commit(rm);
  EXPECT_EQ(w.trails.Len(), 1);
  EXPECT_TRUE(w.points("a").empty());

  // Snapshots the store committed between two updates: compared entity by
  // entity, so a move across them still counts and a removal still drops.
  (void)w.store->Apply(model::ChangeSet{.Upserts = {at("b", 2, 0), at("c", 0, 0)}});
  model::ChangeSet next;
  next.Removes = {ref("b")};
  next.Upserts = {at("c", 3, 3)};
  w.commit(next);
  EXPECT_EQ(w.trails.Len(), 0);  // c was new since the last update: no earlier place

  (void)w.store->Apply(model::ChangeSet{.Upserts = {at("c", 4, 4)}});
  w.move({at("d", 0, 0)});
  EXPECT_EQ(w.points("c"), (std::vector<Point>{{3, 3, w.now - 1s}, {4, 4, w.now}}));
}

}  // namespace
}  // namespace vantrel::trail
