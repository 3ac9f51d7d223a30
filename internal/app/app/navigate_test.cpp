// Places and history on the real application: taking and showing places,
// back and forward, and the camera anchors over the twelve laid-out hosts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "internal/app/apptest/shell_rig.h"
#include "internal/app/feeds/event_feed.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "internal/lens/topology/pane.h"
#include "internal/lens/detail/detail.h"
#include "internal/lens/fake.h"
#include "internal/ui/ui.h"
#include "internal/scene/camera.h"

namespace vantrel::app {
namespace {

// Records what reaches the flow hooks.
struct flowHooks : recordingHooks {
  // Given back for every pane. here() turns to this hook only while flow is the lens in front and
  // the pane has no p.flow of its own.
  std::string resolved;
  // Each text show() passes on, in order, so an empty list proves the hook was not reached.
  std::vector<std::string> wanted;
  std::string flowChoice(pane&) override { return resolved; }
  void wantFlow(pane&, const std::string& text) override { wanted.push_back(text); }
};

model::EntityRef hostRef(const char* name) { return *model::NewEntityRef("demo", "host", name); }

// here() reports Target(), the end of a flight, and not the point the camera has reached. A place
// taken in mid-flight therefore leads back to the destination.
TEST(Navigate, HereTakesWhereTheCameraIsHeadedAndOnlyTheFrontLensesFields) {
  shellRig r;
  flowHooks h;
  app& a = r.a();
  a.hooks = &h;
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  scene::Place dest{{40, -7}, 1.5};
  p.cam->FlyTo(dest, 0);
  r.clock.Advance(std::chrono::milliseconds(16));
  ASSERT_FALSE(r.lp->pass(false));
  // Without a flight still under way the next check would prove nothing, as the camera's position
  // and its target would be the same.
  ASSERT_FALSE(p.cam->Settled());
  EXPECT_EQ(a.here().Camera, dest);

  // The pane still holds a comparison; only the compare lens reports it.
  p.other = hostRef("web-2");
  p.ago = base::Hour;
  p.swapped = true;
  // here() copies Other, Ago and Swapped only when the lens name is "compare". With topology in
  // front they keep their defaults, though the pane's own fields are set.
  nav::Place at = a.here();
  EXPECT_EQ(at.Lens, "topology");
  EXPECT_TRUE(at.Other.empty());
  EXPECT_EQ(at.Ago, base::Duration());
  EXPECT_FALSE(at.Swapped);
  EXPECT_EQ(at.Window, a.win);

  // Flow in front: the resolved choice, none for the zero choice.
  nav::Place flow = at;
  flow.Lens = "flow";
  a.show(flow);
  ASSERT_EQ(p.lensName(), "flow");
  EXPECT_EQ(a.here().Flow, "");
  h.resolved = "netflow/bytes";
  EXPECT_EQ(a.here().Flow, "netflow/bytes");
}

// show() takes the stage's base lens when the name is unknown, when detail has no focus or when a
// comparison can't be formed. The remaining fields of the place are applied all the same.
TEST(Navigate, ShowFallsBackToTheBaseLensAndLeavesWhatItNeedNotTouch) {
  shellRig r;
  flowHooks h;
  app& a = r.a();
  a.hooks = &h;
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  // The grid becomes the base lens first. A fallback to topology, where a new pane starts, would
  // then be told apart from one to the real base lens.
  nav::Place grid = a.here();
  grid.Lens = "grid";
  a.show(grid);
  ASSERT_EQ(p.lensName(), "grid");
  struct {
    const char* name;
    const char* lens;
    const char* focus;
  } cases[] = {{"detail without a focus", "detail", ""}, {"unknown lens", "nope", "demo/host/web-1"}, {"no lens", "", ""}};
  for (const auto& c : cases) {
    nav::Place to = a.here();
    to.Lens = c.lens;
    to.Focus = model::EntityRef(c.focus);
    a.show(to);
    EXPECT_EQ(p.lensName(), "grid") << c.name;
    EXPECT_EQ(p.stage->Back().Name, "grid") << c.name;
  }
  // The same camera starts no flight; an empty Flow reaches no flow hook.
  scene::Place target = p.cam->Target();
  a.show(a.here());
  // show() calls FlyTo and sets p.moved only when the wanted camera differs from the present
  // target. Marking an unchanged camera as moved would stop new placements from framing
  // themselves.
  EXPECT_TRUE(p.cam->Settled());
  EXPECT_EQ(p.cam->Target(), target);
  EXPECT_FALSE(p.moved);
  EXPECT_TRUE(h.wanted.empty());
  nav::Place flow = a.here();
  flow.Flow = "netflow/bytes";
  a.show(flow);
  // The place names the grid, yet its Flow is handed on: show() looks only at whether the text is
  // empty, not at the lens.
  EXPECT_EQ(h.wanted, std::vector<std::string>{"netflow/bytes"});
  // A camera that is not finite is ignored.
  nav::Place bad = a.here();
  bad.Camera.Center.X = std::numeric_limits<double>::quiet_NaN();
  a.show(bad);
  // finite() turns the NaN down before FlyTo is reached, so the camera keeps its earlier target
  // while the other fields of the place still apply.
  EXPECT_EQ(p.cam->Target(), target);
  // The window, filter and comparison fields are taken.
  nav::Place fixed = a.here();
  fixed.Window = timewin::Until(timewin::Time(std::chrono::hours(500000)), base::Hour, a.now());
  fixed.Filter = "status:warn";
  a.show(fixed);
  EXPECT_EQ(a.win, fixed.Window);
  EXPECT_EQ(p.filterText, "status:warn");
  EXPECT_NE(p.view.Filter, nullptr);
}

// Three visits from topology leave topology, grid and treemap behind and stream in front. Two
// steps back reach grid, one forward treemap, and two more back topology, with grid, treemap and
// stream now ahead.
TEST(Navigate, BackAndForwardCommandsWalkTheHistory) {
  shellRig r;
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  const char* lenses[] = {"grid", "treemap", "stream"};
  for (const char* l : lenses) ASSERT_FALSE(a.runCommand(std::string("lens.") + l, {})) << l;
  ASSERT_EQ(p.lensName(), "stream");
  EXPECT_EQ(p.history.BackList().size(), 3u);
  ASSERT_FALSE(a.runCommand("nav.back", {}));
  ASSERT_FALSE(a.runCommand("nav.back", {}));
  EXPECT_EQ(p.lensName(), "grid");
  ASSERT_FALSE(a.runCommand("nav.forward", {}));
  EXPECT_EQ(p.lensName(), "treemap");
  ASSERT_FALSE(a.runCommand("nav.back", {}));
  ASSERT_FALSE(a.runCommand("nav.back", {}));
  EXPECT_EQ(p.lensName(), "topology");
  // History answers false here, so back() never calls show(), and the three places ahead stay as
  // they were.
  ASSERT_FALSE(a.runCommand("nav.back", {}));  // nothing left: nothing happens
  EXPECT_EQ(p.lensName(), "topology");
  EXPECT_EQ(p.history.AheadList().size(), 3u);
  // A visit empties the forward list.
  ASSERT_FALSE(a.runCommand("lens.grid", {}));
  ASSERT_FALSE(a.runCommand("nav.forward", {}));
  EXPECT_EQ(p.lensName(), "grid");
}

// A pane over the twelve laid-out hosts.
struct laidOut {
  // The order of these members matters: a is bound from r and p from a. tw comes before r and so
  // is destroyed after it, which keeps the world alive as long as the application that points to
  // it.
  twelveWorld tw;
  shellRig r{1, 640, 400};
  app& a = r.a();
  pane& p = a.current();
  laidOut() {
    // The world must be set before the pass, since the tests read node positions as soon as the
    // fixture is built.
    a.world = tw.w.get();
    EXPECT_FALSE(r.lp->pass(true));
  }
  topology::Lens& topo() { return p.topo->Topology(); }
  scene::Vec pos(const model::EntityRef& ref) { return topo().PosOf(ref).first; }
};

// A kept place holds anchors: the focused host first, then the hosts nearest the camera's centre,
// each with the centre's offset from it. show() can then find the same view after the layout has
// changed.
TEST(Anchors, KeptPlacesComeBackAtTheSameOffsetAfterTheLayoutMoves) {
  laidOut w;
  ASSERT_EQ(w.topo().Nodes().Len(), 12);
  w.p.focus = hostRef("edge-4");
  nav::Place k = w.a.kept();
  EXPECT_EQ(k.Anchors[0].Ref, hostRef("edge-4"));
  std::vector<model::EntityRef> near;
  // Three are asked for because the focused host may be among them. It is the first anchor
  // already, so it is taken out, and at least two must remain to compare with anchors 1 and 2.
  w.topo().Nearest(k.Camera.Center, near, 3);
  near.erase(std::remove(near.begin(), near.end(), hostRef("edge-4")), near.end());
  ASSERT_GE(near.size(), 2u);
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(k.Anchors[i].Ref, near[i - 1]) << i;
    EXPECT_EQ(k.Anchors[i].Offset, k.Camera.Center.Sub(w.pos(near[i - 1]))) << i;
  }

  // Visit the grid, move every node alike, come back: the same offset.
  scene::Vec offset = k.Camera.Center.Sub(w.pos(hostRef("edge-4")));
  ASSERT_FALSE(w.a.runCommand("lens.grid", {}));
  // Add returns a new vector, so it is assigned back. With the host at P and the camera at C the
  // offset is C - P; once P moves by (30, -12), the restored centre must be C + (30, -12), not C.
  for (scene::Vec& v : w.topo().Nodes().Pos) v = v.Add({30, -12});
  w.a.back();
  EXPECT_EQ(w.p.lensName(), "topology");
  // pos() reads the host's new position, so an equal offset means that the camera followed the
  // host. A camera restored to its old coordinates would be off by (30, -12).
  scene::Vec got = w.p.cam->Target().Center.Sub(w.pos(hostRef("edge-4")));
  EXPECT_NEAR(got.X, offset.X, 1e-9);
  EXPECT_NEAR(got.Y, offset.Y, 1e-9);
  EXPECT_EQ(w.p.cam->Target().LogZoom, k.Camera.LogZoom);
  // Forward shows the grid again; its place was kept with anchors.
  w.a.forward();
  EXPECT_EQ(w.p.lensName(), "grid");
  // forward() hands kept() to the history before it shows the grid, so the last place in the back
  // list is the topology view, again anchored on its focus.
  EXPECT_EQ(w.p.history.BackList().back().Anchors[0].Ref, hostRef("edge-4"));
}

TEST(Anchors, GoneAnchorsFallToTheNextThenToFramingEverything) {
  laidOut w;
  nav::Place to = w.a.here();
  to.Anchors[0] = {hostRef("gone-1"), {1, 1}};
  to.Anchors[1] = {hostRef("data-2"), {5, -4}};
  w.a.show(to);
  // The first anchor is not in the world, so the second decides: the centre is data-2's position
  // plus (5, -4). The zoom comes from the place itself.
  EXPECT_EQ(w.p.cam->Target(), (scene::Place{w.pos(hostRef("data-2")).Add({5, -4}), to.Camera.LogZoom}));
  EXPECT_EQ(w.p.note, "");

  to.Anchors[1] = {hostRef("gone-2"), {5, -4}};
  w.p.note = "shown";
  w.a.show(to);
  // A note already on show is kept and the new message joined to it with "; ", so neither is lost.
  EXPECT_EQ(w.p.note, "shown; what this place showed has gone; framing everything");
  EXPECT_EQ(w.p.cam->Target(), w.topo().FitPlace(nullptr).first);
  // With the hosts laid out, a missing anchor counts as gone. The place is not left waiting, or it
  // could move the camera later.
  EXPECT_TRUE(w.p.waiting.Anchors[0].Ref.empty());
}

// Before there are nodes to anchor to, show() flies to the raw camera and the pane keeps the place
// in waiting. The first layout then settles it: fly to the anchor, or drop it if the view was
// panned meanwhile.
TEST(Anchors, APlaceShownBeforeTheWorldWaitsThenFliesUnlessThePersonMoved) {
  for (bool panned : {false, true}) {
    twelveWorld tw;
    shellRig r(1, 640, 400);
    app& a = r.a();
    ASSERT_FALSE(r.lp->pass(true));
    pane& p = a.current();
    nav::Place to = a.here();
    to.Camera = {{3, 4}, 0.5};
    to.Anchors[0] = {hostRef("web-3"), {10, 20}};
    a.show(to);
    EXPECT_EQ(p.cam->Target(), to.Camera) << panned;
    EXPECT_EQ(p.waiting, to) << panned;
    // A pan by hand must win over the waiting place, or the arriving world would pull the view
    // away from the person.
    if (panned) p.topo->Pan({1, 0}, false);
    a.world = tw.w.get();
    for (int i = 0; i < 3; i++) {
      r.clock.Advance(std::chrono::milliseconds(16));
      ASSERT_FALSE(r.lp->pass(true));
    }
    // The wait ends in both runs, by a flight or by being dropped, so a later layout can't bring
    // the place back.
    EXPECT_TRUE(p.waiting.Anchors[0].Ref.empty()) << panned;
    ASSERT_EQ(p.topo->Topology().Nodes().Len(), 12);
    scene::Place aimed{p.topo->Topology().PosOf(hostRef("web-3")).first.Add({10, 20}), 0.5};
    // One check serves both runs: unpanned, the target must equal web-3's position plus (10, 20)
    // at zoom 0.5; panned, it must differ.
    EXPECT_EQ(p.cam->Target() == aimed, !panned) << panned;
  }
}

TEST(Feeds, ANewPaneShowsTopologySettledAndTheLensAreaFollowsTheBar) {
  shellRig r;
  app& a = r.a();
  pane& p = a.current();
  EXPECT_EQ(p.lensName(), "topology");
  EXPECT_EQ(p.stage->Back().Name, "topology");
  EXPECT_TRUE(p.stage->Settled());
  draw::Rect with = p.content(a.th);
  p.ui.lensBar = false;
  draw::Rect without = p.content(a.th);
  EXPECT_EQ(with.Y, 26);
  EXPECT_EQ(without.Y, 0);
  // The bar takes 26 from the top only: Y drops from 26 to 0 and H grows by the same 26, so the
  // bottom edge stays where it is.
  EXPECT_EQ(without.H, with.H + 26);
  EXPECT_EQ(without.W, with.W);
}

// The limit is clamped to 0..500 and rounded up to a multiple of 50. For 120, (120 + 49) / 50 is 3
// in whole numbers, giving 150; 150 gives 3 as well and stays; 501 is first cut to 500.
TEST(Feeds, TheGridsLimitAsksForTopCellsInFifties) {
  struct {
    int64_t limit, top;
  } cases[] = {{120, 150}, {2000, 500}, {150, 150}, {1, 50}, {500, 500}, {501, 500}};
  for (const auto& c : cases) EXPECT_EQ(topCells(c.limit), c.top) << c.limit;
}

TEST(Feeds, WithoutABaseFeedEveryFeedIsAbsentAndPollsAnswerNothing) {
  shellRig r(1, 1280, 800, true);
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  EXPECT_EQ(p.series, nullptr);
  EXPECT_EQ(p.events, nullptr);
  ASSERT_FALSE(a.runCommand("lens.grid", {}));
  // follow() and close() both accept a null feed, which lets followBack() run unchanged in a pane
  // without feeds.
  a.followBack();
  EXPECT_FALSE(a.pollSeries());
  EXPECT_FALSE(a.pollEvents());
  // The detail adapter finds nothing before its lens is laid out.
  auto* loc = dynamic_cast<lens::Locator*>(p.lenses.Get("detail")->Lens.get());
  ASSERT_NE(loc, nullptr);
  EXPECT_FALSE(loc->ScreenOf(hostRef("web-1")));
  p.stop();  // nothing to close
}

// pollEvents() wants events only while stream is the base lens and the window is fixed. It polls
// the feed in the other cases too, passing wanted as false.
TEST(Feeds, TheStreamOverAFixedWindowFetchesAndHandsTheEventsOn) {
  shellRig r;
  app& a = r.a();
  // The feed has no module instances. That is enough here, because the test counts hand-overs and
  // not the events in them.
  a.setSeries(std::make_shared<seriesFeed>(std::vector<modhost::Instance>{}, std::make_shared<kernel::Logger>(r.log),
                                           r.clock));
  pane& p = a.current();
  ASSERT_NE(p.events, nullptr);
  EXPECT_EQ(p.series, a.feed);
  int handed = 0;
  p.stream.SetEvents = [&](std::vector<model::Event>) { handed++; };
  ASSERT_FALSE(a.runCommand("lens.stream", {}));
  ASSERT_TRUE(a.win.Live);
  // One quiet poll would prove little, since an answer can come some polls after it was asked for,
  // as the loop further down allows.
  for (int i = 0; i < 20; i++) EXPECT_FALSE(a.pollEvents());
  EXPECT_EQ(handed, 0);
  // A span of one hour that ended an hour ago, so it is no longer live and the same lens now wants
  // its events.
  a.win = timewin::Until(a.now() - std::chrono::hours(1), base::Hour, a.now());
  bool got = false;
  // The answer comes in real time, not by the rig's clock, hence the short sleeps. The loop stops
  // at the first hand-over, which is why handed must be exactly 1.
  for (int i = 0; i < 2000 && !got; i++) {
    got = a.pollEvents();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(handed, 1);
  // Another base lens asks for none again.
  ASSERT_FALSE(a.runCommand("lens.grid", {}));
  // The window is still fixed, so only the change of base lens can be what stops the fetching.
  EXPECT_FALSE(a.pollEvents());
  EXPECT_EQ(handed, 1);
}

TEST(Within, RestoresThePreviousPaneAlsoOnAnException) {
  shellRig r(2);
  app& a = r.a();
  pane* first = &a.current();
  pane* second = a.panes[1].get();
  ASSERT_NE(first, second);
  EXPECT_EQ(a.within(second, [&] { return &a.current(); }), second);
  EXPECT_EQ(&a.current(), first);
  EXPECT_THROW(a.within(second, [&]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  // If an exception left the second pane current, whatever ran next would act on the wrong window.
  EXPECT_EQ(&a.current(), first);
}

TEST(Pane, ReducedMotionReachesEveryAnimatingPart) {
  shellRig r(1, 1280, 800, true);
  app& a = r.a();
  pane& p = a.current();
  std::vector<bool> seen;
  // p.motion is a list of callbacks given the new setting. An animating part that isn't in it
  // would go on moving at full length.
  p.motion.push_back([&](bool on) { seen.push_back(on); });
  a.setReduceMotion(true);
  EXPECT_EQ(seen, std::vector<bool>{true});
  // Reduced: the camera arrives at once.
  p.cam->FlyTo({{500, 500}, 1}, 0);
  // A single millisecond settles the flight here, while in the first test a flight was still under
  // way after a 16 ms step.
  p.cam->Step(base::Millisecond.Nanoseconds());
  EXPECT_TRUE(p.cam->Settled());
  a.setReduceMotion(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// Delta stays zero; wheel events, and moves that need one, must set it themselves.
input::Event pointerEv(input::Kind k, float x, float y, input::Button b = 0, input::Mod mods = 0) {
  input::Event e;
  e.Kind = k;
  e.Pos = {x, y};
  e.Button = b;
  e.Mods = mods;
  return e;
}

// A press at (x, y), a motion of dx, a release: a click when dx < 4.
void pressMoveRelease(app& a, float x, float y, float dx, input::Mod mods = 0) {
  a.handle(pointerEv(input::Kind::PointerDown, x, y, 1, mods));
  // The move carries no modifiers, unlike the press and the release, and its Delta matches the
  // change in Pos.
  input::Event m = pointerEv(input::Kind::PointerMove, x + dx, y);
  m.Delta = {dx, 0};
  a.handle(m);
  a.handle(pointerEv(input::Kind::PointerUp, x + dx, y, 1, mods));
}

TEST(Pointer, ShortPressesClickAndTheSideButtonsWalkTheHistory) {
  shellRig r;
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  lens::FakeLens& f = r.front(0);
  f.hit = hostRef("web-1");
  pressMoveRelease(a, 300, 300, 3.9f, input::ModShift);
  EXPECT_EQ(a.selected, std::vector<model::EntityRef>{hostRef("web-1")});
  // A Shift click toggles the entity in the selection. Had this 4.0 motion counted as a click,
  // web-1 would have been taken out again.
  pressMoveRelease(a, 300, 300, 4.0f, input::ModShift);  // a drag
  EXPECT_EQ(a.selected, std::vector<model::EntityRef>{hostRef("web-1")});
  pressMoveRelease(a, 300, 300, 0, input::ModShift);
  pressMoveRelease(a, 300, 300, 0, input::ModShift);
  EXPECT_EQ(a.selected, std::vector<model::EntityRef>{hostRef("web-1")}) << "twice: as it was";
  f.hit.reset();
  // With Shift held, a click on empty space keeps the selection; a plain click there clears it, as
  // the next test shows.
  pressMoveRelease(a, 300, 300, 0, input::ModShift);  // empty space
  EXPECT_EQ(a.selected, std::vector<model::EntityRef>{hostRef("web-1")});

  pane& p = a.current();
  for (const char* l : {"grid", "treemap", "stream"}) ASSERT_FALSE(a.runCommand(std::string("lens.") + l, {}));
  struct {
    input::Button b;
    const char* lens;
  } steps[] = {{3, "treemap"}, {4, "grid"}, {5, "treemap"}, {2, "treemap"}};
  // Stream is in front with topology, grid and treemap behind it. Button 3 goes back to treemap, 4
  // back to grid, 5 forward to treemap, and 2 leaves the history alone.
  for (const auto& s : steps) {
    a.handle(pointerEv(input::Kind::PointerDown, 300, 300, s.b));
    a.handle(pointerEv(input::Kind::PointerUp, 300, 300, s.b));
    EXPECT_EQ(p.lensName(), s.lens) << int(s.b);
  }
}

TEST(Pointer, ClicksByTheLensInFront) {
  shellRig r;
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  // One overlay serves under two names, since what a click does depends on the name of the lens in
  // front.
  auto over = std::make_shared<lens::FakeOverlay>("over");
  p.focus = hostRef("web-1");

  // Detail: the centre does nothing, a neighbour opens and is pushed.
  p.stage->Show({"detail", over}, p.view, {0, 0});
  over->hit = hostRef("web-1");
  size_t pushed = p.history.BackList().size();
  pressMoveRelease(a, 300, 300, 0);
  // The entity hit is already the focus, so no place is pushed; otherwise each click on the centre
  // would add a step back to the same view.
  EXPECT_EQ(p.history.BackList().size(), pushed);
  over->hit = hostRef("web-2");
  pressMoveRelease(a, 300, 300, 0);
  EXPECT_EQ(p.focus, hostRef("web-2"));
  EXPECT_EQ(p.lensName(), "detail");
  EXPECT_EQ(p.history.BackList().size(), pushed + 1);

  // Compare: an entity leaves for the base lens, focused on it.
  p.stage->Show({"compare", over}, p.view, {0, 0});
  over->hit = hostRef("data-1");
  pressMoveRelease(a, 300, 300, 0);
  EXPECT_EQ(p.lensName(), "topology");
  EXPECT_EQ(p.focus, hostRef("data-1"));

  // Empty space: focus and selection, then the filter.
  lens::FakeLens& f = r.front(0);
  a.selected = {hostRef("web-3")};
  // One click clears the focus and the selection together. The filter goes only with a later
  // click, when neither is left.
  pressMoveRelease(a, 300, 300, 0);
  EXPECT_TRUE(a.selected.empty());
  EXPECT_TRUE(p.focus.empty());
  a.filterTo("status:warn");
  ASSERT_EQ(p.filterText, "status:warn");
  EXPECT_FALSE(f.hit);
  pressMoveRelease(a, 300, 300, 0);
  EXPECT_EQ(p.filterText, "");
}

// A fake map lens with one group under every point.
struct groupLens : lens::FakeLens, lens::GroupPicker {
  std::vector<model::EntityRef> members{hostRef("web-1"), hostRef("web-2")};
  groupLens() : lens::FakeLens("geo") {}
  // Answers for every point, so the position of the click doesn't matter, while the entity hit
  // stays unset.
  std::optional<lens::Group> GroupAt(draw::Point) override { return lens::Group{members}; }
};

TEST(Pointer, AClickOnAMapGroupExpandsIt) {
  shellRig r;
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  auto g = std::make_shared<groupLens>();
  // The fake becomes the base lens of a new stage, so the click reaches it and not the real map.
  p.stage = std::make_unique<lens::Stage>(lens::Entry{"geo", g});
  std::vector<size_t> expanded;
  p.geoCalls.Expand = [&](const lens::Group& grp) { expanded.push_back(grp.Size()); };
  p.focus = hostRef("web-1");
  a.selected = {hostRef("web-3")};
  pressMoveRelease(a, 300, 300, 0);
  EXPECT_EQ(expanded, std::vector<size_t>{2});
  // No entity is under the point, so without the group this click would have cleared both the
  // focus and the selection.
  EXPECT_EQ(p.focus, hostRef("web-1"));
  EXPECT_EQ(a.selected.size(), 1u);
  // The group is the hover's, and its card needs the world.
  EXPECT_EQ(p.hov.lead, hostRef("web-1"));
  EXPECT_EQ(p.hov.count, 2);
}

TEST(Hover, NotUnderTheLensBarAndTheCardIsDueAt150ms) {
  laidOut w;
  lens::FakeLens& f = w.r.front(0);
  f.hit = hostRef("web-1");
  pane& p = w.p;
  // y = 20 lies in the strip of 26 that the lens bar covers, so the lens must not be asked what is
  // there.
  input::Event m = pointerEv(input::Kind::PointerMove, 300, 20);
  w.a.handle(m);
  EXPECT_TRUE(p.hov.ref.empty()) << "under the lens bar";
  p.ui.lensBar = false;
  w.a.handle(m);
  EXPECT_EQ(p.hov.ref, hostRef("web-1"));
  EXPECT_EQ(p.hov.since, w.r.clock.Steady());
  w.r.clock.Advance(std::chrono::milliseconds(149));
  // An update over the same entity must not restart hov.since. If it did, only 1 ms would have
  // passed at the next check and no card would show.
  w.a.updateHover();  // the same thing: the delay goes on
  EXPECT_TRUE(w.a.peekDue());
  EXPECT_EQ(w.a.peekContent(), nullptr);
  w.r.clock.Advance(std::chrono::milliseconds(1));
  // peekDue() is true only while a card is still to come. At 150 ms the wait is over and
  // peekContent() has the card.
  EXPECT_FALSE(w.a.peekDue());
  const ui::Peek* card = w.a.peekContent();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->Title, "web-1");
  // A press in the world view hides it.
  w.a.handle(pointerEv(input::Kind::PointerDown, 300, 20, 1));
  EXPECT_FALSE(p.hov.any());
  EXPECT_EQ(w.a.peekContent(), nullptr);
}

// Each call undoes one thing, the topmost that is left. A click on empty space differs: it drops
// focus and selection at once.
TEST(Unfocus, FourTimesLeavesTheOverlayThenFocusSelectionFilter) {
  shellRig r;
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  a.filterTo("status:warn");
  a.selected = {hostRef("web-3")};
  p.focus = hostRef("web-1");
  p.stage->Show({"detail", std::make_shared<lens::FakeOverlay>("over")}, p.view, {0, 0});
  ASSERT_FALSE(a.runCommand("view.unfocus", {}));
  EXPECT_EQ(p.lensName(), "topology");
  EXPECT_EQ(p.focus, hostRef("web-1"));
  ASSERT_FALSE(a.runCommand("view.unfocus", {}));
  EXPECT_TRUE(p.focus.empty());
  EXPECT_EQ(a.selected.size(), 1u);
  ASSERT_FALSE(a.runCommand("view.unfocus", {}));
  EXPECT_TRUE(a.selected.empty());
  EXPECT_EQ(p.filterText, "status:warn");
  ASSERT_FALSE(a.runCommand("view.unfocus", {}));
  EXPECT_EQ(p.filterText, "");
}

TEST(Focus, LensShowFramesTheSelectionAndFocusingMergesWhatWasApart) {
  laidOut w;
  pane& p = w.p;
  size_t pushed = p.history.BackList().size();
  ASSERT_FALSE(w.a.runCommand("lens.show", {{"lens", "topology"}}));
  EXPECT_EQ(p.history.BackList().size(), pushed) << "the lens in front";
  ASSERT_FALSE(w.a.runCommand("lens.grid", {}));
  w.a.selected = {hostRef("web-2"), hostRef("data-3")};
  p.focus = hostRef("edge-1");
  ASSERT_FALSE(w.a.runCommand("lens.show", {{"lens", "topology"}}));
  // The frame takes in the focus as well as the two selected hosts.
  std::vector<model::EntityRef> all{hostRef("edge-1"), hostRef("web-2"), hostRef("data-3")};
  EXPECT_EQ(p.cam->Target(), w.topo().FitRefs(all).first);

  p.apart = true;
  w.a.focusOn(hostRef("web-1"));
  EXPECT_FALSE(p.apart);
  EXPECT_EQ(p.focus, hostRef("web-1"));
  w.a.back();
  // focusOn() goes through the history, and a place carries Apart, so stepping back restores the
  // split view as well.
  EXPECT_TRUE(p.apart);
  // Not laid out: nothing happens.
  size_t n = p.history.BackList().size();
  w.a.focusOn(hostRef("gone-1"));
  EXPECT_EQ(p.history.BackList().size(), n);
}

TEST(TimeBar, DragsWheelsAndTheLegend) {
  shellRig r(1, 1280, 800, true);
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  ASSERT_NE(p.chrome, nullptr);
  draw::Rect tr = p.chrome->TimeTrack(p.w, p.h);
  ASSERT_GT(tr.W, 0);
  float y = tr.Y + tr.H / 2, x0 = tr.X + tr.W / 2;
  a.win = timewin::Live(base::Hour);
  // What the bar declines reaches the world view.
  EXPECT_FALSE(a.timeInput(pointerEv(input::Kind::PointerDown, x0, y, 3)));
  EXPECT_FALSE(a.timeInput(pointerEv(input::Kind::PointerUp, x0, y, 1)));
  input::Event wheel = pointerEv(input::Kind::Wheel, x0, tr.Y - 1);
  wheel.Delta = {0, 1};
  EXPECT_FALSE(a.timeInput(wheel));
  p.ptr.pressed = true;  // held from the world view
  EXPECT_FALSE(a.timeInput(pointerEv(input::Kind::PointerDown, x0, y, 1)));
  p.ptr.pressed = false;

  // A drag 10 % of the track to the right: six minutes back, fixed.
  auto t0 = a.now();
  ASSERT_TRUE(a.timeInput(pointerEv(input::Kind::PointerDown, x0, y, 1)));
  EXPECT_TRUE(a.win.Live) << "nothing until the pointer moves";
  ASSERT_TRUE(a.timeInput(pointerEv(input::Kind::PointerMove, x0 + tr.W / 10, 0)));  // anywhere
  EXPECT_FALSE(a.win.Live);
  // A tenth of the track stands for a tenth of the span: 0.1 of 3600 s is 360 s, so the end lies
  // six minutes before t0. The tolerance absorbs rounding of the pointer's float position.
  EXPECT_NEAR(std::chrono::duration<double>(t0 - a.win.End).count(), 360, 1e-3);
  ASSERT_TRUE(a.timeInput(pointerEv(input::Kind::PointerUp, x0, 0, 1)));
  EXPECT_FALSE(p.drag.on);
  // The legend makes it live.
  ASSERT_TRUE(a.timeInput(pointerEv(input::Kind::PointerDown, tr.X + tr.W + 1, y, 1)));
  // The drag moved the end but kept the span, so going live again gives the same one-hour window
  // as at the start.
  EXPECT_EQ(a.win, timewin::Live(base::Hour));
  // A wheel over the legend stays live.
  wheel.Pos = {tr.X + tr.W + 1, y};
  ASSERT_TRUE(a.timeInput(wheel));
  EXPECT_TRUE(a.win.Live);
  // The wheel event still has the Delta of (0, 1) set above, a notch up, which narrows the span.
  EXPECT_LT(a.win.Span, base::Hour);
}

TEST(TimeBar, RedrawCadence) {
  shellRig r(1, 1280, 800, true);
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  // The redraw time is counted from the last draw, so it is set to now to start the count at zero.
  p.drawnSteady = r.clock.Steady();
  a.win = timewin::Live(10 * base::Second);
  auto [due, pending] = a.timeDue();
  EXPECT_TRUE(pending);
  EXPECT_EQ(due, 250 * base::Millisecond);
  r.clock.Advance(std::chrono::milliseconds(300));
  // The time left may be negative: 250 ms less the 300 ms passed is -50 ms, a redraw that is
  // overdue.
  EXPECT_EQ(a.timeDue().first, -50 * base::Millisecond);
  a.win = timewin::Until(a.now(), base::Hour, a.now());
  // A fixed window doesn't move with the clock, so no timed redraw is pending.
  EXPECT_FALSE(a.timeDue().second);
  EXPECT_FALSE(a.breathDue().second) << "nothing breathes";
}

}  // namespace
}  // namespace vantrel::app
