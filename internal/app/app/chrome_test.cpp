// The chrome of the application's windows through the real text system:
// the lens bar's entries and presses, chips of the strip run or completed in
// the palette, the link and line modes, the key tour, clicks in two windows
// of different widths, and a warm frame with every piece of chrome drawn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/alloc_counter.h"
#include "internal/app/app/app.h"
#include "internal/app/app/palette.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/tour/tour.h"
#include "internal/app/world/world.h"
#include "internal/command/keys.h"
#include "internal/draw/list.h"
#include "internal/ui/ui.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

input::Event press(float x, float y, uint8_t button = 1) {
  input::Event e;
  e.Kind = input::Kind::PointerDown;
  e.Button = button;
  e.Pos = {x, y};
  return e;
}

input::Event key(input::Key k, input::Mod mods = 0) { return keyEvent(k, mods); }

struct chromeRig {
  explicit chromeRig(int n = 1, float w = 1280, float h = 800) : r(n, w, h, true) {
    for (size_t i = 0; i < r.lp->wins.size(); i++) r.surf(i).dumps = false;
  }
  app& a() { return r.a(); }
  void frame() { ASSERT_FALSE(r.lp->pass(true)); }
  ui::UI& ui(size_t pane = 0) { return *a().panes.at(pane)->chrome; }
  // Some x inside lens bar entry i of a pane's last bar; −1 when none.
  float entryX(int i, size_t pane = 0) {
    for (float x = 0; x < a().panes.at(pane)->w; x += 0.5f)
      if (auto [at, in] = ui(pane).LensBarHit({x, 13}); in && at == i) return x;
    return -1;
  }
  shellRig r;
};

TEST(LensBar, EntriesKeysFrontAndPresses) {
  chromeRig t;
  app& a = t.a();
  ASSERT_NE(t.r.real, nullptr);
  ASSERT_NE(a.current().chrome, nullptr);
  std::vector<ui::LensEntry> es = barEntries(*a.keys);
  ASSERT_EQ(es.size(), 8u);
  const char* names[] = {"Topology", "Timeline", "Grid", "Stream", "Detail", "Treemap", "Flow", "Geo"};
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(es[i].Name, names[i]);
    EXPECT_EQ(es[i].Keys, std::to_string(i + 1));
  }
  t.frame();
  EXPECT_EQ(t.ui().LensActive(), 0);

  // A press on Grid shows it; the bar marks it at the next frame.
  float grid = t.entryX(2);
  ASSERT_GT(grid, 0);
  EXPECT_TRUE(a.lensBarClick(press(grid, 13)));
  EXPECT_EQ(a.current().lensName(), "grid");
  t.frame();
  EXPECT_EQ(t.ui().LensActive(), 2);
  // Only primary presses inside the bar are taken; the far right runs nothing.
  EXPECT_FALSE(a.lensBarClick(press(grid, 13, 3)));
  EXPECT_FALSE(a.lensBarClick(press(grid, 30)));
  EXPECT_TRUE(a.lensBarClick(press(1270, 13)));
  EXPECT_EQ(a.current().lensName(), "grid");
  EXPECT_EQ(a.current().note, "");
  // Detail without a focus: the press runs lens.detail, which says in the
  // window's note how to get a focus; it is still taken.
  float detail = t.entryX(4);
  ASSERT_GT(detail, 0);
  a.handle(press(detail, 13));
  EXPECT_EQ(a.current().lensName(), "grid");
  EXPECT_EQ(a.current().note.rfind("Detail shows the focus: ", 0), 0u) << a.current().note;
  EXPECT_TRUE(t.r.hooks.log.empty());  // nothing after the lens bar saw it

  // Hidden: no bar, the content starts at the top, presses fall through.
  kernel::Chrome hidden;
  hidden.LensBar = false;
  a.useChrome(hidden);
  t.frame();
  EXPECT_EQ(t.ui().Top(), 0);
  EXPECT_FALSE(a.lensBarClick(press(grid, 13)));
  EXPECT_EQ(t.ui().LensBarHit({grid, 13}), (std::pair<int, bool>{-1, false}));
}

TEST(LensBar, ANarrowWindowShowsKeysOnlyAndAPressPastTheLastEntryRunsNothing) {
  chromeRig t(1, 300, 500);
  app& a = t.a();
  t.frame();
  ASSERT_NE(a.current().chrome, nullptr);
  ui::LensBar bar;
  bar.Entries = barEntries(*a.keys);
  ASSERT_GT(t.ui().LensBarWidth(bar), 300);
  // Keys alone are narrow: the eight entries end well before the right edge.
  float last = t.entryX(7);
  ASSERT_GT(last, 0);
  EXPECT_LT(last, 200);
  float past = -1;
  for (float x = last; x < 300; x += 0.5f)
    if (auto [at, in] = t.ui().LensBarHit({x, 13}); in && at == -1) past = x;
  ASSERT_GT(past, 0);
  EXPECT_TRUE(a.lensBarClick(press(past, 13)));
  EXPECT_EQ(a.current().lensName(), "topology");
  EXPECT_TRUE(a.lensBarClick(press(last, 13)));
  EXPECT_EQ(a.current().lensName(), "geo");
}

TEST(Chips, StripChipsRunOrOpenThePalette) {
  chromeRig t;
  app& a = t.a();
  std::vector<std::string> ran;
  (void)a.cmds.Add(command::Command{"test.chip", "Chip", {}, [&](const command::Args&) { ran.push_back("chip"); }});
  (void)a.cmds.Add(command::Command{"test.need", "Needs", {command::Param{"x", "", true, command::OneOf("a")}},
                                    [&](const command::Args&) { ran.push_back("need"); }});
  auto f2 = command::parseBinding("f2", "test.chip", 1);
  ASSERT_TRUE(f2);
  ASSERT_FALSE(a.bindKeys({*f2}));
  t.frame();
  struct tc {
    std::string right;
    std::vector<ui::Range> outside;
    bool chip;
    std::vector<std::string> ran;
    std::string palette;  // the palette's line after the press; empty: closed
  } cases[] = {
      {"press F2, then", {}, true, {"chip"}, ""},
      {"see >test.chip.", {}, true, {"chip"}, ""},
      {"see >test.need", {}, true, {}, ">test.need "},
      {"a>test.chip", {}, false, {}, ""},
      {">Test.chip", {}, false, {}, ""},
      {"xpress F2", {}, false, {}, ""},
      {"see >no.such", {}, false, {}, ""},
      {"press ", {}, false, {}, ""},
      {"err: >test.chip", {{0, 15}}, false, {}, ""},
  };
  const float y = 800 - 13;
  for (const tc& c : cases) {
    ran.clear();
    a.palette->pal.Close();
    a.strip = ui::Status{};
    a.strip.Right = c.right;
    a.strip.RightOutside = c.outside;
    draw::List l;
    ui::UI& u = t.ui();
    u.Begin(l, 1280, 800);
    u.StatusStrip(a.strip);
    float at = -1;
    for (float x = 0; x < 1280 && at < 0; x += 0.5f)
      if (u.HintHit(a.strip, {x, y}).second) at = x;
    EXPECT_EQ(at >= 0, c.chip) << c.right;
    if (at < 0) continue;
    EXPECT_FALSE(a.hintClick(press(at, y, 3))) << c.right;
    EXPECT_TRUE(a.hintClick(press(at, y))) << c.right;
    EXPECT_EQ(ran, c.ran) << c.right;
    EXPECT_EQ(a.palette->pal.IsOpen(), !c.palette.empty()) << c.right;
    if (!c.palette.empty()) {
      EXPECT_EQ(a.palette->pal.Editor().Text(), c.palette);
    }
  }
  // ">view.home" runs the real command: the view counts as moved.
  a.palette->pal.Close();
  a.current().moved = false;
  a.runHint("view.home", false);
  EXPECT_TRUE(a.current().moved);
}

TEST(Links, TopologyAndGeoModesCycleWithTheirNotes) {
  chromeRig t;
  app& a = t.a();
  ASSERT_FALSE(a.runCommand("lens.geo", {}));
  ASSERT_EQ(a.current().lensName(), "geo");
  const char* lines[] = {"lines: selection, only the focus's and selection's", "lines: off, none drawn",
                         "lines: all, every one drawn"};
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(a.runCommand("view.links", {}));
    EXPECT_EQ(a.current().note, lines[i]);
    EXPECT_EQ(a.current().geoLines, (i + 1) % 3);
  }
  EXPECT_EQ(a.config.Geo.Lines, "all");
  EXPECT_EQ(a.config.Topology.Links, "groups");  // geo cycles only its lines
  // A name outside the lists gives the first mode; cycling from it starts
  // the list over.
  a.useGeo(kernel::Geo{"sideways", "all"});
  EXPECT_EQ(a.current().geoLines, 0);
  EXPECT_EQ(a.current().geoTrails, 1);
  ASSERT_FALSE(a.runCommand("view.links", {}));
  EXPECT_EQ(a.current().note, lines[2]);
}

TEST(Tour, CardsTakeTheirKeysFromTheKeyMap) {
  chromeRig t;
  const command::Keymap& km = *t.a().keys;
  EXPECT_EQ(chordKey(km, "time.live"), "Ctrl+T");
  EXPECT_EQ(chordKey(km, "view.home"), "");
  std::vector<ui::TourCard> cards = tourCards(km, tourStops());
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_EQ(cards[0].Footer, "1 of 5 \xC2\xB7 try a key, or Enter for the next \xC2\xB7 Esc ends the tour");
  EXPECT_EQ(cards[4].Footer, "5 of 5 \xC2\xB7 try a key, or Enter to finish \xC2\xB7 Esc ends the tour");
  const char* titles[] = {"Moving around", "Lenses", "Finding things", "Time", "Asking"};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(cards[i].Title, titles[i]);
  ASSERT_EQ(cards[0].Rows.size(), 5u);
  EXPECT_EQ(cards[0].Rows[0].Keys, "drag");
  EXPECT_EQ(cards[0].Rows[2].Keys, km.Keys({"view.pan-left", "view.pan-down", "view.pan-up", "view.pan-right"}));
  EXPECT_EQ(cards[1].Rows.size(), 8u);
  EXPECT_EQ(cards[1].Rows[2].Keys, "3");
  ASSERT_EQ(cards[3].Rows.size(), 3u);
  EXPECT_EQ(cards[3].Rows[1].Keys, "Ctrl+T");
  // A row whose commands have no key leaves its card.
  std::vector<tourStop> stops = {{"Bare", {{"", {"view.focus"}, "", "unbound"}, {"", {}, "view.home", "no chord"}},
                                  {}, false, 0}};
  std::vector<ui::TourCard> bare = tourCards(km, stops);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0].Rows.empty());
  EXPECT_EQ(bare[0].Footer, "1 of 1 \xC2\xB7 try a key, or Enter to finish \xC2\xB7 Esc ends the tour");
}

TEST(Tour, TryingEnterEscAndTheStartAgain) {
  chromeRig t;
  app& a = t.a();
  a.startTour();
  ASSERT_TRUE(a.keyTour.on);
  EXPECT_EQ(a.keyTour.step, 0);
  // view.home counts on card 0 only.
  ASSERT_FALSE(a.runCommand("view.home", {}));
  EXPECT_EQ(a.keyTour.step, 1);
  ASSERT_FALSE(a.runCommand("view.home", {}));
  EXPECT_EQ(a.keyTour.step, 1);
  // A lens key on card 1, through the key map.
  a.handle(key('2'));
  EXPECT_EQ(a.keyTour.step, 2);
  EXPECT_EQ(a.current().lensName(), "timeline");
  // Enter with a modifier passes on; without one it moves on.
  a.handle(key(input::KeyEnter, input::ModShift));
  EXPECT_EQ(a.keyTour.step, 2);
  a.handle(key(input::KeyEnter));
  a.handle(key(input::KeyEnter));
  EXPECT_EQ(a.keyTour.step, 4);
  EXPECT_TRUE(a.keyTour.on);
  a.handle(key(input::KeyEnter));
  EXPECT_FALSE(a.keyTour.on);
  // app.tour starts again at card 0; Esc ends it from there.
  ASSERT_FALSE(a.runCommand("app.tour", {}));
  EXPECT_TRUE(a.keyTour.on);
  EXPECT_EQ(a.keyTour.step, 0);
  a.handle(key(input::KeyEsc));
  EXPECT_FALSE(a.keyTour.on);
  // A drag of 4 units on card 0 moves on; less does not.
  a.startTour();
  a.handle(press(600, 400));
  input::Event m;
  m.Kind = input::Kind::PointerMove;
  m.Pos = {602, 400};
  a.handle(m);
  EXPECT_EQ(a.keyTour.step, 0);
  m.Pos = {605, 400};
  a.handle(m);
  EXPECT_EQ(a.keyTour.step, 1);
}

TEST(Tour, CardsStandWhereTheirStopsPlaceThem) {
  chromeRig t(1, 1000, 700);
  app& a = t.a();
  a.setReduceMotion(false);
  a.startTour();
  t.frame();
  ASSERT_NE(a.current().chrome, nullptr);
  const theme::Theme& th = a.th;
  const ui::TourCard& c0 = a.keyTour.cards[0];
  EXPECT_EQ(c0.At.X, 500);
  EXPECT_EQ(c0.At.Y, 26 + th.Spacing.L);
  EXPECT_TRUE(c0.Below);
  EXPECT_FLOAT_EQ(c0.Arrival, 1 - 8.333333f / 800);  // one first step of age
  EXPECT_TRUE(a.animating());
  for (int i = 0; i < 3; i++) a.handle(key(input::KeyEnter));
  t.frame();
  const ui::TourCard& c3 = a.keyTour.cards[3];
  EXPECT_EQ(c3.At.X, 500);
  EXPECT_EQ(c3.At.Y, 700 - t.ui().ChromeHeight());
  EXPECT_FALSE(c3.Below);
  a.handle(key(input::KeyEnter));
  t.frame();
  EXPECT_EQ(a.keyTour.cards[4].At.X, 1000 - t.ui().NarrationWidth(1000) / 2);  // over the narration panel
  // Reduced motion: the ring stands at full strength.
  a.setReduceMotion(true);
  t.frame();
  EXPECT_EQ(a.keyTour.cards[4].Arrival, 1);
  EXPECT_TRUE(a.keyTour.cards[4].StillRing);
  // With the lens bar hidden, cards under it hang from the window's top.
  kernel::Chrome hidden;
  hidden.LensBar = false;
  a.useChrome(hidden);
  a.startTour();
  t.frame();
  EXPECT_EQ(a.keyTour.cards[0].At.Y, th.Spacing.L);
}

TEST(Tour, TheFirstStartRecordsTheTourAsSeen) {
  chromeRig t;
  const fs::path dir = fs::temp_directory_path() / ("vantrel-tour-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "vantrel" / "state.yaml").string();
  app& a = t.a();
  ASSERT_FALSE(a.firstTour(path));
  EXPECT_TRUE(a.keyTour.on);
  auto st = kernel::LoadState(path);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->TourSeen);
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Seen: the next start shows nothing; app.tour leaves the file alone.
  a.keyTour.on = false;
  ASSERT_FALSE(a.firstTour(path));
  EXPECT_FALSE(a.keyTour.on);
  std::ofstream(path) << "tour_seen: true\nkept: 7\n";
  ASSERT_FALSE(a.runCommand("app.tour", {}));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "tour_seen: true\nkept: 7\n");
  // Not seen yet: keys it does not know are kept.
  a.keyTour.on = false;
  std::ofstream(path) << "kept: 7\ntour_seen: false\n";
  ASSERT_FALSE(a.firstTour(path));
  EXPECT_TRUE(a.keyTour.on);
  std::ifstream again(path);
  text.assign((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("tour_seen: true"), std::string::npos) << text;
  EXPECT_NE(text.find("kept: 7"), std::string::npos) << text;

  // A state that cannot be read skips the tour; the loop logs it.
  a.keyTour.on = false;
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_TRUE(a.firstTour(path));
  EXPECT_FALSE(a.keyTour.on);
  const char* old = getenv("XDG_STATE_HOME");
  std::string was = old ? old : "";
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  t.r.lp->firstTour();
  if (old)
    setenv("XDG_STATE_HOME", was.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
  EXPECT_FALSE(a.keyTour.on);
  EXPECT_NE(t.r.out.get().find("msg=\"tour state\""), std::string::npos) << t.r.out.get();
  fs::remove_all(dir);
}

// Each window tests a press against what it drew itself: its lens bar, its
// module dots and its strip's chips, whichever window was drawn last.
TEST(TwoWindows, PressesHitTheirOwnWindowsChrome) {
  twelveWorld tw({"demo", "web"});
  chromeRig t(2, 1280, 800);
  app& a = t.a();
  a.world = tw.w.get();
  t.r.surf(1).w = 170;
  ASSERT_FALSE(t.r.lp->pass(true));
  ASSERT_EQ(a.panes.size(), 2u);
  pane& wide = *a.panes[0];
  pane& narrow = *a.panes[1];
  ASSERT_EQ(narrow.w, 170);
  ASSERT_NE(narrow.chrome, nullptr);

  // Lens bar: an x where the two bars name different entries.
  float x = -1;
  int inWide = -1, inNarrow = -1;
  for (float px = 0; px < 170 && x < 0; px += 0.5f) {
    auto [i, inA] = wide.chrome->LensBarHit({px, 13});
    auto [j, inB] = narrow.chrome->LensBarHit({px, 13});
    if (inA && inB && i >= 0 && j >= 0 && i != j && j != 0 && i != 0) {
      x = px;
      inWide = i;
      inNarrow = j;
    }
  }
  ASSERT_GT(x, 0);
  a.use(&narrow);
  a.handle(press(x, 13));
  EXPECT_EQ(narrow.lensName(), kLensNames[inNarrow]);
  EXPECT_EQ(wide.lensName(), "topology");
  a.use(&wide);
  a.handle(press(x, 13));
  EXPECT_EQ(wide.lensName(), kLensNames[inWide]);

  // Dots: the narrow strip has room for the first only.
  ASSERT_FALSE(t.r.lp->pass(true));
  const float y = 800 - 13;
  float web = -1;
  for (float px = 0; px < 1280 && web < 0; px += 0.5f)
    if (auto [name, hit] = wide.chrome->ModuleHit({px, y}); hit && name == "web") web = px;
  ASSERT_GT(web, 0);
  float ny = narrow.h - 13;
  EXPECT_FALSE(narrow.chrome->ModuleHit({web, ny}).second);
  a.use(&narrow);
  EXPECT_FALSE(a.sourceClick(press(web, ny)));
  EXPECT_FALSE(a.world->off().Has("web"));
  a.use(&wide);
  EXPECT_TRUE(a.sourceClick(press(web, y)));
  EXPECT_TRUE(a.world->off().Has("web"));

  // Chips: the right text is right-aligned, so each window has it elsewhere.
  std::vector<std::string> ran;
  (void)a.cmds.Add(command::Command{"test.chip", "Chip", {}, [&](const command::Args&) { ran.push_back("chip"); }});
  a.markHints();
  a.strip = ui::Status{};
  a.strip.Right = ">test.chip";
  draw::List l1, l2;
  wide.chrome->Begin(l1, 1280, 800);
  wide.chrome->StatusStrip(a.strip);
  narrow.chrome->Begin(l2, 170, narrow.h);
  narrow.chrome->StatusStrip(a.strip);
  float cx = -1;
  for (float px = 0; px < 1280 && cx < 0; px += 0.5f)
    if (wide.chrome->HintHit(a.strip, {px, y}).second) cx = px;
  ASSERT_GT(cx, 170);
  a.use(&narrow);
  EXPECT_FALSE(a.hintClick(press(cx, ny)));
  a.use(&wide);
  EXPECT_TRUE(a.hintClick(press(cx, y)));
  EXPECT_EQ(ran, std::vector<std::string>{"chip"});
}

TEST(ChromeFrame, AWarmFrameWithEveryPieceOfChromeAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  twelveWorld tw({"demo", "web"});
  chromeRig t;
  app& a = t.a();
  a.world = tw.w.get();
  a.overlay = true;
  a.startTour();
  a.current().note = "links: all, every one drawn";
  for (int i = 0; i < 4; i++) {
    t.r.clock.Advance(std::chrono::milliseconds(10));
    ASSERT_FALSE(t.r.lp->pass(i == 0));
  }
  ASSERT_FALSE(a.strip.Modules.empty());
  ASSERT_FALSE(a.strip.Version.empty());
  base::AllocCounter allocs;
  t.r.clock.Advance(std::chrono::milliseconds(10));
  ASSERT_FALSE(t.r.lp->frame(cause::Input));
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_GT(a.frames.Len(), 0);
  EXPECT_GT(t.r.lp->wins[0]->list.Len(), 200u);
}

// The zone is the machine's, read when the application is made: with TZ at
// +05:30 the time bar's ticks, its end time and a place's end are written
// there, and a later change of TZ changes nothing.
TEST(TimeBar, TimesAreWrittenInTheMachinesZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  chromeRig t;
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  app& a = t.a();
  const auto end = app::wallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 7)) + std::chrono::hours(10);
  a.now = [end] { return end + std::chrono::minutes(5); };
  a.win = timewin::Until(end, base::Hour, a.now());
  t.frame();
  const std::string dump = t.r.lp->wins[0]->list.Dump([&](draw::RunID id) {
    auto s = t.r.real->RunText(id);
    return s ? std::string(*s) : std::string();
  });
  for (const char* want : {"\"Mar 7 15:30:00\"", "\"15:00\"", "\"15:20\""})
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
  for (const char* utc : {"\"Mar 7 10:00:00\"", "\"09:50\""})
    EXPECT_EQ(dump.find(utc), std::string::npos) << utc;
  EXPECT_EQ(placeLabel({"grid", {}, a.win, ""}, nullptr, a.loc), "Grid \xc2\xb7 1h to 2026-03-07 15:30:00");
}

}  // namespace
}  // namespace vantrel::app
