// The chrome rendered by the GPU renderer on the stand-in SDL3 library,
// offscreen, at 1280 × 800 and scales 1 and 2; golden images live in
// ../testdata and what was drawn is written to the build folder for a look.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/format.h"
#include "base/testing/png.h"
#include "internal/draw/list.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/text/text.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/palette/palette.h"
#include "internal/ui/palette/palette_testing.h"
#include "internal/ui/palette_fixture.h"
#include "tools/sdl3-standin/hook.h"

#include <dlfcn.h>

namespace vantrel::ui {
namespace {

using testing::sys;

const standin::StandinHook& hook() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "the stand-in is not loaded";
  auto get = reinterpret_cast<standin::StandinHookFn>(dlsym(h, standin::StandinHookSymbol));
  return *get();
}

// The chrome under the side panels at 1280 × 800: the lens bar, hint bar,
// time bar and strip, without the frame-time overlay and the peek card.
void chromeUnder(UI& u, draw::List& l) {
  testing::Chrome c;
  u.Begin(l, 1280, 800);
  u.DrawLensBar(c.bar, 0);
  u.HintBar(c.hints);
  u.DrawTimeBar(c.tb);
  u.StatusStrip(c.st);
}

class Picture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    auto loaded = sdlgpu::Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  }
  void TearDown() override { unsetenv("SDL_VIDEO_DRIVER"); }

  // Renders what fill appends over a plain background and matches name.
  template <typename F>
  void render(float scale, const std::string& name, F fill, int width = 1280) {
    hook().setDisplayScale(0, scale);
    auto got = sdlgpu::Window::OpenWindow({"Vantrel", width, 800, false});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    sdlgpu::Window& w = **got;
    draw::List l;
    const theme::Theme th = theme::Default();
    UI u(sys(), th);
    Hints hints;
    hints.Command = [](std::string_view w) { return w == "view.home"; };
    hints.Key = [](std::string_view w) { return w == "Ctrl+K"; };
    u.SetHints(&hints);
    u.SetScale(scale);
    fill(u, l);
    ASSERT_FALSE(l.Validate());
    ASSERT_FALSE(w.Render(l, sys(), {0.043f, 0.051f, 0.07f, 1}));
    EXPECT_EQ(w.Stats().DroppedGlyphs, 0);
    base::Image img;
    img.Channels = 4;
    const uint8_t* px = nullptr;
    ASSERT_TRUE(hook().lastFrame(w.ID(), &px, &img.W, &img.H));
    img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
    EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/" + name, img));
    base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/" + name, 1);
    EXPECT_FALSE(err) << err.Text();
    w.Close();
  }
};

// Lens bar (topology in front, detail dimmed), hint bar, frame-time overlay
// with ok, warn and fail bars, a live time bar, the full strip and a peek
// card flipped at the bottom-right corner.
TEST_F(Picture, FullChrome) {
  for (float scale : {1.0f, 2.0f}) {
    render(scale, "chrome_x" + std::to_string(int(scale)) + ".png", [](UI& u, draw::List& l) {
      testing::Chrome c;
      c.draw(u, l, 1280, 800);
    });
  }
}

// A 1280-unit strip with a note too long for it: the note's path loses its
// middle and the counts and zoom that do not fit after it are left out.
TEST_F(Picture, StripWithALongNote) {
  const std::string note =
      "bookmarks: not saved, so as not to overwrite it: /home/someone/.local/state/vantrel/places.yaml: "
      "yaml: line 3: did not find expected key";
  Status st;
  st.Left = "x11 \xc2\xb7 1.00\xc3\x97";
  st.Right = note + " \xc2\xb7 12 of 40 entities \xc2\xb7 zoom 1.00\xc3\x97";
  st.RightLead = int(note.size());
  st.RightOutside = {{0, int(note.size())}};
  st.Modules = {{"this-machine", ModuleState::Live, false},
                {"vantrel", ModuleState::Live, false},
                {"prometheus", ModuleState::Stale, false},
                {"docker", ModuleState::Error, false}};
  st.Version = "v0.4.1";
  st.VersionLevel = model::StatusLevel::OK;
  render(1, "strip_long_note.png", [&](UI& u, draw::List& l) {
    u.Begin(l, 1280, 800);
    u.StatusStrip(st);
  });
}

// The narration panel showing the actions log: its title's path loses its
// middle instead of running out at the panel's edge.
TEST_F(Picture, ActionsLogTitle) {
  Narration n;
  n.Question = "Actions, newest first: /home/someone-with-a-long-name/.local/state/vantrel/actions.log";
  auto t = [](std::string s) { return NarrationSpan{std::move(s), SpanText, -1}; };
  n.Blocks = {{true, {t("09:12 restart of checkout-api through kube: done")}},
              {true, {t("09:05 scale of checkout-api through kube to 4 replicas: refused")}}};
  render(1, "actions_log_title.png", [&](UI& u, draw::List& l) {
    u.Begin(l, 1280, 800);
    u.NarrationPanel(n);
  });
}

// The confirm step beside the narration panel at 1280 units: centred in the
// room left of the panel, its long change text going on into a second line
// that is cut after a word.
TEST_F(Picture, ConfirmBesideNarration) {
  Narration n;
  n.Question = "Restart checkout-api?";
  n.Blocks = {{false, {{"The model proposes restarting checkout-api: its pods stopped answering after the deploy.",
                        SpanText, -1}}}};
  Confirm confirm;
  confirm.Title = "Restart checkout-api";
  confirm.By = "Proposed by the model";
  confirm.Facts = {{"On", "k8s/deployment checkout-api"},
                   {"Through", "kube"},
                   {"Changes", "restarts every pod of the deployment one at a time, waiting for each to be ready before "
                               "the next is stopped, so that the service keeps answering throughout"}};
  render(1, "confirm_beside_narration.png", [&](UI& u, draw::List& l) {
    chromeUnder(u, l);
    u.NarrationPanel(n);
    confirm.Right = n.layout.panel.X - theme::Default().Spacing.M;
    u.ConfirmPanel(confirm);
    EXPECT_LE(confirm.panel.X + confirm.panel.W, n.layout.panel.X);
  });
}

// Tour cards 0 (under the lens bar), 3 (on the bottom chrome) and 4 (over
// the narration column, here of width 0) over a past time bar.
TEST_F(Picture, TourCards) {
  for (float scale : {1.0f, 2.0f}) render(scale, "tour_x" + std::to_string(int(scale)) + ".png", [](UI& u, draw::List& l) {
    const theme::Theme th = theme::Default();
    testing::Chrome c;
    c.tb.Live = false;
    c.tb.From = testing::at(8);
    c.tb.To = testing::at(14, 30);
    c.tb.Span = base::Duration(int64_t(6.5 * 3600e9));
    c.st.Modules.clear();
    u.Begin(l, 1280, 800);
    u.DrawLensBar(c.bar, 0);
    u.DrawTimeBar(c.tb);
    u.StatusStrip(c.st);
    const char* sep = " \xC2\xB7 ";
    TourCard a{"Moving around",
               {{"drag", "pan"}, {"wheel", "zoom"}, {"h j k l", "pan by a step"}, {"+ -", "zoom by a step"},
                {"0", "go home"}},
               std::string("1 of 5") + sep + "try a key, or Enter for the next" + sep + "Esc ends the tour",
               {640, u.Top() + th.Spacing.L}, true, 1, true};
    TourCard t{"Time",
               {{"[ ]", "scrub back and forward"}, {"t", "time keys; the hint bar shows what follows"},
                {"drag", "along the time bar to scrub"}},
               std::string("4 of 5") + sep + "try a key, or Enter for the next" + sep + "Esc ends the tour",
               {640, 800 - u.ChromeHeight()}, false, 0.5f, false};
    TourCard k{"Asking", {{"?", "ask the model about what you see"}, {"Shift+N", "show or hide its answers"}},
               std::string("5 of 5") + sep + "try a key, or Enter to finish" + sep + "Esc ends the tour",
               {1280, u.Top() + th.Spacing.L}, true, 1, true};
    u.DrawTourCard(a);
    u.DrawTourCard(t);
    u.DrawTourCard(k);
  });
}

// The info panel over the chrome: labelled rows, a wrapped value with a
// path, an unlabelled muted row, a row in the fail colour, a chip in the
// program's own text and the key footer.
TEST_F(Picture, InfoPanel) {
  ui::InfoPanel p;
  p.Title = "Updates";
  p.Keys = "u download \xc2\xb7 Esc";
  p.Rows = {{"This release", "built 2026-01-10", false, false},
            {"Kept", "the release the last update replaced, at /home/person/.local/share/vantrel/.previous; "
                     ">view.home brings it back",
             false, false, true},
            {"Newer", "Vantrel 1.5.0, built 2026-02-03", false, false},
            {"Module", "acme/gauge 1.2.0 \xe2\x86\x92 1.3.0", false, false},
            {"", "needs a newer Vantrel", false, true},
            {"", "and 2 more newer modules", true, false}};
  for (float scale : {1.0f, 2.0f}) {
    render(scale, "info_x" + std::to_string(int(scale)) + ".png", [&](UI& u, draw::List& l) {
      testing::Chrome c;
      u.Begin(l, 1280, 800);
      u.DrawLensBar(c.bar, 0);
      u.HintBar(c.hints);
      u.DrawTimeBar(c.tb);
      u.StatusStrip(c.st);
      u.InfoPanel(p);
    });
  }
}

// The palette's scenes over the chrome: the empty prompt, fourteen rows
// (twelve drawn) with headings, marks and a selection, also in a 600-wide
// window; a filter error underline; a composition; a note with a chip.
TEST_F(Picture, Palette) {
  for (int width : {1280, 600}) {
    for (auto& s : testing::paletteScenes()) {
      if (width == 600 && s.name != "rows") continue;
      testing::pointMarks(s);
      const std::string name = "palette_" + s.name + (width == 600 ? "_600" : "") + ".png";
      render(1, name, [&](UI& u, draw::List& l) {
        testing::Chrome c;
        c.draw(u, l, float(width), 800);
        u.DrawPalette(s.v);
      }, width);
    }
  }
}

// The palette model's own rows over the chrome: a pasted line (its line
// break a space) with the entities found for it, "/metric:" completing the
// world's metric names after one is taken, and a merged group's face row
// (its members' worst status, "5 sources") beside plain name rows.
TEST_F(Picture, PaletteModelRows) {
  using namespace palette::fixture;
  struct clipboard : lineedit::Clipboard {
    std::string ClipboardText() override { return "web-0\n"; }
  } clip;
  world w;
  std::vector<model::Entity> es;
  for (int i = 1; i <= 4; i++) es.push_back(entity(base::Sprintf("w%d", i), base::Sprintf("web-0%d", i)));
  es.push_back(entity("g0", "db"));
  for (int i = 1; i < 5; i++)
    es.push_back(entity(base::Sprintf("g%d", i), "db", i == 3 ? model::StatusLevel::Crit : model::StatusLevel::OK));
  w.apply(es, {{"g1", "g0"}, {"g2", "g0"}, {"g3", "g0"}, {"g4", "g0"}});
  auto groups = std::make_shared<const model::Groups>(model::GroupsOf(w.snap));

  const struct {
    const char* name;
    void (*act)(palette::Palette&, fakeFinder&, lineedit::Clipboard&);
  } cases[] = {
      {"palette_paste.png",
       [](palette::Palette& p, fakeFinder& f, lineedit::Clipboard& c) {
         p.Open();
         p.Handle(key('v', input::ModCtrl), &c);
         f.ready = search::Answer{f.asked.back(), 1,
                                  {result("w1", "web-01", 70), result("w2", "web-02", 70), result("w3", "web-03", 70),
                                   result("w4", "web-04", 70)}};
         p.Poll();
       }},
      {"palette_metric.png",
       [](palette::Palette& p, fakeFinder&, lineedit::Clipboard&) {
         p.OpenWith("/metric:cpu.utilisation,");
       }},
      {"palette_merged.png",
       [](palette::Palette& p, fakeFinder& f, lineedit::Clipboard&) {
         p.OpenWith("db");
         f.ready = search::Answer{"db", 1,
                                  {result("g1", "db", 60), result("g2", "db", 60), result("g3", "db", 60),
                                   result("g4", "db", 60), result("w1", "web-01", 20)}};
         p.Poll();
       }},
  };
  for (const auto& tc : cases) {
    fakeFinder f;
    palette::Palette p(&f);
    p.SetWorld(w.snap);
    p.SetGroups(groups);
    p.SetMetrics([](std::vector<std::string>& out) {
      for (const char* m : {"cpu.utilisation", "memory.rss", "disk.used", "net.receive", "net.transmit"})
        out.emplace_back(m);
    });
    tc.act(p, f, clip);
    ASSERT_FALSE(p.Pending()) << tc.name;
    render(1, tc.name, [&](UI& u, draw::List& l) {
      testing::Chrome c;
      c.draw(u, l, 1280, 800);
      u.DrawPalette(p.View());
    });
  }
}

// The narration panel over the chrome: a question with its tokens note, a
// paragraph with a code span, a focused link and an unknown citation, list
// items (one wrapping), two steps and the end note; and the what-changed
// panel with two new rows, two seen ones and the cursor on the second.
TEST_F(Picture, SidePanels) {
  Narration n;
  n.Question = "Why is checkout slow?";
  n.Tokens = "1,500 of 200,000 tokens";
  auto t = [](std::string s) { return NarrationSpan{std::move(s), SpanText, -1}; };
  n.Blocks = {
      {false,
       {t("The "), {"p95_latency", SpanCode, -1}, t(" of "), {"checkout-api", SpanLink, 0},
        t(" rose after the deploy; "), {"m/host/gone (unknown)", SpanUnknown, -1}, t(" no longer reports.")}},
      {true, {t("Its database "), {"orders-db", SpanLink, 1}, t(" holds 40 slow queries.")}},
      {true, {t("The cache hit rate fell from 97 % to 61 % over the last hour, which matches the rise.")}},
  };
  n.Steps = {"showed Grid", "searched \xe2\x80\x9c" "checkout\xe2\x80\x9d"};
  n.Note = "request cancelled";
  n.Focused = 0;
  Observations v;
  v.Rows = {{"3 services went crit", "just now", "checkout-api, orders-db, cart and 2 more", model::StatusLevel::Crit, false},
            {"1 host went warn", "4 min ago", "web-3", model::StatusLevel::Warn, false},
            {"2 pods went away", "09:05", "api-7f, api-9c", model::StatusLevel::Down, true},
            {"1 service recovered", "Mar 7 09:05", "search", model::StatusLevel::OK, true}};
  v.New = 2;
  v.Cursor = 1;
  for (float scale : {1.0f, 2.0f}) {
    const std::string x = "_x" + std::to_string(int(scale)) + ".png";
    render(scale, "narration" + x, [&](UI& u, draw::List& l) {
      chromeUnder(u, l);
      u.NarrationPanel(n);
    });
    // A word wider than the panel, alone and in a list item, broken
    // across lines.
    render(scale, "narration_word" + x, [&](UI& u, draw::List& l) {
      chromeUnder(u, l);
      Narration w;
      w.Question = "Where does it log?";
      w.Blocks = {{false, {t("It writes to "), {"/var/log/checkout/" + std::string(90, 'a') + ".log", SpanCode, -1},
                           t(" each minute.")}},
                  {true, {t(std::string(120, 'W'))}}};
      w.Note = "done";
      u.NarrationPanel(w);
    });
    render(scale, "observations" + x, [&](UI& u, draw::List& l) {
      chromeUnder(u, l);
      u.ObservationsPanel(v);
    });
  }
}

// The actions panel's list (the cursor on the second row, a long change cut
// at the row) and its confirm step (proposed by the model, a set and an
// unset value, a refused Y), and the sources panel (live, stale, off and
// failing sources, declaration rows, a note and an installed package),
// each over the chrome.
TEST_F(Picture, ActionsAndSources) {
  Actions list;
  list.Title = "Actions on checkout-api";
  list.Rows = {{"Restart", "restarts every pod of the deployment, one at a time"},
               {"Scale", "sets the number of replicas"},
               {"Pause rollout", "holds the rollout where it is until it is resumed again by someone with the rights to do so"}};
  list.Cursor = 1;
  Confirm confirm;
  confirm.Title = "Scale checkout-api";
  confirm.By = "Proposed by the model";
  confirm.Facts = {{"On", "k8s/deployment checkout-api"}, {"Through", "kube"}, {"Changes", "sets the number of replicas"}};
  confirm.Params = {{"Replicas", "25", true}, {"For", "", false}, {"Mode", "rolling", true}};
  confirm.Cursor = 0;
  confirm.Problem = "scale: replicas: want 0 to 20";
  Sources src;
  src.Rows = {{"web", "file \xc2\xb7 live \xc2\xb7 1,204 entities", {}, ModuleState::Live, false, {}},
              {"gauge", "acme/gauge \xc2\xb7 stale \xc2\xb7 12 entities", {}, ModuleState::Stale, false,
               {"signed by the marketplace", "version 1.4.0", "action restart: restarts the gauge",
                "kinds acme.gauge", "network api.acme.example:443", "doesn't read the keyring"}},
              {"kube", "kubernetes \xc2\xb7 off", {}, ModuleState::Live, true, {}},
              {"pg", "postgres \xc2\xb7 error \xc2\xb7 connection refused", {}, ModuleState::Error, false, {}}};
  src.Cursor = 1;
  src.Note = "the revocation list is 3 days old";
  src.Installed = {"acme/dial 1.0.0", "Dial; a config names it with module: acme/dial", {}, ModuleState::Live, false,
                   {"signer checked when it starts", "version 1.0.0", "no actions"}};
  for (float scale : {1.0f, 2.0f}) {
    const std::string x = "_x" + std::to_string(int(scale)) + ".png";
    render(scale, "actions_list" + x, [&](UI& u, draw::List& l) {
      chromeUnder(u, l);
      u.ActionsPanel(list);
    });
    render(scale, "confirm" + x, [&](UI& u, draw::List& l) {
      chromeUnder(u, l);
      u.ConfirmPanel(confirm);
    });
    render(scale, "sources" + x, [&](UI& u, draw::List& l) {
      chromeUnder(u, l);
      u.SourcesPanel(src);
    });
  }
}

// The sources panel in a window too narrow for its key line: the keys go on
// onto a second line, whole pieces each, and the panel grows by that line.
TEST_F(Picture, NarrowSourcesPanelBreaksItsKeys) {
  Sources src;
  src.Rows = {{"vantrel", "internal \xc2\xb7 live \xc2\xb7 4 entities", {}, ModuleState::Live, false, {}},
              {"this-machine", "localhost \xc2\xb7 live \xc2\xb7 87 entities", {}, ModuleState::Live, false, {}}};
  render(
      1, "sources_narrow.png",
      [&](UI& u, draw::List& l) {
        u.Begin(l, 320, 800);
        u.SourcesPanel(src);
      },
      320);
}

}  // namespace
}  // namespace vantrel::ui
