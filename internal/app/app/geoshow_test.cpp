// geo.show on the real application over a world whose store has a
// gazetteer: places by name or point, the focus and its note, the check and
// completion of place, and placeNamed; the geo lens registered in each pane
// and taking the line and trail modes.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/app/app/app.h"
#include "internal/app/app/geoshow.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/draw/list.h"
#include "internal/geo/geo.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/lens/geo/geo.h"
#include "internal/text/texttest/texttest.h"
#include "sdk/model/gazetteer.h"

namespace vantrel::app {
namespace {

// With placed false the entity keeps the default Place, which geo.show's note relies on being
// unknown.
model::Entity placedEnt(std::string_view id, bool placed, std::string name = "") {
  model::Entity e;
  e.Ref = *model::NewEntityRef("sys", "host", id);
  e.Kind = model::Kind("host");
  e.Name = std::move(name);
  e.Source = model::ModuleID("sys");
  e.Status.Level = model::StatusLevel::OK;
  if (placed) e.Place = {35.68f, 139.69f, true, model::PlaceSource::Module};
  return e;
}

// The name "10,20" sits at 1, 2 on purpose: a lookup that read it as a point would land elsewhere
// and fail.
kernel::Places places() {
  return {{}, {{"eu-west-1", {53.35f, -6.26f, true}}, {"10,20", {1, 2, true}}, {"Ashburn", {39.04f, -77.49f, true}}}};
}

// The same places go to the world's store and to the application's configuration, because
// findPlace reads the configuration while the store has its own gazetteer. The constructor takes
// the places as a parameter so that NoPlaces can run the same set-up with none.
struct GeoShow : ::testing::Test {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  std::unique_ptr<app> a =
      std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock(), texttest::Shared()));
  model::EntityRef placed = *model::NewEntityRef("sys", "host", "tokyo");
  model::EntityRef lost = *model::NewEntityRef("sys", "host", "lost");

  explicit GeoShow(kernel::Places configured = places()) {
    std::shared_ptr<const model::Gazetteer> g;
    // Without names the store gets a null gazetteer, the same case in which geoshow.cpp's own
    // helper returns none.
    if (!configured.Names.empty()) g = model::NewGazetteer(configured.Attributes, configured.Names);
    w = std::make_unique<world>(std::vector<modhost::Instance>{{model::ModuleID("sys"), "file", nullptr, {}}},
                                model::StoreOptions{.Places = std::move(g)}, bus, log, base::SystemClock());
    a->world = w.get();
    a->config.Places = std::move(configured);
    // No window is opened here, so the pane's size is given by hand.
    p().w = 960;
    p().h = 600;
    model::ChangeSet cs;
    cs.Upserts = {placedEnt("tokyo", true), placedEnt("lost", false, "Lost host"), placedEnt("nameless", false)};
    // Submitting only hands the changes over; the syncWhy after it brings them into the pane's
    // view, where geoShow looks entities up.
    EXPECT_FALSE(w->coal().Submit(base::Background(), model::ModuleID("sys"), std::move(cs)));
    (void)a->syncWhy();
  }
  pane& p() { return a->current(); }
  // Draws the geo lens once, which carries out a move waiting for its layout.
  scene::Place drawn() {
    draw::List list;
    lens::Frame f;
    f.Content = {0, 0, 960, 500};
    p().geo->Draw(list, a->th, f);
    return p().geo->Camera().Target();
  }
};

// Expected centres go through the same projection as the map, so the cases can be written in
// degrees.
geo::XY at(float lat, float lon) { return geo::Project(lat, lon); }

// The cases cover a name in its own case and in another, a point with a plain space, a no-break
// space and a tab around its numbers, explicit plus signs, and the far corner 90, 180, which is
// still in range.
TEST_F(GeoShow, FliesToANamedPlaceOrAPoint) {
  ASSERT_NE(p().geo, nullptr);
  EXPECT_EQ(p().lenses.Get("geo")->Lens.get(), static_cast<lens::Lens*>(p().geo));
  struct {
    const char* place;
    geo::XY want;
  } cases[] = {
      {"eu-west-1", at(53.35f, -6.26f)},
      {"EU-West-1", at(53.35f, -6.26f)},
      {"53.35, -6.26", at(53.35f, -6.26f)},
      {" 53.35 ,\u00a0-6.26\t", at(53.35f, -6.26f)},
      {"+1.5,+2.5", at(1.5f, 2.5f)},
      {"10,20", at(1, 2)},  // a configured name that looks like a point
      {"90, 180", at(90, 180)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    // Going back to topology first makes the lens check below prove that geo.show switched, not
    // that the last round left geo in front.
    ASSERT_FALSE(a->runCommand("lens.topology", {}));
    ASSERT_FALSE(a->runCommand("geo.show", {{"place", c.place}}));
    EXPECT_EQ(p().lensName(), "geo");
    // The target is read, not the camera's present position, so the flight need not finish.
    scene::Place t = drawn();
    EXPECT_NEAR(t.Center.X, c.want.X, 1e-9);
    EXPECT_NEAR(t.Center.Y, c.want.Y, 1e-9);
    EXPECT_TRUE(p().note.empty()) << p().note;
  }
}

// Each text fails at its own step: "53.35" has no comma, ", " has two empty halves, 1e39 does not
// fit a 32-bit float, and 91 and 180.5 lie past the ends of latitude and longitude.
TEST_F(GeoShow, RefusesWhatIsNeitherANameNorAPoint) {
  for (const char* bad : {"91, 0", "53.35", "53.35,-6.26,1", ", ", "1e39, 0", "nan, 0", "inf, 0", "0, 180.5", "nowhere"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(findPlace(*a, bad));
    base::Error err = checkPlace(*a, bad);
    EXPECT_EQ(err.Text(), "want a place config names, or lat, lon");
    ASSERT_FALSE(a->runCommand("lens.topology", {}));
    // A true result is an error here. The lens staying on topology shows that the command's
    // function, which would have visited geo, did not run.
    EXPECT_TRUE(a->runCommand("geo.show", {{"place", bad}}));
    EXPECT_EQ(p().lensName(), "topology") << "refused before it runs";
  }
}

TEST_F(GeoShow, FocusesARefAndSaysWhenItHasNoPlace) {
  // Both: focused and flown to the place.
  ASSERT_FALSE(a->runCommand("geo.show", {{"ref", lost.String()}, {"place", "Ashburn"}}));
  // The host has no place, yet no note is expected: geoShow returns after handling the place,
  // before it looks the entity up.
  EXPECT_EQ(p().focus, lost);
  EXPECT_TRUE(p().note.empty());
  scene::Place t = drawn();
  EXPECT_NEAR(t.Center.X, at(39.04f, -77.49f).X, 1e-9);

  struct {
    const char* ref;
    const char* note;
  } cases[] = {
      {"sys/host/lost", "Lost host has no place, so Geo cannot show it"},
      {"sys/host/nameless", "nameless has no place, so Geo cannot show it"},
      {"sys/host/tokyo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // Cleared so that a note found below comes from this round; the tokyo case expects none.
    p().note.clear();
    ASSERT_FALSE(a->runCommand("lens.topology", {}));
    ASSERT_FALSE(a->runCommand("geo.show", {{"ref", c.ref}}));
    EXPECT_EQ(p().lensName(), "geo");
    EXPECT_EQ(p().focus, model::EntityRef(c.ref));
    EXPECT_EQ(p().note, c.note);
  }
  // Neither: switched, the focus kept, no note.
  p().note.clear();
  ASSERT_FALSE(a->runCommand("lens.topology", {}));
  ASSERT_FALSE(a->runCommand("geo.show", {}));
  EXPECT_EQ(p().lensName(), "geo");
  // The focus is still tokyo from the last case of the loop, since a call without ref visits geo
  // from the present place.
  EXPECT_EQ(p().focus, placed);
  EXPECT_TRUE(p().note.empty());
  // A ref outside the world is refused.
  EXPECT_TRUE(a->runCommand("geo.show", {{"ref", "sys/host/nobody"}}));
}

TEST_F(GeoShow, CompletesAndNamesConfiguredPlaces) {
  // An entry already in the list shows that placeNames appends to it and does not replace it.
  std::vector<std::string> names{"kept"};
  placeNames(*a, names);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "10,20", "Ashburn", "eu-west-1"}));
  EXPECT_EQ(placeNamed(*a, "EU-WEST-1"), "eu-west-1");
  EXPECT_EQ(placeNamed(*a, "ashburn"), "Ashburn");
  // A point that findPlace would accept has no display name, even one that matches eu-west-1's
  // coordinates.
  EXPECT_FALSE(placeNamed(*a, "53.35, -6.26"));
}

// An empty configuration makes gazetteer return null, so names are unknown while points still
// work.
struct NoPlaces : GeoShow {
  NoPlaces() : GeoShow(kernel::Places{}) {}
};

TEST_F(NoPlaces, OfferNoNamesYetReadPoints) {
  std::vector<std::string> names;
  placeNames(*a, names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(placeNamed(*a, "eu-west-1"));
  EXPECT_FALSE(findPlace(*a, "eu-west-1"));
  EXPECT_TRUE(findPlace(*a, "53.35, -6.26"));
  // Nor without the world wiring.
  a->world = nullptr;
  EXPECT_TRUE(findPlace(*a, "53.35, -6.26"));
}

TEST_F(GeoShow, EveryPaneTakesTheLineAndTrailModes) {
  // A second pane is opened so that useGeo is seen to reach more than the current one.
  ASSERT_FALSE(a->openView());
  a->useGeo(kernel::Geo{"selection", "all"});
  for (auto& q : a->panes) {
    ASSERT_NE(q->geo, nullptr);
    EXPECT_EQ(q->geo->Lines(), geolens::LineMode::Selection);
    EXPECT_EQ(q->geo->Trails(), geolens::TrailMode::All);
  }
  // Unknown names fall back to the first entry of each table in lensbar.cpp: all for lines,
  // selection for trails. Both differ from what was set just before, so leftover modes would fail.
  a->useGeo(kernel::Geo{"sideways", "nowhere"});
  for (auto& q : a->panes) {
    EXPECT_EQ(q->geo->Lines(), geolens::LineMode::All);
    EXPECT_EQ(q->geo->Trails(), geolens::TrailMode::Selection);
  }
  // Separate lens objects, so the modes above were set on each pane and not seen twice through one
  // shared map.
  EXPECT_NE(a->panes[0]->geo, a->panes[1]->geo);
}

// The world step records moves in its trail store and hands the store to
// the window's map, which then draws the focus's trail.
TEST_F(GeoShow, MovesThroughTheWorldReachTheMapAsTrails) {
  ASSERT_FALSE(a->runCommand("geo.show", {{"ref", placed.String()}}));
  for (int s = 1; s <= 3; s++) {
    model::ChangeSet cs;
    model::Entity e = placedEnt("tokyo", true);
    // Each round starts from a fresh entity, so the longitudes are 140.69, 141.69 and 142.69, each
    // differing from the one before and from the fixture's 139.69.
    e.Place.Lon += float(s);
    cs.Upserts.push_back(std::move(e));
    ASSERT_FALSE(w->coal().Submit(base::Background(), model::ModuleID("sys"), std::move(cs)));
    (void)a->syncWhy();
  }
  // Compared by address: the map must read the world's own store, not a copy that would miss later
  // moves.
  EXPECT_EQ(p().geo->TrailStore(), &w->trails());
  ASSERT_EQ(p().geo->TrailRefs().size(), 1u);
  EXPECT_EQ(p().geo->TrailRefs()[0], placed);
  draw::List list;
  lens::Frame f;
  f.Content = {0, 0, 960, 500};
  // The window runs from one second after the epoch to an hour from now, so moves stamped at the
  // real time of the run fall inside it.
  f.Window = {model::TimePoint(std::chrono::seconds(1)), std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                             std::chrono::system_clock::now() + std::chrono::hours(1))};
  p().geo->Draw(list, a->th, f);
  int segments = 0;
  // The whole condition is added as 0 or 1, so this counts lines of width 1.5, the mark by which
  // the test tells trail segments from other drawing.
  for (const draw::Command& c : list.Commands()) segments += c.Kind == draw::KindLine && c.Width == 1.5f;
  EXPECT_GE(segments, 2);
}

// The shell over real lenses and a world of twelve hosts in Amsterdam and
// one in Tokyo, drawn until the map has settled.
struct placedShell {
  shellRig r{1, 1280, 800, true};
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  world w{std::vector<modhost::Instance>{{model::ModuleID("sys"), "file", nullptr, {}}}, model::StoreOptions{}, bus,
          log, base::SystemClock()};
  app& a = r.a();
  pane& p = a.current();
  model::EntityRef tokyo = *model::NewEntityRef("sys", "host", "tokyo");

  placedShell() {
    // The rig's application takes this world before the first frame, so that frame can already
    // show the hosts submitted below.
    a.world = &w;
    model::ChangeSet cs;
    for (int i = 0; i < 12; i++) {
      model::Entity e = placedEnt("ams-" + std::to_string(i), true);
      e.Place.Lat = 52.37f;
      e.Place.Lon = 4.90f;
      cs.Upserts.push_back(std::move(e));
    }
    cs.Upserts.push_back(placedEnt("tokyo", true));
    EXPECT_FALSE(w.coal().Submit(base::Background(), model::ModuleID("sys"), std::move(cs)));
    frames(1);
  }
  void frames(int n) {
    for (int i = 0; i < n; i++) {
      // The clock is moved by hand, so animations advance 16 ms a frame however fast the test
      // runs: 120 frames are 1.92 s and 300 are 4.8 s.
      r.clock.Advance(std::chrono::milliseconds(16));
      EXPECT_FALSE(r.lp->pass(true));
    }
  }
};

// A click on a group mark in the window: the map flies in past the zoom
// where the group's members, all on one spot, fan out, and the focus stays.
TEST(GeoClick, AGroupMarkFliesInAndTheFocusStays) {
  placedShell s;
  ASSERT_NE(s.r.real, nullptr);
  pane& p = s.p;
  ASSERT_FALSE(s.a.runCommand("lens.geo", {}));
  s.frames(120);
  // Set directly on the pane, so the later check can tell a focus that stayed from one the click
  // took.
  p.focus = s.tokyo;
  ASSERT_NE(p.geo, nullptr);
  // The group is found by its label, "12", since the order of marks is not something to rely on.
  // It stays empty if the twelve were not gathered under one mark.
  std::optional<draw::Point> at;
  for (size_t i = 0; i < size_t(p.geo->Live()); i++)
    if (p.geo->Count(i) == "12") at = p.geo->Centre(i);
  ASSERT_TRUE(at) << "no mark of the twelve among " << p.geo->Live() << " placed " << p.geo->Placed();
  const double before = p.geo->Camera().Target().LogZoom;
  // LogZoom is a natural logarithm, so the limit is too. Starting below it makes the later check
  // prove that the click zoomed in.
  ASSERT_LT(before, std::log(2378.4));
  input::Event ev;
  ev.Pos = {at->X, at->Y};
  ev.Button = 1;
  // The events go through the application's own handler in the order a real click gives them, all
  // at the mark's centre.
  for (input::Kind k : {input::Kind::PointerMove, input::Kind::PointerDown, input::Kind::PointerUp}) {
    ev.Kind = k;
    s.a.handle(ev);
  }
  EXPECT_GE(p.geo->Camera().Target().LogZoom, std::log(2378.4) - 1e-3);
  EXPECT_EQ(p.focus, s.tokyo);
  EXPECT_EQ(p.lensName(), "geo");
}

// The strip's zoom is the front lens's own: the topology camera's, the map's
// over the whole Earth (1× at home, more at street level), none for the grid.
TEST(StripZoom, EachLensShowsItsOwn) {
  placedShell s;
  ASSERT_NE(s.r.real, nullptr);
  // Takes the text after "zoom " to the end of the strip, or an empty string when the strip shows
  // no zoom, as for the grid.
  auto zoom = [&] {
    const std::string& right = s.a.strip.Right;
    size_t at = right.find("zoom ");
    return at == std::string::npos ? std::string() : right.substr(at + 5);
  };
  // Expected values go through the strip's own formatter, so both sides are rounded alike.
  auto shown = [](double z) {
    std::string out;
    appendZoom(out, z);
    return out;
  };
  s.frames(2);
  EXPECT_EQ(zoom(), shown(s.p.cam->Zoom()));
  ASSERT_FALSE(s.a.runCommand("lens.geo", {}));
  s.frames(300);
  // The two escaped bytes are the × sign in UTF-8.
  EXPECT_EQ(zoom(), "1.00\xc3\x97") << "the whole Earth";
  ASSERT_FALSE(s.a.runCommand("geo.show", {{"ref", s.tokyo.String()}}));
  s.frames(300);
  ASSERT_GT(s.p.geo->Camera().Zoom(), 100) << "the map flew in";
  // The strip shows Magnification, not the camera's raw zoom; the two have different scales, hence
  // the separate limits around this line.
  EXPECT_EQ(zoom(), shown(s.p.geo->Magnification()));
  EXPECT_GT(s.p.geo->Magnification(), 10);
  EXPECT_NE(zoom(), shown(s.p.cam->Zoom()));
  ASSERT_FALSE(s.a.runCommand("lens.grid", {}));
  s.frames(2);
  EXPECT_EQ(zoom(), "");
  EXPECT_TRUE(s.a.strip.Right.ends_with(" entities")) << s.a.strip.Right;
}

}  // namespace
}  // namespace vantrel::app
