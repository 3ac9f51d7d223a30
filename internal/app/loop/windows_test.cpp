// Several windows over the shell rig: opening one as a copy, following,
// closing, remembering them, the first run's framing and the desktop look.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/testing/session_bus.h"
#include "base/yaml.h"
#include "internal/app/app/app.h"
#include "internal/app/app/follow.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/loop/loop.h"
#include "internal/app/world/world.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/desktoptest/fake_portal.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/service.h"
#include "internal/kernel/state.h"
#include "internal/lens/topology/pane.h"
#include "internal/module/host.h"
#include "internal/scene/camera.h"
#include "internal/theme/theme.h"
#include "modules/localhost/module.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using kernel::WindowState;

// The event itself names the window it is for, so it can arrive through another window's queue and
// still reach the right one.
input::Event focusIn(uint32_t win) {
  input::Event e;
  e.Kind = input::Kind::FocusGained;
  e.Window = win;
  return e;
}

// The desktop gives window i (from 0) the focus.
void focus(shellRig& r, size_t i) {
  // The event goes into the first surface's queue whichever window it names, because the loop
  // reads the events of the whole process through win, which mirror keeps at the first window.
  r.surf(0).queue.push_back(focusIn(r.surf(i).id));
  r.lp->pump(*r.lp->win, base::Duration());
}

// The result is dereferenced unchecked, so name has to form a valid reference.
model::EntityRef host(const char* name) { return *model::NewEntityRef("demo", "host", name); }

// Polls cond with passes of the loop until it holds, at most 30 s.
template <typename F>
bool passUntil(shellRig& r, F cond) {
  // cond is asked after a pass, so at least one pass runs even when it holds already. A pass that
  // returns something true ends the wait as a failure at once instead of using up the 30 s.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (r.lp->pass(false)) return false;
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The command adds a pane to the app and mirror then gives it an OS window, so the checks come
// after mirror. The new pane starts with the lens, focus, filter and camera target of the current
// one. openFor's setFocus moves the keyboard to it and leaves the first pane in before.
TEST(Windows, NewWindowShowsTheSamePlaceAtOnceAndTakesTheKeyboard) {
  twelveWorld tw;
  shellRig r(1, 1000, 700);
  app& a = r.a();
  a.world = tw.w.get();
  // Set before the second window exists, because openFor reads Effects when it makes the surface.
  a.config.Effects = kernel::Effects::Low;
  ASSERT_FALSE(r.lp->pass(true));
  pane& one = a.current();
  a.focusOn(host("web-2"));
  ASSERT_EQ(one.focus, host("web-2"));
  a.useFilter("group=web");
  ASSERT_FALSE(a.switchTo("grid"));

  ASSERT_FALSE(a.runCommand("window.new", {}));
  r.lp->mirror();
  ASSERT_EQ(r.lp->wins.size(), 2u);
  pane& two = *a.panes[1];
  EXPECT_EQ(&a.current(), &two);
  EXPECT_EQ(a.keyboard, &two);
  EXPECT_EQ(r.lp->focus->pane, &two);
  EXPECT_EQ(a.before, &one);
  EXPECT_EQ(two.lensName(), "grid");
  EXPECT_EQ(two.focus, host("web-2"));
  EXPECT_EQ(two.filterText, "group=web");
  EXPECT_EQ(two.view.World, one.view.World);
  // Placement is a pointer, so equality means that both panes share one placement rather than hold
  // two alike.
  EXPECT_EQ(two.view.Placement, one.view.Placement);
  EXPECT_EQ(two.cam->Target(), one.cam->Target());
  // A settled camera and stage mean that the copy neither flies to its place nor fades in.
  EXPECT_TRUE(two.cam->Settled());
  EXPECT_TRUE(two.stage->Settled());
  // openFor hands the pane's own w and h to the opener, so the 1000 by 700 of the first pane has
  // to have been copied too.
  EXPECT_EQ(std::pair(r.surf(1).w, r.surf(1).h), std::pair(1000.0f, 700.0f));
  EXPECT_TRUE(r.surf(1).lowEffects);

  // No way to open another OS window: the pane goes again and says why.
  r.lp->open = nullptr;
  // With open null, openFor keeps its preset errNoOpener, closes the third pane again and writes
  // the note on whichever pane is current after that, here the second. The count is therefore back
  // at 2 after mirror.
  ASSERT_FALSE(a.runCommand("window.new", {}));
  r.lp->mirror();
  EXPECT_EQ(a.panes.size(), 2u);
  EXPECT_EQ(r.lp->wins.size(), 2u);
  EXPECT_EQ(&a.current(), &two);
  EXPECT_EQ(two.note, "no new window: another window cannot open here");
}

TEST(Windows, FollowingTheWindowLastUsedAndItsRefusals) {
  shellRig alone(1);
  ASSERT_FALSE(alone.a().runCommand("window.follow", {}));
  EXPECT_EQ(alone.a().current().note, "no other window to follow");

  shellRig r(2);
  app& a = r.a();
  pane* one = a.panes[0].get();
  pane* two = a.panes[1].get();
  // The steps share one rig and depend on their order. Window 2 follows window 1; window 1 is then
  // refused, since 1 to 2 to 1 would be a loop; the same command in window 2 ends its link; and
  // with that gone window 1 may follow window 2.
  struct step {
    size_t from;  // the window given the focus, then window.follow in it
    const char* note;
    pane* follows;  // what window 2 follows afterwards
  } steps[] = {
      {1, "this window follows window 1's focus", one},
      {0, "window 2 follows this one; following it back would loop", one},
      {1, "this window no longer follows window 1", nullptr},
      {0, "this window follows window 2's focus", nullptr},
  };
  // setFocus records the pane being left in before, so starting from window 1 makes it the one
  // last used when the first step moves to window 2.
  focus(r, 0);
  for (const step& s : steps) {
    SCOPED_TRACE(s.note);
    focus(r, s.from);
    ASSERT_FALSE(a.runCommand("window.follow", {}));
    EXPECT_EQ(a.current().note, s.note);
    EXPECT_EQ(two->follows, s.follows);
  }
  // The table watches window 2, so the link that the last step gives window 1 is checked here.
  EXPECT_EQ(one->follows, two);
}

// The question is whether follower is met when the chain is walked up from leader. With {2, 3, 0},
// leader 1 and follower 3, the walk goes 1, 2, 3 and meets it. With {2, 1, 0} and the same pair it
// goes 1, 2, 1 and round again without meeting 3, so the walk has to be cut off and the answer is
// false.
TEST(Windows, LeaderChainsThatWouldLoop) {
  // Window i follows next[i] (0: nobody), counted from 1.
  struct tc {
    std::vector<int> next;
    int leader, follower;
    bool loops;
  } cases[] = {
      {{0, 0}, 1, 2, false}, {{2, 0}, 1, 2, true},      {{0, 0}, 2, 2, true},
      {{2, 3, 0}, 1, 3, true}, {{0, 1, 0}, 2, 3, false}, {{2, 1, 0}, 1, 3, false},  // a loop already, elsewhere
  };
  for (const tc& c : cases) {
    // Windows count from 1 and the vector from 0. Asking for window 0, nobody, would turn -1 into
    // a huge index, so a walk has to stop before that.
    auto next = [&c](int at) { return c.next[static_cast<size_t>(at - 1)]; };
    EXPECT_EQ(wouldLoop(c.leader, c.follower, 0, next, c.next.size()), c.loops) << c.leader << "->" << c.follower;
  }
}

TEST(Windows, AFollowerFocusesItsLeadersFocusCentredAndClearsWithIt) {
  twelveWorld tw;
  shellRig r(2);
  app& a = r.a();
  a.world = tw.w.get();
  ASSERT_FALSE(r.lp->pass(true));
  pane& one = *a.panes[0];
  pane& two = *a.panes[1];
  // Leaves window 1 as the one last used, so that the command in window 2 picks it as the leader.
  focus(r, 0);
  focus(r, 1);
  ASSERT_FALSE(a.runCommand("window.follow", {}));
  ASSERT_EQ(two.follows, &one);

  focus(r, 0);
  a.focusOn(host("data-3"));
  ASSERT_EQ(one.focus, host("data-3"));
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(two.focus, host("data-3"));
  // The expected place comes from the second pane's own topology, the one its camera is aimed
  // over.
  auto [centred, known] = two.topo->Topology().FocusPlace(host("data-3"));
  ASSERT_TRUE(known);
  EXPECT_EQ(two.cam->Target(), centred);
  // Focusing the follower must leave the leader current, or the next command would act on the
  // wrong window.
  EXPECT_EQ(&a.current(), &one);

  a.clearFocus();
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_TRUE(two.focus.empty());
}

TEST(Windows, ClosingALeaderFreesItsFollowerWhichMovesUp) {
  shellRig r(2);
  app& a = r.a();
  pane* one = a.panes[0].get();
  pane* two = a.panes[1].get();
  // The link is set directly, so this test needs no focus changes or command to make it.
  two->follows = one;
  a.closeView(one);
  r.lp->mirror();
  EXPECT_EQ(two->note, "the window this one followed closed");
  EXPECT_EQ(two->follows, nullptr);
  // The number is the pane's position in the list, so the second pane becomes 1 once the first is
  // gone.
  EXPECT_EQ(a.number(two), "1");
  ASSERT_EQ(r.lp->wins.size(), 1u);
  EXPECT_EQ(r.lp->wins[0]->pane, two);
  // The loop read its events through the window that closed, so mirror has to move win to the
  // surface now in front. The old pointer would refer to a destroyed surface.
  EXPECT_EQ(r.lp->win, r.lp->wins[0]->surf.get());
}

TEST(Windows, ClosingTheCurrentWindowMakesTheOneBeforeItCurrentAndTheLastQuits) {
  struct tc {
    int windows;
    // Of three panes, closing index 2 makes 1 current and closing 1 makes 0 current. Index 0 has
    // none before it, so 1 takes over. A single pane is not removed: quit is set, and its window
    // is still open after mirror.
    size_t closed;  // also the current one
    int current;    // the index, among the panes before the close, made current; -1: quit
  } cases[] = {{3, 2, 1}, {3, 1, 0}, {3, 0, 1}, {1, 0, -1}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.closed);
    shellRig r(c.windows);
    app& a = r.a();
    // Both pointers are taken before the close, because the indices shift afterwards: when the
    // first pane goes, the one at index 1 moves to 0.
    pane* gone = a.panes[c.closed].get();
    pane* want = c.current < 0 ? gone : a.panes[static_cast<size_t>(c.current)].get();
    focus(r, c.closed);
    ASSERT_FALSE(a.runCommand("window.close", {}));
    r.lp->mirror();
    EXPECT_EQ(a.quit, c.current < 0);
    EXPECT_EQ(&a.current(), want);
    EXPECT_EQ(a.keyboard, want);
    EXPECT_EQ(r.lp->wins.size(), static_cast<size_t>(c.current < 0 ? 1 : c.windows - 1));
  }
}

TEST(Windows, AClosedWindowsFeedsStop) {
  twelveWorld tw;
  shellRig r(1);
  app& a = r.a();
  a.world = tw.w.get();
  // Set before the view opens, so that there is a base feed to make the new pane's siblings from.
  // Without a base, useFeed leaves these pointers null.
  a.setSeries(std::make_shared<seriesFeed>(*tw.w->instances(), tw.log, r.clock));
  ASSERT_FALSE(a.openView());
  r.lp->mirror();
  pane& two = *a.panes[1];
  // These shared pointers keep the feeds alive when the pane goes, so on() can still be asked
  // after closeView.
  std::vector<std::shared_ptr<seriesFeed>> feeds{two.series, two.lanes, two.cells, two.sizes, two.cmpFeeds[0],
                                                two.cmpFeeds[1]};
  for (const auto& f : feeds) {
    ASSERT_NE(f, nullptr);
    // Each feed is switched on first. One that was idle from the start would pass the last check
    // without having been stopped.
    f->follow({data::SeriesRef{host("web-1"), "cpu"}});
    ASSERT_TRUE(f->on());
  }
  a.closeView(&two);
  for (const auto& f : feeds) EXPECT_FALSE(f->on());
}

// A folder of its own for windows.yaml.
struct stateDir {
  stateDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array. The pointer
    // it returns aims into that array, and path takes a copy before the array goes out of scope.
    char tmpl[] = "/tmp/vantrel-windows-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~stateDir() { std::filesystem::remove_all(path); }
  std::string file() const { return path + "/windows.yaml"; }
  std::string path;
};

// The last number is the window followed, counted from 1 with 0 for none: here the third window
// follows the first.
const std::vector<WindowState> kThree = {{"grid", 900, 600, 0}, {"compare", 700, 500, 0}, {"topology", 640, 480, 1}};

TEST(Windows, ThreeWindowsRoundTripThroughTheFileWithTheFirstFocused) {
  stateDir dir;
  {
    // The rig that saves is gone before the second one is built, so the file alone carries the
    // windows over.
    shellRig r(3);
    app& a = r.a();
    for (size_t i = 0; i < 3; i++) {
      // resize acts on the pane in use, so each pane is made current before it gets its size.
      a.use(a.panes[i].get());
      a.resize(static_cast<float>(kThree[i].Width), static_cast<float>(kThree[i].Height));
    }
    a.use(a.panes[0].get());
    ASSERT_FALSE(a.switchTo("grid"));
    pane& cmp = *a.panes[1];
    // The lens goes straight onto the stage with nothing to compare. Saving records its name all
    // the same, which gives the file a lens that restore cannot show.
    cmp.stage->Show(*cmp.lenses.Get("compare"), cmp.view, {});
    // Going from the first window to the third makes the first one the leader, the 1 in the last
    // row of kThree. It also leaves the third focused while saving, so the focus on the first
    // after restore does not come from the file's order of use.
    focus(r, 0);
    focus(r, 2);
    ASSERT_FALSE(a.runCommand("window.follow", {}));
    r.lp->remember = dir.file();
    ASSERT_FALSE(r.lp->saveWindows());
  }
  auto back = kernel::LoadWindows(dir.file());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, kThree);

  shellRig r(1, 900, 600);
  app& a = r.a();
  EXPECT_EQ(r.lp->restore(*back, false), "");
  ASSERT_EQ(a.panes.size(), 3u);
  ASSERT_EQ(r.lp->wins.size(), 3u);
  // A comparison needs its pair: the restored window shows the lens beneath,
  // the one it copied.
  std::vector<std::string> lenses;
  for (const auto& p : a.panes) lenses.push_back(p->lensName());
  EXPECT_EQ(lenses, (std::vector<std::string>{"grid", "grid", "topology"}));
  EXPECT_EQ(std::pair(r.surf(1).w, r.surf(1).h), std::pair(700.0f, 500.0f));
  EXPECT_EQ(std::pair(r.surf(2).w, r.surf(2).h), std::pair(640.0f, 480.0f));
  EXPECT_EQ(a.panes[2]->follows, a.panes[0].get());
  EXPECT_EQ(a.panes[1]->follows, nullptr);
  EXPECT_EQ(r.lp->focus, r.lp->wins[0].get());
  EXPECT_EQ(&a.current(), a.panes[0].get());
  EXPECT_EQ(a.keyboard, a.panes[0].get());
  // openFor focuses each window it opens, so the third had the focus when restore went back to the
  // first, and setFocus left its pane in before.
  EXPECT_EQ(a.before, a.panes[2].get());
}

TEST(Windows, RestoredFollowsNameTheWindowsThatOpened) {
  // The states' follows, which of them opened, what the opened ones follow.
  struct tc {
    const char* name;
    std::vector<int64_t> follows;
    std::vector<bool> opened;
    // One entry per opened window, renumbered among those. In "the leader failed", 1, 3 and 4 open
    // and become 1, 2 and 3: old 3 followed the failed 2 and gets 0, old 4 keeps 1, giving {0, 0,
    // 1}. In the loop case window 1 keeps following 2, and the link back from 2 is dropped, giving
    // {2, 0}.
    std::vector<int64_t> want;
  } cases[] = {
      {"all open", {0, 1, 1}, {true, true, true}, {0, 1, 1}},
      {"the leader failed", {0, 0, 2, 1}, {true, false, true, true}, {0, 0, 1}},
      {"a later one failed", {0, 3, 0, 2}, {true, true, false, true}, {0, 0, 2}},
      {"a loop keeps its first follow", {2, 1}, {true, true}, {2, 0}},
      {"out of range", {0, 7}, {true, true}, {0, 0}},
  };
  for (const tc& c : cases) {
    std::vector<WindowState> states;
    for (int64_t f : c.follows) states.push_back({"topology", 800, 600, f});
    EXPECT_EQ(followsOpened(states, c.opened), c.want) << c.name;
  }
}

TEST(Windows, AQuitBeforeTheFirstFrameRemembersTheWindowsSize) {
  shellRig r(1, 900, 600);
  // No pass has run yet, so the size has to be known from the start and not from a first frame.
  EXPECT_EQ(r.lp->windowStates(), (std::vector<WindowState>{{"topology", 900, 600, 0}}));
}

TEST(Windows, OneWindowHoldsTheOthersUntilASecondWindowOpens) {
  shellRig r(1, 900, 600);
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  std::vector<WindowState> three = kThree;
  three[1].Lens = "geo";
  // With true, the first state is applied to the window already open and the other two are held
  // without opening. windowStates adds them again, so saving now would lose none of the three.
  EXPECT_EQ(r.lp->restore(three, true), "");
  EXPECT_EQ(r.lp->wins.size(), 1u);
  EXPECT_EQ(a.current().lensName(), "grid");
  EXPECT_EQ(r.lp->windowStates(), three);

  ASSERT_FALSE(a.openView());
  r.lp->mirror();
  // openFor cleared held when the second window opened, so the states describe the two real
  // windows, both showing grid because the second is a copy.
  EXPECT_EQ(r.lp->windowStates(),
            (std::vector<WindowState>{{"grid", 900, 600, 0}, {"grid", 900, 600, 0}}));
  a.closeView(&a.current());
  r.lp->mirror();
  // Going back to one window does not bring the held states back.
  EXPECT_EQ(r.lp->windowStates(), (std::vector<WindowState>{{"grid", 900, 600, 0}}));
}

// A world over the real localhost module reading this machine's procfs,
// with its services running.
struct machineWorld {
  explicit machineWorld(bool withLocalhost) {
    // The quotes keep off a string, since some YAML readers take the bare word for false.
    std::string text = withLocalhost ? "modules:\n  - kind: localhost\n    name: this-machine\n    options:\n"
                                       "      processes: false\n      units: []\n      journal: \"off\"\n"
                                     : "modules: []\n";
    auto cfg = kernel::ParseConfig(text);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    // gtest's ASSERT macros cannot be used in a constructor, so a bad configuration returns early
    // and leaves w null, which the tests check before going on.
    if (!cfg) return;
    modhost::Built built = modhost::Build(base::Background(), module::DefaultRegistry(), cfg->Modules);
    EXPECT_FALSE(built.Err) << built.Err.Text();
    w = std::make_unique<world>(std::move(built.Instances), model::StoreOptions{}, bus, log, base::SystemClock());
    for (auto& svc : w->services()) life.Register({svc});
    EXPECT_FALSE(life.Start(base::Background()));
  }
  ~machineWorld() {
    // The services are stopped, within 10 s, while the world, bus and logger still exist, because
    // members are destroyed after this body has run.
    auto [stop, cancel] = base::WithTimeout(base::Background(), 10s);
    (void)life.Stop(stop);
  }
  // Members are destroyed from last to first, so the order matters: life goes, then the world,
  // then the bus and logger it was given, then the buffer the logger writes to.
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  kernel::Lifecycle life;
};

TEST(FirstRun, TheFirstWindowFramesThisMachinesHostOnceWithoutAFlight) {
  ASSERT_TRUE(localhost::Registered());
  machineWorld m(true);
  ASSERT_TRUE(m.w);
  shellRig r(1);
  app& a = r.a();
  a.world = m.w.get();
  a.showMachine = true;
  // Starting in another lens with a filter set shows that the framing switches to topology by
  // itself and leaves the filter alone.
  ASSERT_FALSE(a.switchTo("grid"));
  a.useFilter("kind:host");
  ASSERT_FALSE(r.lp->pass(true));
  // The host comes in from running services after some unknown number of passes, so this waits for
  // the flag to be cleared and prints the log if it never is.
  ASSERT_TRUE(passUntil(r, [&] { return !a.showMachine; })) << m.out.get();
  pane& p = a.current();
  auto [machine, ok] = a.machine();
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.lensName(), "topology");
  EXPECT_EQ(p.focus, machine);
  EXPECT_EQ(p.filterText, "kind:host");
  auto [framed, known] = p.topo->Topology().NeighbourhoodPlace(machine);
  ASSERT_TRUE(known);
  EXPECT_EQ(p.cam->Target().Center, framed.Center);
  EXPECT_TRUE(p.cam->Settled());

  // Done once: a later focus elsewhere stays.
  a.clearFocus();
  for (int i = 0; i < 5; i++) ASSERT_FALSE(r.lp->pass(false));
  EXPECT_TRUE(p.focus.empty());
}

TEST(FirstRun, AKeyFirstOrNoLocalhostSourceFramesNothing) {
  for (bool withLocalhost : {true, false}) {
    SCOPED_TRACE(withLocalhost);
    machineWorld m(withLocalhost);
    ASSERT_TRUE(m.w);
    shellRig r(1);
    app& a = r.a();
    a.showMachine = true;
    // The key comes before the world is set and clears the flag for good. The other case presses
    // nothing, and its flag stays set because there is no machine to frame.
    if (withLocalhost) a.handle(keyEvent('z'));
    EXPECT_EQ(a.showMachine, !withLocalhost);
    a.world = m.w.get();
    ASSERT_FALSE(r.lp->pass(true));
    // Until the world is in and laid out.
    bool settled = passUntil(r, [&] { return (!withLocalhost || a.machine().second) && m.w->layout().Idle(); });
    ASSERT_TRUE(settled);
    // Whatever could be framed is known and laid out by now, so a framing still to come would show
    // in these passes.
    for (int i = 0; i < 5; i++) ASSERT_FALSE(r.lp->pass(false));
    EXPECT_TRUE(a.current().focus.empty());
    EXPECT_EQ(a.showMachine, !withLocalhost);
  }
}

// The desktop's portal on a private bus, followed by the real follower.
class Look : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_.bus);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  void TearDown() override { cancel_(); }

  // A rig of two windows under cfg, following the portal.
  std::unique_ptr<shellRig> rig(const std::string& cfgText, desktop::FakePortal& portal) {
    auto r = std::make_unique<shellRig>(2);
    auto cfg = kernel::ParseConfig(cfgText);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    r->a().config = *cfg;
    (void)portal;
    // The portal has to be on the bus already, because the wait below needs a first reading. The
    // second part of LookOf is a count that stays 0 until then.
    r->lp->desk = desktop::Follow(ctx_);
    // The first reading, which a loaded machine may finish after Follow.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         desktop::LookOf(r->lp->desk.get()).second == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(2ms);
    EXPECT_NE(desktop::LookOf(r->lp->desk.get()).second, 0u);
    return r;
  }
  // Emits the change and waits (at most 5 s) until the follower has it.
  static bool change(shellRig& r, desktop::FakePortal& portal, const std::string& ns, const std::string& key,
                     const desktop::Variant& v) {
    // Read before the change is emitted. Read afterwards, it might already include the change, and
    // the wait would run its full 5 s and fail.
    uint64_t was = desktop::LookOf(r.lp->desk.get()).second;
    portal.Emit(ns, key, v);
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (desktop::LookOf(r.lp->desk.get()).second != was) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  desktop::PrivateBus on_;
  // Another name for the bus inside on_, not a second connection.
  std::unique_ptr<base::SessionBus>& bus_ = on_.bus;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

theme::Colour background(const char* name) { return theme::Named(name)->Colours.Background; }

TEST_F(Look, AnAutoThemeSwitchesOnTheNextPassAndEveryWindowDraws) {
  // In these tests color-scheme 1 gives the dark theme and 2 the light one.
  desktop::FakePortal portal(bus_->Address(), {{{desktop::kApp, "color-scheme"}, desktop::Variant::OfU32(1)}}, true);
  ASSERT_TRUE(portal.ok());
  auto r = rig("theme: {name: auto}\n", portal);
  ASSERT_FALSE(r->lp->pass(true));
  EXPECT_EQ(r->a().th.Colours.Background, background("dark"));
  // One more pass before counting, so that drawing left over from the first frame is not taken for
  // the theme's.
  ASSERT_FALSE(r->lp->pass(false));
  const int drawn[2] = {r->surf(0).renders, r->surf(1).renders};

  ASSERT_TRUE(change(*r, portal, desktop::kApp, "color-scheme", desktop::Variant::OfU32(2)));
  ASSERT_FALSE(r->lp->pass(false));
  EXPECT_EQ(r->a().th.Colours.Background, background("light"));
  // The loop keeps its own background colour, which has to change together with the app's theme.
  EXPECT_EQ(r->lp->bg.R, background("light").R);
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(r->surf(i).renders, drawn[i] + 1) << i;
  // Read again unchanged: nothing.
  ASSERT_FALSE(r->lp->pass(false));
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(r->surf(i).renders, drawn[i] + 1) << i;
}

TEST_F(Look, ReducedMotionFollowsTheDesktopUnlessTheConfigurationSaysAndANamedThemeStays) {
  // The desktop turns light, and asks for reduced motion when desk.
  struct tc {
    // What the configuration says wins over the desktop: reduce_motion: false keeps motion on
    // although the desktop asks for less, and a theme named dark stays dark when the desktop turns
    // light. Where the configuration is silent or says auto, the desktop decides.
    const char* config;
    bool desk;
    bool still;  // reduced motion then
    const char* theme;
  } cases[] = {
      {"theme: {name: auto}\n", true, true, "light"},
      {"theme: {name: dark}\n", true, true, "dark"},
      {"theme: {name: dark}\nreduce_motion: false\n", true, false, "dark"},
      {"theme: {name: auto}\nreduce_motion: true\n", false, true, "light"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.config);
    desktop::FakePortal portal(bus_->Address(), {{{desktop::kApp, "color-scheme"}, desktop::Variant::OfU32(1)}},
                               true);
    ASSERT_TRUE(portal.ok());
    auto r = rig(c.config, portal);
    ASSERT_FALSE(r->lp->pass(true));
    ASSERT_TRUE(change(*r, portal, desktop::kApp, "color-scheme", desktop::Variant::OfU32(2)));
    if (c.desk) {
      ASSERT_TRUE(change(*r, portal, desktop::kApp, "reduced-motion", desktop::Variant::OfU32(1)));
    }
    ASSERT_FALSE(r->lp->pass(false));
    EXPECT_EQ(r->a().reduceMotion, c.still);
    EXPECT_EQ(r->a().th.Colours.Background, background(c.theme));

    // A window opened later starts with the setting: its lens changes at
    // once or fade in.
    ASSERT_FALSE(r->a().openView());
    r->lp->mirror();
    ASSERT_FALSE(r->a().switchTo("grid"));
    EXPECT_EQ(r->a().current().stage->Settled(), c.still);
  }
}

TEST_F(Look, AFailingOverrideIsLoggedOncePerChangeAndKeepsTheTheme) {
  desktop::FakePortal portal(bus_->Address(), {{{desktop::kApp, "color-scheme"}, desktop::Variant::OfU32(1)}}, true);
  ASSERT_TRUE(portal.ok());
  auto r = rig("theme: {name: auto}\n", portal);
  ASSERT_FALSE(r->lp->pass(true));
  // This parses as YAML but fails as a theme, since two numbers make no colour. It is put in after
  // the first pass, so the dark theme is already in place to be kept.
  auto bad = yaml::Parse("name: auto\ncolours: {background: [1, 2]}\n");
  ASSERT_TRUE(bad);
  r->a().config.themeNode = *bad;
  auto count = [&] {
    std::string log = r->out.get();
    size_t n = 0;
    for (size_t at = log.find("desktop appearance"); at != std::string::npos; at = log.find("desktop appearance", at + 1))
      n++;
    return n;
  };
  // Each change is followed by three passes but may log once, so two changes give 2 lines, not 6.
  // The first change asks for light, which is where keeping dark shows that the override failed
  // without harm to the theme.
  for (uint32_t scheme : {2u, 1u}) {
    ASSERT_TRUE(change(*r, portal, desktop::kApp, "color-scheme", desktop::Variant::OfU32(scheme)));
    for (int i = 0; i < 3; i++) ASSERT_FALSE(r->lp->pass(false));
    EXPECT_EQ(r->a().th.Colours.Background, background("dark"));
  }
  EXPECT_EQ(count(), 2u) << r->out.get();
}

}  // namespace
}  // namespace vantrel::app
