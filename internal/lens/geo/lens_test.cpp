// The geo lens over worlds committed through a real store: what it places
// and counts, the grouping at each level, the marks' animation from one
// grouping to the next, its camera moves, the head and empty notice, and
// picking.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "internal/input/input.h"
#include "internal/lens/geo/fixture.h"
#include "sdk/data/filter.h"

namespace vantrel::geolens::testing {
namespace {

// Each test commits entities to a store, opens the lens on the resulting view, moves the camera
// and reads back marks, counts or draw commands. Tests of resting state call settle() first; those
// of motion step by a millisecond until the level changes, to catch the marks just after a
// regroup. The constant is the log zoom at which flights land, written out here as a number so
// that a change to the lens's own shows up.
const double kFly = std::log(2000.0) + std::numbers::ln2 / 4;

// n entities at one spot, named prefix0…, all in status s.
void spot(model::ChangeSet& cs, const std::string& prefix, int n, double lat, double lon,
          model::StatusLevel s = model::StatusLevel::OK) {
  // One status for the whole spot leaves the ref to decide the order of its members, which the
  // tests of fans and of a group's lead rely on.
  for (int i = 0; i < n; i++) cs.Upserts.push_back(placed(host(prefix + std::to_string(i)), lat, lon, true, s));
}

// The live marks anchored at (lat, lon).
std::vector<const Item*> marksAt(const Lens& l, double lat, double lon) {
  // The match is exact, with no tolerance, and a group is found only by the position of its seed:
  // asking for the place of an absorbed site gives nothing.
  geo::XY at = geo::Project(float(lat), float(lon));
  // The pointers lead into the lens's own items, so subtracting Items().data() gives a mark's
  // index. They hold only until the items change.
  std::vector<const Item*> out;
  for (int i = 0; i < l.Live(); i++)
    if (l.Items()[size_t(i)].key.at == at) out.push_back(&l.Items()[size_t(i)]);
  return out;
}

TEST_F(Demo, PlacesClustersByTheirCityAndHostsByTheirCluster) {
  settle();
  EXPECT_EQ(lens.Title(), "403 entities on the map");
  EXPECT_EQ(lens.Description(), "  \u00b7  3 places  \u00b7  1,528 without a place");
  ASSERT_EQ(lens.Live(), 3);
  int64_t members = 0;
  // The sizes must add up to the number in the title: nobody is lost in grouping, and nobody sits
  // in two marks.
  for (const Item& it : lens.Items()) members += it.size();
  EXPECT_EQ(members, 403);
  // Worst first within a group: Amsterdam's warn host leads its mark.
  auto ams = marksAt(lens, 52.37, 4.9);
  ASSERT_EQ(ams.size(), 1u);
  EXPECT_EQ(ams[0]->worst, model::StatusLevel::Warn);
  EXPECT_EQ(lens.Count(size_t(ams[0] - lens.Items().data())), "161");
}

// The three spots probe the conditions for a fan: 5 members at one place qualify, 1,001 are one
// too many, and 3 with a close neighbour are no longer alone. Level 22 is a scale of 2,048, the
// first level past the fan-out zoom.
TEST_F(Geo, FansOutALoneSpotOfTwoToAThousandFromLevel22) {
  model::ChangeSet cs;
  spot(cs, "a", 5, 10, 10);
  spot(cs, "b", 1001, -30, 60);
  spot(cs, "c", 3, 40, -100);
  // The spot of three is larger, so it seeds and absorbs this one; the shared mark therefore sits
  // at the spot's position and counts 4.
  cs.Upserts.push_back(placed(host("d"), 40.00001, -100));  // a hair from c
  commit(std::move(cs));
  open();
  at(10, 10);
  ASSERT_EQ(lens.Level(), 22);
  struct {
    double lat, lon;
    size_t marks;
    int members;
  } level22[] = {{10, 10, 5, 1}, {-30, 60, 1, 1001}, {40, -100, 1, 4}};
  // The size is checked on the first mark only: each mark of a fan stands for one member, so five
  // marks go with a size of 1.
  for (const auto& c : level22) {
    auto ms = marksAt(lens, c.lat, c.lon);
    ASSERT_EQ(ms.size(), c.marks) << c.lat;
    EXPECT_EQ(ms[0]->size(), c.members) << c.lat;
  }
  // Fanned-out members carry their own refs, on the spiral, radius 3.
  auto fan = marksAt(lens, 10, 10);
  for (size_t h = 0; h < fan.size(); h++) {
    EXPECT_EQ(fan[h]->key.ref, model::EntityRef(host("a" + std::to_string(h))));
    // The spiral is worked out afresh here, not taken from the lens. Member 0 is already 5.2 ×
    // √0.5 ≈ 3.68 units off the centre.
    double a = double(h) * std::numbers::pi * (3 - std::sqrt(5.0)), d = 5.2 * std::sqrt(double(h) + 0.5);
    EXPECT_NEAR(fan[h]->off.X, std::cos(a) * d, 1e-4);
    EXPECT_NEAR(fan[h]->off.Y, std::sin(a) * d, 1e-4);
    EXPECT_EQ(fan[h]->r, 3);
  }
  // Without the cap the radius would be 2.2 × ln 1001 + 3 ≈ 18.2.
  EXPECT_EQ(marksAt(lens, -30, 60)[0]->r, 16);
  // One step back is half an octave: the scale falls to about 1,448, below the fan-out zoom, and
  // the five join again.
  lens.ZoomStep(-1);
  settle();
  ASSERT_EQ(lens.Level(), 21);
  ASSERT_EQ(marksAt(lens, 10, 10).size(), 1u);
  EXPECT_EQ(marksAt(lens, 10, 10)[0]->size(), 5);
  // An empty ref in the key is what tells a group's mark from a fanned-out member's.
  EXPECT_TRUE(marksAt(lens, 10, 10)[0]->key.ref.empty());
}

// In both cases the expected seed is the spot q, which is added second and has the later name, so
// neither the order of insertion nor the name can be what decides.
TEST_F(Geo, EqualSitesSeedNorthFirstThenWest) {
  // Two sites of two, close enough to group at the home zoom.
  struct {
    const char* name;
    double lat1, lon1, lat2, lon2;
    double seedLat, seedLon;
  } cases[] = {
      {"north seeds", 10, 20, 10.5, 20, 10.5, 20},
      {"west seeds at equal latitude", 10, 20.5, 10, 20, 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_unique<model::Store>();
    model::ChangeSet cs;
    spot(cs, "p", 2, c.lat1, c.lon1);
    spot(cs, "q", 2, c.lat2, c.lon2);
    commit(std::move(cs));
    // Open() forgets the previous world only if the lens is not already open. The new store's
    // versions have nothing to do with those of the store before.
    lens.Close();
    open();
    settle();
    ASSERT_EQ(lens.Live(), 1);
    EXPECT_EQ(lens.Items()[0].key.at, geo::Project(float(c.seedLat), float(c.seedLon)));
    EXPECT_EQ(lens.Items()[0].size(), 4);
  }
}

// The radius is 2.2 × ln n + 3, at most 16. The counts 368 and 369 stand on either side of the
// cap: uncapped they would give 15.998 and 16.004.
TEST_F(Geo, GroupRadiusGrowsWithTheLogOfItsCount) {
  struct {
    int n;
    float r;
  } cases[] = {{1, 3}, {10, 8.0657f}, {368, 15.9978f}, {369, 16}, {2000, 16}};
  model::ChangeSet cs;
  // The spots are 20 degrees of latitude apart, from -40 to 40, so that each stays a mark of its
  // own at the home zoom.
  for (size_t i = 0; i < std::size(cases); i++) spot(cs, "s" + std::to_string(i) + "x", cases[i].n, -40 + 20.0 * double(i), 0);
  commit(std::move(cs));
  open();
  settle();
  for (size_t i = 0; i < std::size(cases); i++) {
    auto ms = marksAt(lens, -40 + 20.0 * double(i), 0);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_NEAR(ms[0]->r, cases[i].r, 1e-3) << cases[i].n;
  }
}

TEST_F(Geo, AnEntityPlacedOnlyThroughItsMergeGroupTakesThatMembersPlaceAndTheWorstStatus) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("plain"), 0, 0, false));
  cs.Upserts.push_back(placed("u/host/other", 0, 0, false));
  cs.Upserts.push_back(placed("v/host/placed", 35, 139, true, model::StatusLevel::Crit));
  // The two edges form a chain, so plain reaches the only member with a place through other and
  // not directly.
  cs.Edges.push_back(edge(host("plain"), "u/host/other", model::kSameAs));
  cs.Edges.push_back(edge("u/host/other", "v/host/placed", model::kSameAs));
  cs.Upserts.push_back(placed(host("lonely"), 0, 0, false));
  commit(std::move(cs));
  open();
  settle();
  ASSERT_EQ(lens.Placed(), 1);
  // Only lonely counts. The merged entities other than the face are skipped as hidden before the
  // lens looks for a place, so they add nothing here.
  EXPECT_EQ(lens.Unplaced(), 1);
  ASSERT_EQ(lens.Live(), 1);
  const Item& it = lens.Items()[0];
  EXPECT_EQ(it.key.at, geo::Project(35, 139));
  EXPECT_EQ(it.worst, model::StatusLevel::Crit);
  EXPECT_EQ(lens.Members(it)[0], view.Merge.Face(model::EntityRef(host("plain"))));

  // A filter that only a member matches still shows the merged entity.
  auto f = data::ParseFilter("status:crit");
  ASSERT_TRUE(f) << f.error().Text();
  // Only the member at (35, 139) has this status in its own record. A new filter object also
  // differs from the one held, which is enough to make Update() rebuild.
  view.Filter = std::make_shared<data::Filter>(std::move(*f));
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(lens.Placed(), 1);
}

// The first case makes a new world version whose diff lists no entities, so the lens takes the
// world and keeps its marks; the second adds an entity and has to rebuild.
TEST_F(Geo, OnlyChangedEntitiesRebuild) {
  model::ChangeSet cs;
  spot(cs, "a", 2, 10, 10);
  commit(std::move(cs));
  open();
  settle();
  struct {
    const char* name;
    model::ChangeSet cs;
    bool rebuilds;
  } cases[] = {
      {"an edge alone", {.Edges = {edge(host("a0"), host("a1"), "calls")}}, false},
      {"an entity", {.Upserts = {placed(host("b"), 20, 20)}}, true},
  };
  for (auto& c : cases) {
    commit(std::move(c.cs));
    // Each commit is handed over at once, because the lens trusts a diff only when it is exactly
    // one version behind.
    EXPECT_EQ(lens.Update(view), c.rebuilds) << c.name;
  }
  EXPECT_EQ(lens.Placed(), 3);
}

// Before a layout each move is only noted, and a later one replaces it. The cases pair the moves
// in both orders to show that the last counts, except for a focus with no place, which notes
// nothing.
TEST_F(Geo, TheLastMoveBeforeTheFirstDrawWinsAsAJump) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("tokyo"), 35.68, 139.69));
  cs.Upserts.push_back(placed(host("unplaced"), 0, 0, false));
  commit(std::move(cs));
  geo::XY tokyo = geo::Project(35.68f, 139.69f), lima = geo::Project(-12.05f, -77.04f);
  const geo::Box& b = geo::Bounds;
  scene::Vec home{(b.MinX + b.MaxX) / 2, (b.MinY + b.MaxY) / 2};
  struct {
    const char* name;
    std::vector<std::string> moves;
    scene::Vec want;
    bool deep;
  } cases[] = {
      {"home then a place", {"home", "place"}, {lima.X, lima.Y}, true},
      {"a place then home", {"place", "home"}, home, false},
      {"a place then a placed focus", {"place", "focus"}, {tokyo.X, tokyo.Y}, true},
      {"a focus then home", {"focus", "home"}, home, false},
      {"an unplaced focus keeps the place", {"place", "unplaced"}, {lima.X, lima.Y}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A lens of its own for each case, since a lens that has been drawn has a layout and would
    // start a flight instead of waiting.
    Lens l(&textSystem(), &th.Motion);
    lens::View v = view;
    l.Open(v, {});
    for (const std::string& m : c.moves) {
      if (m == "home") l.Home();
      if (m == "place") l.ShowPlace({-12.05f, -77.04f, true});
      if (m == "focus" || m == "unplaced") {
        v.Focus = model::EntityRef(host(m == "focus" ? "tokyo" : "unplaced"));
        l.Update(v);
      }
    }
    list.Reset();
    // The first drawing provides the layout, and with it the waiting move is carried out.
    l.Draw(list, th, frame);
    EXPECT_TRUE(l.Camera().Settled()) << "a jump, not a flight";
    scene::Place p = l.Camera().Place();
    EXPECT_NEAR(p.Center.X, c.want.X, 1e-9);
    EXPECT_NEAR(p.Center.Y, c.want.Y, 1e-9);
    // From home a flight always has to zoom in to reach its minimum, so the deep cases land
    // exactly on kFly, while home stays well short of the fan-out zoom.
    if (c.deep) {
      EXPECT_NEAR(p.LogZoom, kFly, 1e-9);
    } else {
      EXPECT_LT(p.LogZoom, std::log(1000.0));
    }
  }
}

TEST_F(Geo, AFlightKeepsADeeperZoom) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("a"), 35.68, 139.69));
  commit(std::move(cs));
  open();
  at(0, 0);
  // Six steps are three octaves, which adds about 2.08 to the log zoom.
  lens.ZoomStep(6);
  settle();
  double deep = lens.Camera().Place().LogZoom;
  // Makes sure that the starting zoom is deeper than a flight's minimum; otherwise the comparison
  // below would show nothing.
  ASSERT_GT(deep, kFly + 1);
  lens.ShowPlace({10, 10, true});
  // The target is set as soon as the flight begins, so there is no need to let the camera arrive.
  EXPECT_NEAR(lens.Camera().Target().LogZoom, deep, 1e-9);
}

TEST_F(Geo, MarksSpringFromTheLastGrouping) {
  model::ChangeSet cs;
  spot(cs, "a", 4, 10, 10);
  // The critical status sorts this entity ahead of a0 to a3, although its name comes last, so it
  // is item 0 of the fan.
  cs.Upserts.push_back(placed(host("a4"), 10, 10, true, model::StatusLevel::Crit));
  commit(std::move(cs));
  open();
  at(10, 10);
  // Starts from the rested group at level 21, whose radius is what the fan must grow out of.
  lens.ZoomStep(-1);
  settle();
  ASSERT_EQ(lens.Live(), 1);
  float groupR = lens.Items()[0].r;

  // In: the five fanned-out marks start where the group was, as big.
  lens.ZoomStep(1);
  // Steps of a millisecond stop right after the regroup, before the marks have moved far. The
  // limit of 400 ends the loop if the level never changes, and the assertion after it then fails.
  for (int i = 0; i < 400 && lens.Level() != 22; i++) {
    draw();
    lens.Step(base::Millisecond, th);
  }
  ASSERT_EQ(lens.Live(), 5);
  // The tolerance covers the first bit of motion: the Step() that regroups also moves the marks
  // once.
  for (size_t i = 0; i < 5; i++) EXPECT_NEAR(lens.Radius(i), groupR, 0.2) << i;
  // While they overlap, the worst is on top.
  EXPECT_EQ(lens.Hit(lens.Centre(0)), model::EntityRef(host("a4")));
  EXPECT_FALSE(lens.Settled());
  settle();
  // Compared exactly: at rest a mark has its target radius itself, not a value close to it.
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(lens.Radius(i), 3);

  // Out: the five become ghosts sliding into the group and shrinking away,
  // dropped once everything rests.
  lens.ZoomStep(-1);
  for (int i = 0; i < 400 && lens.Level() != 21; i++) {
    draw();
    lens.Step(base::Millisecond, th);
  }
  ASSERT_EQ(lens.Live(), 1);
  // One live mark and five ghosts. The live marks come first, so the ghosts are items 1 to 5.
  ASSERT_EQ(lens.Items().size(), 6u);
  auto apart = [&](size_t i) {
    draw::Point g = lens.Centre(i), c = lens.Centre(0);
    return std::hypot(g.X - c.X, g.Y - c.Y);
  };
  float was[6] = {};
  for (size_t i = 1; i < 6; i++) {
    EXPECT_TRUE(lens.Items()[i].ghost);
    was[i] = apart(i);
  }
  // Fifteen steps of 16 ms are 240 ms, long enough for clear progress towards the group.
  for (int i = 0; i < 15; i++) {
    draw();
    lens.Step(16 * base::Millisecond, th);
  }
  for (size_t i = 1; i < 6; i++) {
    // A ghost that began within a unit of the centre has too little way to go for a ratio to mean
    // much.
    if (was[i] > 1) {
      EXPECT_LT(apart(i), 0.6f * was[i]) << i;
    }
    // Each ghost began at the fan's radius of 3, so anything less shows that it is shrinking.
    EXPECT_LT(lens.Radius(i), 3.0f);
  }
  settle();
  EXPECT_EQ(lens.Items().size(), 1u);

  // A newly placed entity grows from nothing in place.
  model::ChangeSet more;
  more.Upserts.push_back(placed(host("new"), 10.001, 10.001));
  commit(std::move(more));
  lens.Update(view);
  // Read straight after Update() with no step between, so a mark that is new to the map must still
  // have radius 0.
  bool grows = false;
  for (size_t i = 0; i < size_t(lens.Live()); i++)
    if (lens.Items()[i].key.at == geo::Project(10.001f, 10.001f)) grows = lens.Radius(i) == 0;
  EXPECT_TRUE(grows || lens.Live() == 1) << "either grouped with the spot, or growing from radius 0";
}

// With reduced motion one step of a millisecond has to do everything: the camera reaches its new
// zoom, the marks regroup at their final size, and no ghosts remain to be waited for.
TEST_F(Geo, ReducedMotionShowsTheNewMarksAtOnce) {
  model::ChangeSet cs;
  spot(cs, "a", 5, 10, 10);
  commit(std::move(cs));
  lens.SetReduceMotion(true);
  open();
  at(10, 10);
  ASSERT_EQ(lens.Live(), 5);
  lens.ZoomStep(-1);
  lens.Step(base::Millisecond, th);
  ASSERT_EQ(lens.Level(), 21);
  EXPECT_EQ(lens.Items().size(), 1u);
  EXPECT_EQ(lens.Radius(0), lens.Items()[0].r);
  EXPECT_TRUE(lens.Settled());
}

TEST_F(Geo, LabelsCountMembersAndMoveRightOfAStatusMark) {
  model::ChangeSet cs;
  spot(cs, "ok", 1234, 0, -60);
  spot(cs, "warn", 1234, 0, 60, model::StatusLevel::Warn);
  cs.Upserts.push_back(placed(host("one"), 40, 0));
  commit(std::move(cs));
  open();
  settle();
  auto ok = marksAt(lens, 0, -60), warn = marksAt(lens, 0, 60), one = marksAt(lens, 40, 0);
  // Guards the [0] accesses below, which need each spot to have exactly one mark.
  ASSERT_TRUE(ok.size() == 1 && warn.size() == 1 && one.size() == 1);
  size_t iok = size_t(ok[0] - lens.Items().data()), iwarn = size_t(warn[0] - lens.Items().data());
  EXPECT_EQ(lens.Count(iok), "1,234");
  EXPECT_EQ(lens.Count(iwarn), "1,234");
  // A mark of a single entity has no count at all, not a "1".
  EXPECT_EQ(lens.Count(size_t(one[0] - lens.Items().data())), "");
  // Each count's text starts at its mark's right edge plus 5, or plus 16
  // after a status mark.
  auto labelAt = [&](size_t i) {
    draw::Point c = lens.Centre(i);
    float right = std::round(c.X) + lens.Radius(i);
    // Stays at -1 when no text starts within 60 units to the right and 10 above or below the
    // centre, so a missing label fails both comparisons.
    float best = -1;
    for (const draw::Command& cmd : list.Commands())
      if (cmd.Kind == draw::KindText && std::abs(cmd.P0.Y - c.Y) < 10 && cmd.P0.X > c.X && cmd.P0.X < c.X + 60)
        best = cmd.P0.X - right;
    return best;
  };
  EXPECT_EQ(labelAt(iok), 5);
  EXPECT_EQ(labelAt(iwarn), 16);
}

// The lone mark has a radius of 3 but answers up to 6 units from its centre, so small marks are
// easier to point at. Hit() names a single entity and GroupAt() a group; at one point at most one
// of them gives a result.
TEST_F(Geo, PickingFindsTheTopmostMarkWithinReach) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("lone"), 0, -90));
  spot(cs, "g", 20, 0, 90);
  commit(std::move(cs));
  open();
  settle();
  auto lone = marksAt(lens, 0, -90), group = marksAt(lens, 0, 90);
  ASSERT_TRUE(lone.size() == 1 && group.size() == 1);
  draw::Point lc = lens.Centre(size_t(lone[0] - lens.Items().data()));
  draw::Point gc = lens.Centre(size_t(group[0] - lens.Items().data()));
  struct {
    const char* name;
    draw::Point at;
    std::optional<std::string> hit;
    bool group;
  } cases[] = {
      {"6 units from a radius-3 mark", {lc.X + 6, lc.Y}, host("lone"), false},
      {"6.5 units away", {lc.X + 6.5f, lc.Y}, std::nullopt, false},
      {"a group mark", gc, std::nullopt, true},
      {"outside the map area", {-5, -5}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = lens.Hit(c.at);
    EXPECT_EQ(h.has_value(), c.hit.has_value());
    if (h && c.hit) {
      EXPECT_EQ(*h, model::EntityRef(*c.hit));
    }
    auto g = lens.GroupAt(c.at);
    EXPECT_EQ(g.has_value(), c.group);
    if (g) {
      EXPECT_EQ(g->Size(), 20u);
      // All twenty have the same status, so the lowest ref leads.
      EXPECT_EQ(g->Lead(), model::EntityRef(host("g0")));
    }
  }
  // ScreenOf a group's member is the group's centre.
  auto s = lens.ScreenOf(model::EntityRef(host("g7")));
  ASSERT_TRUE(s);
  // Exactly equal, because the member is resolved to its group's mark, whose centre was read
  // above.
  EXPECT_EQ(s->X, gc.X);
  EXPECT_EQ(s->Y, gc.Y);
  EXPECT_FALSE(lens.ScreenOf(model::EntityRef(host("nobody"))));
}

// The largest critical spot must still end on top, which shows that status is weighed before size.
// Between the two healthy spots the smaller is drawn later, so that a big disc does not hide it.
TEST_F(Geo, WorseThenSmallerMarksAreDrawnOnTop) {
  model::ChangeSet cs;
  spot(cs, "bigcrit", 30, 30, -90, model::StatusLevel::Crit);
  spot(cs, "small", 2, 30, 0);
  spot(cs, "big", 30, 30, 90);
  spot(cs, "smallwarn", 2, -30, 0, model::StatusLevel::Warn);
  commit(std::move(cs));
  open();
  settle();
  // Where each mark's disc comes in the list.
  auto fillAt = [&](double lat, double lon) {
    auto ms = marksAt(lens, lat, lon);
    EXPECT_EQ(ms.size(), 1u);
    draw::Point c = lens.Centre(size_t(ms[0] - lens.Items().data()));
    auto cmds = list.Commands();
    // Commands paint in list order, so a higher index lies on top. A disc is recognised by the
    // centre of its rectangle, to within a unit.
    for (size_t k = 0; k < cmds.size(); k++)
      if (cmds[k].Kind == draw::KindFill && std::abs(cmds[k].Rect.X + cmds[k].Rect.W / 2 - c.X) < 1 &&
          std::abs(cmds[k].Rect.Y + cmds[k].Rect.H / 2 - c.Y) < 1)
        return int(k);
    return -1;
  };
  int big = fillAt(30, 90), small = fillAt(30, 0), warn = fillAt(-30, 0), crit = fillAt(30, -90);
  EXPECT_LT(big, small);
  EXPECT_LT(small, warn);
  EXPECT_LT(warn, crit);
}

// The drawing order is the stable order of ghost first, better status
// first, then larger first, through every stage of a regroup: marks and
// ghosts in flight, and the live marks once the ghosts are gone.
TEST_F(Geo, TheDrawingOrderHoldsThroughARegroup) {
  model::ChangeSet cs;
  // The twelve spots stand 2 degrees apart in three rows of four. Spot k holds k % 5 + 2 entities,
  // so from 2 to 6, and starts k places into this list of statuses.
  const model::StatusLevel levels[] = {model::StatusLevel::OK, model::StatusLevel::Warn, model::StatusLevel::Crit,
                                       model::StatusLevel::Unknown, model::StatusLevel::Down};
  // Spots of several sizes close together, so that they group when zoomed
  // out and fan out when zoomed in; statuses vary within and across spots.
  for (int k = 0; k < 12; k++)
    for (int i = 0; i <= k % 5 + 1; i++)
      cs.Upserts.push_back(placed(host("s" + std::to_string(k) + "_" + std::to_string(i)), 10 + 2 * (k / 4),
                                  10 + 2 * (k % 4), true, levels[(k + i) % 5]));
  commit(std::move(cs));
  open();
  at(12, 13);
  auto expected = [&] {
    std::vector<int32_t> want(lens.Items().size());
    for (size_t i = 0; i < want.size(); i++) want[i] = int32_t(i);
    // Stable, so marks equal in all three respects keep their item order; without that the exact
    // comparison with the lens's order would depend on chance.
    std::stable_sort(want.begin(), want.end(), [&](int32_t a, int32_t b) {
      const Item &x = lens.Items()[size_t(a)], &y = lens.Items()[size_t(b)];
      if (x.ghost != y.ghost) return x.ghost;
      if (x.worst != y.worst) return x.worst < y.worst;
      return x.r > y.r;
    });
    return want;
  };
  auto order = [&] { return std::vector<int32_t>(lens.Order().begin(), lens.Order().end()); };
  bool ghosts = false, statuses = false;
  for (int step : {-1, -1, 1, 1, -2}) {
    SCOPED_TRACE(step);
    lens.ZoomStep(step);
    int was = lens.Level();
    // Leaves at the first change of level, so the order is read while marks and ghosts are still
    // on their way, and again below once they rest.
    for (int i = 0; i < 400 && lens.Level() == was; i++) {
      draw();
      lens.Step(base::Millisecond, th);
    }
    ASSERT_NE(lens.Level(), was);
    // Notes whether ghosts and differing statuses ever occurred. Without them the order could hold
    // for lack of anything to sort, which the last two assertions rule out.
    ghosts |= lens.Items().size() > size_t(lens.Live());
    for (const Item& it : lens.Items()) statuses |= it.worst != lens.Items()[0].worst;
    EXPECT_EQ(order(), expected());
    settle();
    EXPECT_EQ(lens.Items().size(), size_t(lens.Live()));
    EXPECT_EQ(order(), expected());
  }
  EXPECT_TRUE(ghosts);
  EXPECT_TRUE(statuses);
}

// The groups cover the cases in turn: a single point, a region, two entities far apart, and a ref
// that is not on the map. Each starts from the home zoom t, hence the return home in between.
TEST_F(Geo, ExpandZoomsInAtLeastAnOctave) {
  model::ChangeSet cs;
  spot(cs, "one", 4, 10, 10);
  for (int i = 0; i < 8; i++) cs.Upserts.push_back(placed(host("eu" + std::to_string(i)), 40 + i, -5 + 4 * i));
  commit(std::move(cs));
  open();
  settle();
  double t = lens.Camera().Target().LogZoom;
  std::vector<model::EntityRef> one, wide;
  for (int i = 0; i < 4; i++) one.push_back(model::EntityRef(host("one" + std::to_string(i))));
  for (int i = 0; i < 8; i++) wide.push_back(model::EntityRef(host("eu" + std::to_string(i))));
  lens.Expand(lens::Group{one});
  // One spot has no extent to fit, so the flight's minimum applies: 2,000 × 2^(1/4) is about
  // 2,378.41, just above this bound.
  EXPECT_GE(lens.Camera().Target().LogZoom, std::log(2378.4));
  settle();
  lens.Home();
  settle();
  lens.Expand(lens::Group{wide});
  double fit = lens.Camera().Target().LogZoom;
  // An octave doubles the zoom, which adds ln 2 to its logarithm.
  EXPECT_GE(fit, t + std::numbers::ln2 - 1e-9);
  // A spread that fits a third of the map only a little deeper zooms exactly one octave.
  std::vector<model::EntityRef> world{model::EntityRef(host("eu0")), model::EntityRef(host("one0"))};
  lens.Home();
  settle();
  lens.Expand(lens::Group{world});
  EXPECT_NEAR(lens.Camera().Target().LogZoom, t + std::numbers::ln2, 1e-9);
  // A ref not on the map: nothing.
  std::vector<model::EntityRef> gone{model::EntityRef(host("nobody"))};
  lens.Home();
  settle();
  lens.Expand(lens::Group{gone});
  // The target is still home's: the call has not started a flight.
  EXPECT_NEAR(lens.Camera().Target().LogZoom, t, 1e-9);
}

TEST_F(Geo, TheHeadAndTheEmptyNotice) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("one"), 53.35, -6.26));
  // These two lie at the extremes of latitude and longitude. They must count as places like any
  // other once the filter is lifted.
  cs.Upserts.push_back(placed(host("north"), 90, 180));
  cs.Upserts.push_back(placed(host("south"), -90, -180));
  commit(std::move(cs));
  auto f = data::ParseFilter("name~one");
  ASSERT_TRUE(f);
  // Set before opening, so that the very first build already filters. The two entities it drops
  // are not reported as lacking a place.
  view.Filter = std::make_shared<data::Filter>(std::move(*f));
  open();
  std::string dump = draw();
  EXPECT_EQ(lens.Title(), "1 entity on the map");
  EXPECT_EQ(lens.Description(), "  \u00b7  1 place");
  EXPECT_EQ(dump.find("No entity"), std::string::npos);

  auto none = data::ParseFilter("name~nobody");
  ASSERT_TRUE(none);
  view.Filter = std::make_shared<data::Filter>(std::move(*none));
  lens.Update(view);
  dump = draw();
  EXPECT_NE(dump.find("No entity that passes the filter has a place"), std::string::npos) << dump;
  // No filter at all lets everything pass, so all three come back.
  view.Filter = nullptr;
  lens.Update(view);
  EXPECT_EQ(lens.Title(), "3 entities on the map");
  EXPECT_EQ(lens.Description(), "  \u00b7  3 places");
}

TEST_F(Geo, AHundredThousandOnOneSpotAreOneMark) {
  model::ChangeSet cs;
  spot(cs, "h", 100000, 1.35, 103.82);
  commit(std::move(cs));
  open();
  at(1.35, 103.82);
  // Past the fan-out zoom, so it is the size, far above 1,000, that keeps the spot in one mark.
  ASSERT_GE(lens.Level(), 22);
  ASSERT_EQ(lens.Live(), 1);
  EXPECT_EQ(lens.Items()[0].size(), 100000);
  EXPECT_EQ(lens.Count(0), "100,000");
  ASSERT_TRUE(lens.GroupAt(lens.Centre(0)));
  EXPECT_EQ(lens.GroupAt(lens.Centre(0))->Size(), 100000u);
}

// Follows one gesture through: a move without a press is refused, a press starts the drag, and
// after the release the same move is refused again. Wheel and pinch then act on the zoom alone.
TEST_F(Geo, PointerDragsWheelsAndPinches) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("a"), 0, 0));
  commit(std::move(cs));
  open();
  settle();
  draw::Rect a = lens.Area();
  draw::Point mid{a.X + a.W / 2, a.Y + a.H / 2};
  auto ev = [](input::Kind k, draw::Point p) {
    input::Event e;
    e.Kind = k;
    e.Pos = {p.X, p.Y};
    return e;
  };
  input::Event down = ev(input::Kind::PointerDown, mid);
  down.Button = 3;
  EXPECT_FALSE(lens.Handle(down)) << "the right button does not drag";
  down.Button = 1;
  EXPECT_FALSE(lens.Handle(ev(input::Kind::PointerMove, mid))) << "no drag yet";
  ASSERT_TRUE(lens.Handle(down));
  scene::Vec before = lens.Camera().Place().Center;
  input::Event move = ev(input::Kind::PointerMove, {mid.X + 40, mid.Y});
  move.Delta = {40, 0};
  EXPECT_TRUE(lens.Handle(move));
  // The map goes along with the pointer, so dragging to the right brings a smaller X to the
  // centre.
  EXPECT_LT(lens.Camera().Place().Center.X, before.X);
  EXPECT_TRUE(lens.Handle(ev(input::Kind::PointerUp, mid)));
  EXPECT_FALSE(lens.Handle(move));

  input::Event wheel = ev(input::Kind::Wheel, mid);
  wheel.Delta = {0, 1};
  double z = lens.Camera().Target().LogZoom;
  EXPECT_TRUE(lens.Handle(wheel));
  // A wheel delta of 1 adds WheelZoom to the log zoom. The target is read, so the camera need not
  // have moved yet.
  EXPECT_NEAR(lens.Camera().Target().LogZoom, z + th.Motion.WheelZoom, 1e-6);
  wheel.Pos = {a.X - 1, a.Y};
  EXPECT_FALSE(lens.Handle(wheel)) << "outside the map area";
  input::Event pinch = ev(input::Kind::Pinch, mid);
  pinch.Scale = 0;
  EXPECT_FALSE(lens.Handle(pinch));
  pinch.Scale = 2;
  z = lens.Camera().Target().LogZoom;
  EXPECT_TRUE(lens.Handle(pinch));
  // A pinch works by the logarithm of its scale, so doubling adds ln 2 times PinchZoom.
  EXPECT_NEAR(lens.Camera().Target().LogZoom, z + th.Motion.PinchZoom * std::log(2.0), 1e-6);
}

}  // namespace
}  // namespace vantrel::geolens::testing
