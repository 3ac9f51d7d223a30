// The shell over the real SDL window on the stand-in SDL3, offscreen: the
// settled twelve-entity world against its golden picture, idle passes that
// present nothing, and the hint bars the key map gives (the topology and grid
// bars and the armed Ctrl+T chord list at 1280 × 800).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/png.h"
#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/app/loop/open.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/draw/list.h"
#include "internal/kernel/config.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"
#include "tools/sdl3-standin/hook.h"
#include "tools/sdl3-standin/hook_testing.h"
#include "internal/app/app/palette.h"

#include <cstdio>

namespace vantrel::app {
namespace {

const standin::StandinHook* hook() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto get = reinterpret_cast<standin::StandinHookFn>(dlsym(h, standin::StandinHookSymbol));
  return get ? get() : nullptr;
}

TEST(Standin, SettledTwelveEntitiesMatchTheGoldenAndIdlePassesPresentNothing) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  twelveWorld tw;
  // Under reduced motion the warning halos hold still, so the picture does
  // not depend on when it was taken.
  standinLoop sl(640, 400, kernel::ReduceMotion::On);
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  std::unique_ptr<loop>* lp = &sl.lp;
  (*lp)->application().world = tw.w.get();
  // The time bar's ticks follow the application's clock and zone: fixed ones.
  (*lp)->application().loc = timeaxis::Location{};
  (*lp)->application().now = [] {
    return std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 7)) +
           std::chrono::hours(10);
  };
  const standin::StandinHook* h = hook();
  ASSERT_NE(h, nullptr);
  uint32_t id = (*lp)->win->ID();
  ASSERT_FALSE((*lp)->pass(true));
  // Until nothing is due.
  for (int i = 0; i < 1000 && (*lp)->wait(false) == base::Duration(); i++) ASSERT_FALSE((*lp)->pass(false));
  ASSERT_FALSE((*lp)->pass(false));
  uint64_t presented = h->presented(id);
  const uint8_t* px = nullptr;
  base::Image img;
  img.Channels = 4;
  ASSERT_TRUE(h->lastFrame(id, &px, &img.W, &img.H));
  img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  EXPECT_EQ(img.W, 640);
  EXPECT_EQ(img.H, 400);
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_BINARY_DIR) + "/standin_twelve.png", img));
  base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/standin_twelve.png", 1);
  EXPECT_FALSE(err) << err.Text();
  // Fixed in time, the bar needs no frames either.
  app& a = (*lp)->application();
  a.win = a.win.Pan(0, a.now());
  ASSERT_FALSE((*lp)->pass(false));
  presented = h->presented(id);
  for (int i = 0; i < 40; i++) {
    (*lp)->pump(*(*lp)->win, base::Duration());
    ASSERT_FALSE((*lp)->pass(false));
  }
  EXPECT_EQ(h->presented(id), presented);
  (*lp)->close();
  unsetenv("SDL_VIDEO_DRIVER");
}

TEST(HintPictures, TopologyAndGridBarsAndTheArmedChordList) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  auto loaded = sdlgpu::Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  auto txt = text::System::New();
  ASSERT_TRUE(txt.has_value()) << txt.error().Text();
  shellRig r;
  app& a = r.a();
  const std::vector<ui::Hint>* chord = nullptr;
  for (const auto& [s, list] : a.hintsBy.chords) chord = &list;
  ASSERT_NE(chord, nullptr);
  struct {
    const char* name;
    const std::vector<ui::Hint>* hints;
  } cases[] = {{"hints_topology.png", &a.hintsBy.bars["topology"]},
               {"hints_grid.png", &a.hintsBy.bars["grid"]},
               {"hints_chord.png", chord}};
  for (const auto& tc : cases) {
    auto got = sdlgpu::Window::OpenWindow({"Vantrel", 1280, 800, false});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    sdlgpu::Window& w = **got;
    const standin::StandinHook* h = hook();
    ASSERT_NE(h, nullptr);
    draw::List l;
    const theme::Theme th = theme::Default();
    ui::UI u(**txt, th);
    u.Begin(l, 1280, 800);
    u.HintBar(*tc.hints);
    ASSERT_FALSE(l.Validate());
    ASSERT_FALSE(w.Render(l, **txt, {0.043f, 0.051f, 0.07f, 1}));
    EXPECT_EQ(w.Stats().DroppedGlyphs, 0);
    base::Image img;
    img.Channels = 4;
    const uint8_t* px = nullptr;
    ASSERT_TRUE(h->lastFrame(w.ID(), &px, &img.W, &img.H));
    img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
    EXPECT_FALSE(base::WritePNG(std::string(VANTREL_BINARY_DIR) + "/" + tc.name, img));
    base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/" + tc.name, 1);
    EXPECT_FALSE(err) << err.Text();
    w.Close();
  }
  unsetenv("SDL_VIDEO_DRIVER");
}

// With the palette open, the text-input area handed to the stand-in is the
// palette's input rectangle and caret, moved by the window's inset.
TEST(Standin, PaletteTextInputAreaIsTheInputAndCaretMovedByTheInset) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  standinLoop sl(640, 400, kernel::Config{}.ReduceMotion);
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  std::unique_ptr<loop>* lp = &sl.lp;
  const standin::StandinHook* h = hook();
  ASSERT_NE(h, nullptr);
  uint32_t id = (*lp)->win->ID();
  h->setSafeArea(id, 10, 20, 600, 360);
  ASSERT_FALSE((*lp)->pass(true));
  app& a = (*lp)->application();
  input::Event k;
  k.Kind = input::Kind::KeyPress;
  k.Key = 'k';
  k.Mods = input::ModCtrl;
  a.handle(k);
  input::Event t;
  t.Kind = input::Kind::TextInput;
  t.Text = "web";
  a.handle(t);
  ASSERT_TRUE(a.palette->paletteOpen());
  ASSERT_FALSE((*lp)->pass(true));
  h->logClear();
  (*lp)->textInput();
  std::string line;
  for (const std::string& l : standin::LogLines(*h))
    if (l.rfind("SDL_SetTextInputArea", 0) == 0) line = l;
  ASSERT_FALSE(line.empty());
  unsigned win = 0;
  int x = 0, y = 0, w = 0, hh = 0, caret = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "SDL_SetTextInputArea(%u, %d, %d, %d, %d, %d)", &win, &x, &y, &w, &hh, &caret), 6)
      << line;
  ASSERT_NE(a.palette->txt, nullptr);
  ui::UI u(*a.palette->txt, a.th);
  draw::Rect r = u.PaletteInput(600, 360);
  EXPECT_EQ(win, id);
  EXPECT_NEAR(x, r.X + 10, 1);
  EXPECT_NEAR(y, r.Y + 20, 1);
  EXPECT_NEAR(w, r.W, 1);
  EXPECT_NEAR(hh, r.H, 1);
  EXPECT_NEAR(caret, u.Caret(a.palette->pal.View()), 1);
  EXPECT_GT(caret, a.th.Spacing.M);
  (*lp)->close();
  unsetenv("SDL_VIDEO_DRIVER");
}

// The chrome at 960×600: lens bar, time bar and a strip with its texts and
// two module dots, one of them turned off.
TEST(Standin, TheChromeWithADotTurnedOff) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  twelveWorld tw({"demo", "web"});
  standinLoop sl(960, 600, kernel::ReduceMotion::On);  // still halos
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  std::unique_ptr<loop>* lp = &sl.lp;
  app& a = (*lp)->application();
  a.world = tw.w.get();
  a.now = [] { return app::wallTime(std::chrono::seconds(1796126400)); };
  a.loc = timeaxis::Location{};  // the bar's labels in UTC on any machine
  a.turnSource("web", false);
  const standin::StandinHook* h = hook();
  ASSERT_NE(h, nullptr);
  uint32_t id = (*lp)->win->ID();
  ASSERT_FALSE((*lp)->pass(true));
  for (int i = 0; i < 1000 && (*lp)->wait(false) == base::Duration(); i++) ASSERT_FALSE((*lp)->pass(false));
  ASSERT_FALSE((*lp)->pass(false));
  const uint8_t* px = nullptr;
  base::Image img;
  img.Channels = 4;
  ASSERT_TRUE(h->lastFrame(id, &px, &img.W, &img.H));
  img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  EXPECT_EQ(img.W, 960);
  EXPECT_EQ(img.H, 600);
  EXPECT_EQ(a.strip.Right, "web is off \xC2\xB7 12 entities \xC2\xB7 zoom " + a.strip.Right.substr(a.strip.Right.rfind(' ') + 1));
  ASSERT_EQ(a.strip.Modules.size(), 2u);
  EXPECT_TRUE(a.strip.Modules[1].Off);
  base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/chrome_dot_off.png", 1);
  EXPECT_FALSE(err) << err.Text();

  // Only a left press inside the version text opens the updates panel.
  struct toggles : appHooks {
    int n = 0;
    void toggleUpdates() override { n++; }
  } hooks;
  a.hooks = &hooks;
  const ui::UI& u = *a.current().chrome;
  float y = 587, right = -1;
  for (float x = 0; x < 960; x += 0.25f)
    if (u.VersionHit({x, y})) right = x;
  ASSERT_GT(right, 0);
  auto press = [&](float x, int button) {
    input::Event ev;
    ev.Kind = input::Kind::PointerDown;
    ev.Button = static_cast<input::Button>(button);
    ev.Pos = {x, y};
    return a.versionClick(ev);
  };
  EXPECT_FALSE(press(right - 5, 3));
  EXPECT_FALSE(press(right + 1, 1));
  EXPECT_EQ(hooks.n, 0);
  EXPECT_TRUE(press(right - 5, 1));
  EXPECT_EQ(hooks.n, 1);
  // A press on the turned-off dot turns it on.
  float dotY = 587;
  input::Event ev;
  ev.Kind = input::Kind::PointerDown;
  ev.Button = 1;
  float webX = -1;
  for (float x = 0; x < 480 && webX < 0; x += 0.5f)
    if (auto [name, hit] = u.ModuleHit({x, dotY}); hit && name == "web") webX = x;
  ASSERT_GT(webX, 0);
  ev.Pos = {webX, dotY};
  EXPECT_TRUE(a.sourceClick(ev));
  EXPECT_FALSE(a.world->off().Has("web")) << a.current().note;
  EXPECT_FALSE(a.world->off().Has("demo"));
  (*lp)->close();
  unsetenv("SDL_VIDEO_DRIVER");
}

// The strip's news: the newest unseen group and how many more, at the worst
// unseen level.
TEST(Standin, TheStripShowsTheNewsOfUnseenChanges) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  twelveWorld tw({"demo"});
  standinLoop sl(960, 600, kernel::ReduceMotion::On);
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  std::unique_ptr<loop>* lp = &sl.lp;
  app& a = (*lp)->application();
  a.world = tw.w.get();
  a.now = [] { return app::wallTime(std::chrono::seconds(1796126400)); };
  a.loc = timeaxis::Location{};  // the bar's labels in UTC on any machine
  // A lens that locates nothing in front: every change happens out of view.
  pane& p = a.current();
  p.stage->Show(*p.lenses.Get("grid"), p.view, {p.w / 2, p.h / 2});
  ASSERT_FALSE((*lp)->pass(true));  // the log takes its first snapshot
  model::ChangeSet all = twelveEntities();
  auto step = [&](std::vector<std::pair<int, model::StatusLevel>> to) {
    model::ChangeSet cs;
    for (auto [i, level] : to) {
      model::Entity e = all.Upserts[size_t(i)];
      e.Status.Level = level;
      cs.Upserts.push_back(e);
    }
    ASSERT_FALSE(tw.w->coal().Submit(base::Background(), model::ModuleID("demo"), std::move(cs)));
    ASSERT_FALSE((*lp)->pass(false));
  };
  using model::StatusLevel;
  step({{7, StatusLevel::Unknown}});                      // data-4: 1 host went unknown
  step({{1, StatusLevel::Warn}});                         // web-2: 1 host went warn
  step({{10, StatusLevel::OK}});                          // edge-3: 1 host recovered
  step({{2, StatusLevel::Crit}, {5, StatusLevel::Crit}});  // web-3, data-2
  for (int i = 0; i < 1000 && (*lp)->wait(false) == base::Duration(); i++) ASSERT_FALSE((*lp)->pass(false));
  ASSERT_FALSE((*lp)->pass(false));
  EXPECT_EQ(a.strip.News, "2 hosts went crit \xC2\xB7 +3 more");
  EXPECT_EQ(a.strip.NewsLevel, StatusLevel::Crit);
  EXPECT_EQ(a.strip.NewsAlpha, 1);
  const standin::StandinHook* h = hook();
  ASSERT_NE(h, nullptr);
  const uint8_t* px = nullptr;
  base::Image img;
  img.Channels = 4;
  ASSERT_TRUE(h->lastFrame((*lp)->win->ID(), &px, &img.W, &img.H));
  img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/strip_news.png", 1);
  EXPECT_FALSE(err) << err.Text();
  (*lp)->close();
  unsetenv("SDL_VIDEO_DRIVER");
}

}  // namespace
}  // namespace vantrel::app
