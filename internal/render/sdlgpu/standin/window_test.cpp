// Windows, the renderer and event translation on the stand-in SDL3 library,
// loaded the way the program loads SDL3 (VANTREL_SDL3). Each case drives the
// stand-in through its test hook and reads its GPU call log and presented
// frames; golden images live in ../testdata.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "base/testing/png.h"
#include "base/testing/xvfb.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/text/text.h"
#include "tools/sdl3-standin/hook_testing.h"

namespace vantrel::sdlgpu {
namespace {

using namespace sdl3;

const standin::StandinHook& hook() {
  const standin::StandinHook* h = standin::FindHook();
  EXPECT_NE(h, nullptr) << "the stand-in is not loaded";
  if (h == nullptr) std::abort();
  return *h;
}

std::vector<std::string> logLines() { return standin::LogLines(hook()); }

int count(const std::vector<std::string>& log, const std::string& prefix) {
  int n = 0;
  for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::vector<std::string> with(const std::vector<std::string>& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : log) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

text::System& textSystem() {
  static std::unique_ptr<text::System> sys = [] {
    auto s = text::System::New();
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::move(*s);
  }();
  return *sys;
}

// Every case starts from a stand-in with its defaults and an empty log.
class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
    if (!xvfb_) setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    auto loaded = Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    const auto& h = hook();
    h.setDisplayScale(0, 1);
    h.setPixelCoordinates(false);
    h.setVideoDriver(nullptr);
    h.setPresentModes(0x7);
    h.setRecordOnly(false);
    h.setModState(0);
    h.logClear();
  }
  void TearDown() override {
    for (auto& w : windows_) w->Close();
    windows_.clear();
    unsetenv("SDL_VIDEO_DRIVER");
  }

  Window& open(int w = 320, int h = 200, bool vsync = false) {
    auto got = Window::OpenWindow({"Vantrel", w, h, vsync});
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    if (!got) std::abort();
    windows_.push_back(std::move(*got));
    return *windows_.back();
  }

  std::vector<std::unique_ptr<Window>> windows_;
  bool xvfb_ = false;
};

TEST_F(Standin, ScalesAndSizes) {
  hook().setDisplayScale(0, 2);
  Window& w = open(400, 300);
  EXPECT_EQ(w.Scale(), 2.f);
  EXPECT_EQ(w.PixelSize(), (std::pair<int, int>{800, 600}));
  EXPECT_EQ(w.PointScale(), 1.f);
  EXPECT_EQ(w.LogicalSize().X, 400.f);
  EXPECT_EQ(w.LogicalSize().Y, 300.f);
  EXPECT_FALSE(w.Sync());  // nothing changed since the open
  hook().setDisplayScale(w.ID(), 1);
  EXPECT_TRUE(w.Sync());
  EXPECT_FALSE(w.Sync());
  hook().setDisplayScale(w.ID(), 0);
  w.Sync();
  EXPECT_EQ(w.Scale(), 1.f);  // a scale of 0 counts as 1
}

TEST_F(Standin, PixelCoordinatesScaleThePointer) {
  hook().setDisplayScale(0, 1.5f);
  hook().setPixelCoordinates(true);
  Window& w = open(400, 300);
  EXPECT_FLOAT_EQ(w.PointScale(), 1 / 1.5f);
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.windowID = w.ID();
  e.motion.x = 300;
  ASSERT_TRUE(hook().inject(&e));
  std::vector<input::Event> events;
  w.Events(events, base::Duration(0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FLOAT_EQ(events[0].Pos.X, 200);
  EXPECT_EQ(events[0].Window, w.ID());
}

TEST_F(Standin, SafeAreaNearTheEdgesIsTheWholeWindow) {
  Window& w = open(320, 200);
  struct Case {
    int x, y, cw, ch;
  } cases[] = {{0, 0, 320, 200}, {1, 1, 318, 198}, {10, 10, 0, 100}};
  for (auto c : cases) {
    hook().setSafeArea(w.ID(), c.x, c.y, c.cw, c.ch);
    draw::Rect r = w.SafeArea();
    EXPECT_EQ(r.X, 0.f);
    EXPECT_EQ(r.Y, 0.f);
    EXPECT_EQ(r.W, 320.f);
    EXPECT_EQ(r.H, 200.f);
  }
  hook().setSafeArea(w.ID(), 0, 30, 320, 170);
  EXPECT_EQ(w.SafeArea().Y, 30.f);
}

TEST_F(Standin, PresentModes) {
  struct Case {
    bool vsync;
    uint32_t supported;
    const char* want;
  } cases[] = {{true, 0x7, "vsync"},
               {false, 0x7, "immediate"},
               {false, 1u << SDL_GPU_PRESENTMODE_VSYNC | 1u << SDL_GPU_PRESENTMODE_MAILBOX, "mailbox"},
               {false, 1u << SDL_GPU_PRESENTMODE_VSYNC, "vsync"}};
  for (auto c : cases) {
    hook().setPresentModes(c.supported);
    hook().logClear();
    Window& w = open(64, 64, c.vsync);
    auto set = with(logLines(), "SDL_SetGPUSwapchainParameters");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_NE(set[0].find(c.want), std::string::npos) << set[0];
    w.Close();
  }
}

// The stand-in's own hint store, which the program never reads back.
const char* driverHint() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  auto get = reinterpret_cast<const char* (*)(const char*)>(dlsym(h, "SDL_GetHint"));
  return get != nullptr ? get(SDL_HINT_VIDEO_DRIVER) : "(no SDL_GetHint)";
}

void clearDriverHint() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  auto set = reinterpret_cast<bool (*)(const char*, const char*)>(dlsym(h, "SDL_SetHint"));
  ASSERT_NE(set, nullptr);
  set(SDL_HINT_VIDEO_DRIVER, nullptr);
}

// Under Xvfb, so that a "wayland,x11" hint ends on x11 when no compositor
// answers at WAYLAND_DISPLAY.
TEST_F(Standin, TheDriverHintIsSetOnlyForTheFirstWindowUnderWayland) {
  auto x = base::Xvfb::Start(320, 240);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
  setenv("DISPLAY", (*x)->Display().c_str(), 1);
  setenv("WAYLAND_DISPLAY", "vantrel-test-no-compositor", 1);
  struct Case {
    const char* sdlVideoDriver;  // null: unset
    const char* want;            // null: no hint
  } cases[] = {{nullptr, "wayland,x11"}, {"x11", nullptr}, {"offscreen", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdlVideoDriver ? c.sdlVideoDriver : "SDL_VIDEO_DRIVER unset");
    clearDriverHint();
    if (c.sdlVideoDriver) {
      setenv("SDL_VIDEO_DRIVER", c.sdlVideoDriver, 1);
    } else {
      unsetenv("SDL_VIDEO_DRIVER");
    }
    Window& w = open(64, 64);
    EXPECT_STREQ(driverHint(), c.want);
    clearDriverHint();
    auto second = w.Open({"Vantrel", 64, 64, false});
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_STREQ(driverHint(), nullptr);  // only the first window sets it
    (*second)->Close();
    w.Close();
  }
  clearDriverHint();
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DISPLAY");
}

TEST_F(Standin, TheDeviceLivesWithItsWindows) {
  Window& a = open();
  auto b = a.Open({"Vantrel", 100, 100, false});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto dev = a.deviceForTest();
  EXPECT_EQ((*b)->deviceForTest(), dev);
  EXPECT_EQ(count(logLines(), "SDL_CreateGPUDevice"), 1);
  (*b)->Close();
  EXPECT_NE(dev->gpu, nullptr);
  a.Close();
  EXPECT_EQ(dev->gpu, nullptr);
  EXPECT_EQ(count(logLines(), "SDL_DestroyGPUDevice"), 1);
  auto again = a.Open({"Vantrel", 100, 100, false});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_NE(dev->gpu, nullptr);
  EXPECT_EQ(count(logLines(), "SDL_CreateGPUDevice"), 2);
  (*again)->Close();
}

TEST_F(Standin, AFailingCreateEndsTheOpenAndReleasesWhatWasMade) {
  struct Case {
    const char* function;
    int calls;  // how many an open makes
    const char* message;
  } cases[] = {
      {"SDL_CreateWindow", 1, "create window: "},
      {"SDL_CreateGPUDevice", 1, "no SDL GPU device with SPIR-V support: "},
      {"SDL_ClaimWindowForGPUDevice", 1, "claim window: "},
      {"SDL_CreateGPUShader", 10, "shader "},
      {"SDL_CreateGPUGraphicsPipeline", 5, ""},
      {"SDL_CreateGPUSampler", 2, ""},
  };
  for (const auto& c : cases) {
    for (int n = 1; n <= c.calls; n++) {
      hook().logClear();
      hook().failCall(c.function, n);
      auto got = Window::OpenWindow({"Vantrel", 64, 64, false});
      hook().failCall(c.function, 0);
      ASSERT_FALSE(got.has_value()) << c.function << " " << n;
      EXPECT_EQ(got.error().Text().rfind(c.message, 0), 0u) << got.error().Text();
      auto log = logLines();
      for (auto [made, freed] : {std::pair{"SDL_CreateGPUShader", "SDL_ReleaseGPUShader"},
                                 {"SDL_CreateGPUGraphicsPipeline", "SDL_ReleaseGPUGraphicsPipeline"},
                                 {"SDL_CreateGPUSampler", "SDL_ReleaseGPUSampler"},
                                 {"SDL_CreateGPUDevice", "SDL_DestroyGPUDevice"},
                                 {"SDL_ClaimWindowForGPUDevice", "SDL_ReleaseWindowFromGPUDevice"}}) {
        // A failed create is logged too; it made nothing.
        int failed = std::string(c.function) == made ? 1 : 0;
        EXPECT_EQ(count(log, made) - failed, count(log, freed)) << c.function << " " << n << " " << made;
      }
    }
  }
  Window& w = open();  // and the next open works
  EXPECT_NE(w.ID(), 0u);
}

TEST_F(Standin, WakeEndsAWaitingEvents) {
  Window& w = open();
  std::vector<input::Event> events;
  w.Events(events, base::Duration(0));  // drain what the open queued
  events.clear();
  std::thread waker([&] { w.Wake(); });
  auto start = std::chrono::steady_clock::now();
  w.Events(events, 30 * base::Second);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_TRUE(events.empty());  // the wake event means nothing
}

TEST_F(Standin, ClipboardAndTextInput) {
  Window& w = open();
  hook().setClipboard("copied ✓");
  EXPECT_EQ(w.ClipboardText(), "copied ✓");
  hook().setClipboard(nullptr);
  EXPECT_EQ(w.ClipboardText(), "");
  SDL_Event e{};
  e.type = SDL_EVENT_TEXT_INPUT;
  e.text.windowID = w.ID();
  e.text.text = "é";
  std::vector<input::Event> events;
  w.Events(events, base::Duration(0));
  events.clear();
  hook().inject(&e);  // text input is off at the open: dropped
  w.Events(events, base::Duration(0));
  EXPECT_TRUE(events.empty());
  ASSERT_FALSE(w.TextInput(true));
  EXPECT_FALSE(w.TextInputArea({10, 10, 100, 20}, 5));
  hook().inject(&e);
  w.Events(events, base::Duration(0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, input::Kind::TextInput);
  EXPECT_EQ(events[0].Text, "é");
}

// The pictures: one scene of every command kind and layer.
void scene(draw::List& l, text::System& sys) {
  using theme::Weight;
  l.Reset();
  l.SetDepth(0.6f);
  l.SetLayer(draw::LayerFar);
  l.FillRect({190, 110, 110, 70}, {0.3f, 0.4f, 0.9f, 1}, 12);
  l.Text(sys.Shape("far away", {"Inter", Weight::SemiBold, 16}), {200, 150}, {1, 1, 1, 1});
  l.SetLayer(draw::LayerBase);
  l.FillRect({8, 8, 120, 40}, {0.95f, 0.55f, 0.2f, 1}, 8);
  l.StrokeRect({136, 8, 80, 40}, {0.3f, 0.9f, 0.5f, 1}, 10, 2);
  l.Line({224, 10}, {310, 46}, {0.9f, 0.9f, 0.3f, 1}, 3);
  l.Line({224, 46}, {310, 10}, {0.9f, 0.3f, 0.9f, 0.7f}, 1);
  const char* families[] = {"Inter", "JetBrains Mono"};
  float y = 66;
  for (const char* f : families) {
    for (Weight wt : {Weight::Regular, Weight::Medium, Weight::SemiBold}) {
      l.Text(sys.Shape("Hamburgefonts 0123", {f, wt, 11}), {10, y}, {0.92f, 0.93f, 0.95f, 1});
      y += 14;
    }
  }
  // A character only the fallback face has.
  l.Text(sys.Shape("fallback \u2602\u2603", {"Inter", Weight::Regular, 12}), {10, y}, {0.92f, 0.93f, 0.95f, 1});
  l.PushClip({140, 60, 40, 40});
  l.FillRect({120, 50, 80, 60}, {0.8f, 0.2f, 0.3f, 1}, 0);  // clipped to 40 x 40
  l.PopClip();
  l.PushTransform({1.5f, 0, 0, 1.5f, 150, 110});
  l.StrokeRect({0, 0, 20, 20}, {1, 1, 1, 1}, 4, 1);
  l.Text(sys.Shape("x1.5", {"Inter", Weight::Medium, 10}), {0, 34}, {1, 1, 1, 1});
  l.PopTransform();
  l.SetLayer(draw::LayerEmissive);
  l.FillRect({240, 60, 60, 12}, {0.2f, 1, 0.9f, 1}, 6);
  l.SetLayer(draw::LayerOverlay);
  l.FillRect({230, 84, 80, 20}, {0.1f, 0.1f, 0.12f, 0.9f}, 4);
  l.Text(sys.Shape("overlay", {"Inter", Weight::Regular, 11}), {238, 98}, {1, 1, 1, 1});
}

base::Image lastFrame(const Window& w) {
  base::Image img;
  img.Channels = 4;
  const uint8_t* px = nullptr;
  EXPECT_TRUE(hook().lastFrame(w.ID(), &px, &img.W, &img.H));
  if (px) img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  return img;
}

// Matches the golden picture and writes what was drawn to the build folder
// for a look.
void expectGolden(const base::Image& img, const std::string& name, const std::string& dumpAs) {
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/" + dumpAs, img));
  base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/" + name, 1);
  EXPECT_FALSE(err) << err.Text();
}

void renderScene(Standin* t, float scale, const std::string& suffix) {
  hook().setDisplayScale(0, scale);
  auto got = Window::OpenWindow({"Vantrel", 320, 200, false});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Window& w = **got;
  draw::List l;
  scene(l, textSystem());
  ASSERT_FALSE(w.Render(l, textSystem(), {0.06f, 0.07f, 0.09f, 1}));
  EXPECT_EQ(w.Stats().DroppedGlyphs, 0);
  std::string name = "scene_x" + std::to_string(int(scale)) + ".png";
  expectGolden(lastFrame(w), name, "scene_x" + std::to_string(int(scale)) + suffix + ".png");
  w.Close();
  (void)t;
}

// One small picture per feature; the window is w x h logical units.
struct feature {
  const char* name;
  int w, h;
  void (*draw)(draw::List& l, text::System& sys);
};

const feature kFeatures[] = {
    {"fills", 96, 48,
     [](draw::List& l, text::System&) {
       l.FillRect({4, 4, 40, 18}, {0.95f, 0.55f, 0.2f, 1}, 0);
       l.FillRect({50, 4, 40, 18}, {0.2f, 0.6f, 0.9f, 1}, 9);
       l.FillRect({4, 26, 40, 18}, {0.3f, 0.8f, 0.4f, 0.5f}, 4);
       l.FillRect({30, 20, 30, 14}, {0.9f, 0.3f, 0.9f, 0.6f}, 3);  // over the others, half see-through
     }},
    {"outlines", 96, 48,
     [](draw::List& l, text::System&) {
       l.StrokeRect({4, 4, 40, 18}, {0.3f, 0.9f, 0.5f, 1}, 0, 1);
       l.StrokeRect({50, 4, 40, 18}, {0.95f, 0.55f, 0.2f, 1}, 8, 2);
       l.StrokeRect({4, 26, 86, 18}, {1, 1, 1, 0.7f}, 4, 3.5f);
     }},
    {"lines", 96, 48,
     [](draw::List& l, text::System&) {
       l.Line({4, 4}, {92, 44}, {0.9f, 0.9f, 0.3f, 1}, 1);
       l.Line({4, 44}, {92, 4}, {0.9f, 0.3f, 0.9f, 0.8f}, 3);
       l.Line({4, 24}, {92, 24}, {0.3f, 0.8f, 1, 1}, 1.5f);
       l.Line({48, 2}, {48, 46}, {1, 1, 1, 1}, 0.5f);
     }},
    {"text", 168, 104,
     [](draw::List& l, text::System& sys) {
       using theme::Weight;
       float y = 13;
       for (const char* f : {"Inter", "JetBrains Mono"}) {
         for (Weight wt : {Weight::Regular, Weight::Medium, Weight::SemiBold}) {
           l.Text(sys.Shape("Hamburgefonts 0123", {f, wt, 11}), {4, y}, {0.92f, 0.93f, 0.95f, 1});
           y += 14;
         }
       }
       // Characters only the fallback face has.
       l.Text(sys.Shape("fallback \u2602\u2603", {"Inter", Weight::Regular, 12}), {4, y}, {1, 0.8f, 0.4f, 1});
     }},
    {"clip", 96, 48,
     [](draw::List& l, text::System& sys) {
       l.PushClip({10, 8, 50, 30});
       l.FillRect({0, 0, 96, 48}, {0.8f, 0.2f, 0.3f, 1}, 0);
       l.PushClip({40, 20, 40, 20});  // the intersection: 40..60 x 20..38
       l.FillRect({0, 0, 96, 48}, {0.2f, 0.9f, 0.4f, 1}, 0);
       l.PopClip();
       l.Text(sys.Shape("clipped", {"Inter", theme::Weight::Regular, 14}), {30, 44}, {1, 1, 1, 1});
       l.PopClip();
       l.StrokeRect({10, 8, 50, 30}, {1, 1, 1, 0.5f}, 0, 1);  // outside every clip
     }},
    {"transform", 96, 48,
     [](draw::List& l, text::System& sys) {
       l.StrokeRect({4, 4, 20, 20}, {1, 1, 1, 1}, 4, 1);
       l.PushTransform({1.5f, 0, 0, 1.5f, 30, 2});
       l.StrokeRect({4, 4, 20, 20}, {0.3f, 0.9f, 0.5f, 1}, 4, 1);
       l.PushTransform({1, 0, 0, 1, 20, 0});  // composed: scale 1.5, then moved by 30 units
       l.FillRect({4, 4, 20, 20}, {0.2f, 0.6f, 0.9f, 1}, 4);
       l.PopTransform();
       l.Text(sys.Shape("x1.5", {"Inter", theme::Weight::Medium, 10}), {4, 28}, {1, 1, 1, 1});
       l.PopTransform();
     }},
    {"far_blur", 96, 48,
     [](draw::List& l, text::System& sys) {
       l.SetDepth(0.8f);
       l.FillRect({4, 4, 40, 40}, {0.95f, 0.55f, 0.2f, 1}, 0);  // base, below the far layer
       l.SetLayer(draw::LayerFar);
       l.FillRect({24, 12, 48, 24}, {0.3f, 0.4f, 0.9f, 1}, 6);
       l.Text(sys.Shape("far", {"Inter", theme::Weight::SemiBold, 14}), {34, 30}, {1, 1, 1, 1});
       l.SetLayer(draw::LayerBase);
       l.FillRect({60, 20, 30, 20}, {0.3f, 0.8f, 0.4f, 1}, 0);  // base, over it and sharp
     }},
    {"bloom", 96, 48,
     [](draw::List& l, text::System&) {
       l.FillRect({4, 4, 88, 40}, {0.15f, 0.15f, 0.2f, 1}, 6);
       l.SetLayer(draw::LayerEmissive);
       l.FillRect({16, 20, 64, 8}, {0.2f, 1, 0.9f, 1}, 4);
       l.Line({16, 36}, {80, 36}, {1, 0.4f, 0.2f, 1}, 2);
     }},
    {"overlay", 96, 48,
     [](draw::List& l, text::System& sys) {
       l.SetLayer(draw::LayerEmissive);
       l.FillRect({8, 8, 80, 12}, {0.2f, 1, 0.9f, 1}, 6);
       l.SetLayer(draw::LayerOverlay);  // over the glow, not glowing
       l.FillRect({20, 4, 56, 36}, {0.1f, 0.1f, 0.12f, 0.9f}, 4);
       l.Text(sys.Shape("overlay", {"Inter", theme::Weight::Regular, 11}), {26, 26}, {1, 1, 1, 1});
       l.SetLayer(draw::LayerBase);  // base commands after it still draw below
       l.FillRect({0, 36, 96, 12}, {0.95f, 0.55f, 0.2f, 1}, 0);
     }},
};

void renderFeatures(const std::string& suffix) {
  for (const feature& f : kFeatures) {
    for (float scale : {1.f, 2.f}) {
      SCOPED_TRACE(std::string(f.name) + " at scale " + std::to_string(int(scale)));
      hook().setDisplayScale(0, scale);
      auto got = Window::OpenWindow({"Vantrel", f.w, f.h, false});
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      Window& w = **got;
      draw::List l;
      l.Reset();
      f.draw(l, textSystem());
      ASSERT_FALSE(w.Render(l, textSystem(), {0.06f, 0.07f, 0.09f, 1}));
      EXPECT_EQ(w.Stats().DroppedGlyphs, 0);
      std::string name = std::string(f.name) + "_x" + std::to_string(int(scale));
      expectGolden(lastFrame(w), name + ".png", name + suffix + ".png");
      w.Close();
    }
  }
}

TEST_F(Standin, SceneOffscreen) {
  renderScene(this, 1, "_offscreen");
  renderScene(this, 2, "_offscreen");
  renderFeatures("_offscreen");
}

TEST_F(Standin, SceneUnderXvfb) {
  auto x = base::Xvfb::Start(800, 600);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
  unsetenv("SDL_VIDEO_DRIVER");
  setenv("DISPLAY", (*x)->Display().c_str(), 1);
  renderScene(this, 1, "_xvfb");
  renderScene(this, 2, "_xvfb");
  renderFeatures("_xvfb");
}

// A scene kept from the frame before is drawn again texel for texel: each
// frame, whose overlay moves, equals the same list drawn whole in a second
// window, and only a changed scene is drawn again.
TEST_F(Standin, AKeptSceneDrawsTheSamePixelsAsTheWholeFrame) {
  struct Case {
    const char* name;
    void (*draw)(draw::List& l, text::System& sys);
  };
  std::vector<Case> cases{{"scene", [](draw::List& l, text::System& sys) { scene(l, sys); }}};
  for (const feature& f : kFeatures) cases.push_back({f.name, f.draw});
  const draw::Color bg{0.06f, 0.07f, 0.09f, 1};
  for (float scale : {1.f, 2.f}) {
    hook().setDisplayScale(0, scale);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(int(scale)));
      Window& kept = open(160, 100);
      Window& whole = open(160, 100);
      const draw::List empty;
      auto list = [&](int frame, bool moved) {
        draw::List l;
        c.draw(l, textSystem());
        l.SetLayer(draw::LayerOverlay);
        l.FillRect({float(4 + 7 * frame), 70, 30, 20}, {0.9f, 0.8f, 0.2f, 0.7f}, 4);
        if (moved) {
          l.SetLayer(draw::LayerBase);
          l.FillRect({100, 10, 20, 20}, {0.2f, 0.5f, 0.9f, 1}, 0);
        }
        return l;
      };
      // A scene with effects always goes through the texture; one without
      // once it stayed the same for a frame.
      const std::string name = c.name;
      const bool effects = name == "scene" || name == "far_blur" || name == "bloom" || name == "overlay";
      const sceneUse withEffects[] = {sceneUse::fill, sceneUse::reuse, sceneUse::reuse, sceneUse::reuse,
                                      sceneUse::fill, sceneUse::reuse};
      const sceneUse without[] = {sceneUse::direct, sceneUse::fill,   sceneUse::reuse,
                                  sceneUse::reuse,  sceneUse::direct, sceneUse::fill};
      const sceneUse* want = effects ? withEffects : without;
      for (int frame = 0; frame < 6; frame++) {
        draw::List l = list(frame, frame == 4 || frame == 5);
        hook().logClear();
        ASSERT_FALSE(kept.Render(l, textSystem(), bg));
        EXPECT_EQ(kept.rendererForTest()->lastScene(), want[frame]) << "frame " << frame;
        if (kept.rendererForTest()->lastScene() == sceneUse::reuse) {
          EXPECT_EQ(count(logLines(), "SDL_BeginGPURenderPass"), 1) << frame;
        }
        base::Image got = lastFrame(kept);
        ASSERT_FALSE(whole.Render(empty, textSystem(), bg));  // so that whole draws every scene whole
        ASSERT_FALSE(whole.Render(l, textSystem(), bg));
        ASSERT_NE(whole.rendererForTest()->lastScene(), sceneUse::reuse);
        base::Image drawn = lastFrame(whole);
        EXPECT_TRUE(got.Pix == drawn.Pix) << "frame " << frame << " differs from the whole frame";
      }
      whole.Close();
      kept.Close();
      windows_.clear();
    }
  }
}

// Two warning nodes with breathing halos under an edge, a label and a
// crit node with a steady one, and an overlay bar whose marker moves by tick.
draw::List breathing(float pulse, int tick, text::System& sys) {
  using theme::Weight;
  draw::List l;
  const draw::Color warn{0.96f, 0.75f, 0.23f, 1}, crit{1, 0.35f, 0.31f, 1};
  l.Line({40, 60}, {200, 110}, {0.56f, 0.64f, 0.76f, 0.4f}, 1);
  l.SetPulse(pulse);
  for (draw::Point c : {draw::Point{60, 60}, draw::Point{150, 95}}) {
    l.SetPulsed(true);
    for (float r : {30.f, 18.f}) l.FillRect({c.X - r, c.Y - r, 2 * r, 2 * r}, {warn.R, warn.G, warn.B, 0.16f}, r);
    l.SetPulsed(false);
    l.FillRect({c.X - 9, c.Y - 9, 18, 18}, warn, 2.25f);
    l.StrokeRect({c.X - 12, c.Y - 12, 24, 24}, warn, 5.5f, 1.25f);
  }
  for (float r : {30.f, 18.f}) l.FillRect({250 - r, 50 - r, 2 * r, 2 * r}, {crit.R, crit.G, crit.B, 0.26f}, r);
  l.FillRect({241, 41, 18, 18}, crit, 2.25f);
  l.Text(sys.Shape("payments-api", {"Inter", Weight::Medium, 11}), {130, 128}, {0.9f, 0.92f, 0.95f, 1});
  l.SetLayer(draw::LayerOverlay);
  l.FillRect({0, 176, 320, 24}, {0.1f, 0.11f, 0.14f, 1}, 0);
  l.FillRect({float(20 + 9 * tick), 182, 4, 12}, {0.62f, 0.86f, 1, 1}, 1);
  l.Text(sys.Shape("live", {"Inter", Weight::Regular, 11}), {280, 192}, {1, 1, 1, 1});
  return l;
}

// A breath presents the frame at another pulse without a list, and a frame
// that differs in a few places draws only those: the pixels are the whole
// frame's every time (a breath's to within two unorm steps), and the halos
// visibly breathe.
TEST_F(Standin, ABreathDrawsTheSamePixelsAsTheWholeFrame) {
  const draw::Color bg{0.04f, 0.05f, 0.08f, 1};
  for (float scale : {1.f, 2.f}) {
    SCOPED_TRACE("scale " + std::to_string(int(scale)));
    hook().setDisplayScale(0, scale);
    Window& breath = open(320, 200);
    Window& whole = open(320, 200);
    const draw::List empty;
    auto wholeFrame = [&](float pulse, int tick) {
      EXPECT_FALSE(whole.Render(empty, textSystem(), bg));  // nothing kept to patch
      EXPECT_FALSE(whole.Render(breathing(pulse, tick, textSystem()), textSystem(), bg));
      return lastFrame(whole);
    };
    auto nothing = breath.Breathe(1, bg);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(*nothing) << "no frame to breathe yet";
    ASSERT_FALSE(breath.Render(breathing(1, 0, textSystem()), textSystem(), bg));
    EXPECT_EQ(breath.rendererForTest()->lastScene(), sceneUse::whole);
    base::Image high = lastFrame(breath);
    EXPECT_TRUE(high.Pix == wholeFrame(1, 0).Pix);
    base::Image low;
    for (float pulse : {0.8f, 0.6f, 0.75f, 0.6f}) {
      hook().logClear();
      auto done = breath.Breathe(pulse, bg);
      ASSERT_TRUE(done.has_value()) << done.error().Text();
      EXPECT_TRUE(*done);
      const auto log = logLines();
      EXPECT_EQ(count(log, "SDL_SetGPUScissor"), 2) << "one rectangle a node";
      EXPECT_EQ(count(log, "SDL_BeginGPURenderPass"), 1) << "the patch";
      EXPECT_EQ(count(log, "SDL_BlitGPUTexture"), 1) << "then the copy";
      low = lastFrame(breath);
      // A blend of the frames at pulse 1 and 0: within two unorm steps
      // where the two halos of a node overlap.
      base::Error close = base::CompareImages(low, wholeFrame(pulse, 0), 2);
      EXPECT_FALSE(close) << "pulse " << pulse << ": " << close.Text();
    }
    EXPECT_FALSE(high.Pix == low.Pix) << "the halos breathe";
    // A pulse that changes no pixel by half a step (two halos of 0.16 each
    // a rectangle: 1/163 of pulse) draws nothing; a larger change draws.
    for (auto [pulse, draws] : {std::pair{0.604f, false}, {0.596f, false}, {0.612f, true}}) {
      hook().logClear();
      auto same = breath.Breathe(pulse, bg);
      ASSERT_TRUE(same.has_value());
      EXPECT_TRUE(*same);
      const auto log = logLines();
      EXPECT_EQ(count(log, "SDL_BeginGPURenderPass"), draws ? 1 : 0) << pulse;
      EXPECT_EQ(count(log, "SDL_BlitGPUTexture"), draws ? 1 : 0) << pulse;
    }
    // Another background, or a window of another size, takes a whole frame.
    auto other = breath.Breathe(0.7f, {0.1f, 0.1f, 0.1f, 1});
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(*other);
    // A live tick moves the overlay's marker: drawn in a few rectangles.
    for (int tick = 1; tick < 3; tick++) {
      hook().logClear();
      ASSERT_FALSE(breath.Render(breathing(0.6f, tick, textSystem()), textSystem(), bg));
      EXPECT_GE(count(logLines(), "SDL_SetGPUScissor"), 3) << "the halos and the marker";
      EXPECT_TRUE(lastFrame(breath).Pix == wholeFrame(0.6f, tick).Pix) << "tick " << tick;
    }
    if (scale == 1) {
      expectGolden(high, "breath_high.png", "breath_high.png");
      expectGolden(low, "breath_low.png", "breath_low.png");
    }
    whole.Close();
    breath.Close();
    windows_.clear();
  }
}

// A focused frame: a halo far from the focus (marked to breathe, or drawn
// at the pulse's alpha), a base node, an emissive line and an overlay bar.
draw::List focusedFrame(float pulse, bool marked) {
  draw::List l;
  l.SetDepth(1);
  l.SetPulse(pulse);
  l.SetLayer(draw::LayerFar);
  l.SetPulsed(marked);
  const float a = marked ? 0.9f : 0.9f * pulse;
  l.FillRect({30, 30, 60, 60}, {0.96f, 0.75f, 0.23f, a}, 4);
  l.SetPulsed(false);
  l.FillRect({51, 51, 18, 18}, {0.96f, 0.75f, 0.23f, 1}, 2.25f);
  l.SetLayer(draw::LayerBase);
  l.FillRect({241, 41, 18, 18}, {1, 0.35f, 0.31f, 1}, 2.25f);
  l.SetLayer(draw::LayerEmissive);
  l.Line({150, 150}, {300, 120}, {0.2f, 1, 0.9f, 1}, 2);
  l.SetLayer(draw::LayerOverlay);
  l.FillRect({0, 176, 320, 24}, {0.1f, 0.11f, 0.14f, 1}, 0);
  return l;
}

// With a focus the halo of what is far from it is blurred, and bloom
// glows: a breath blends the frame through its effects at pulse 1 and 0
// within the halo's rectangle grown by the blur's reach, and draws the
// pixels of the frame drawn straight to within three unorm steps (the blur
// passes round at half size); a strong halo shows the blur's spread.
TEST_F(Standin, ABreathThroughTheEffectsDrawsTheWholeFramesPixels) {
  const draw::Color bg{0.04f, 0.05f, 0.08f, 1};
  // Unmarked, the halos are drawn at the pulse's alpha and do not breathe:
  // the frame goes straight through the effects.
  Window& breath = open(320, 200);
  Window& whole = open(320, 200);
  ASSERT_FALSE(breath.Render(focusedFrame(1, true), textSystem(), bg));
  EXPECT_EQ(breath.rendererForTest()->lastScene(), sceneUse::whole);
  const base::Image high = lastFrame(breath);
  base::Image low;
  for (float pulse : {0.8f, 0.55f}) {
    hook().logClear();
    auto done = breath.Breathe(pulse, bg);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_TRUE(*done);
    EXPECT_EQ(count(logLines(), "SDL_SetGPUScissor"), 1) << "one rectangle, the halo's grown";
    low = lastFrame(breath);
    ASSERT_FALSE(whole.Render(focusedFrame(pulse, false), textSystem(), bg));
    ASSERT_NE(whole.rendererForTest()->lastScene(), sceneUse::whole);
    base::Error close = base::CompareImages(low, lastFrame(whole), 3);
    EXPECT_FALSE(close) << "pulse " << pulse << ": " << close.Text();
  }
  EXPECT_FALSE(high.Pix == low.Pix) << "the halos breathe";
  whole.Close();
  breath.Close();
  windows_.clear();
}

// An overlay that changes over a frame with effects drawn whole (a live
// tick's marker) is drawn again only in its rectangles, over the frame
// kept without it, and the halos' rectangles at the new pulse: the pixels
// are those of the frame drawn straight through its effects. A change
// within a halo's reach draws the frame whole again.
TEST_F(Standin, AnOverlayChangedOverTheEffectsDrawsOnlyItsRectangles) {
  const draw::Color bg{0.04f, 0.05f, 0.08f, 1};
  auto focused = [&](float pulse, bool marked, int tick, bool overHalo, bool panel = false) {
    draw::List l = focusedFrame(pulse, marked);
    l.SetLayer(draw::LayerFar);
    l.FillRect({150, 40, 50, 30}, {0.4f, 0.5f, 0.9f, 1}, 3);
    l.SetLayer(draw::LayerOverlay);
    l.FillRect({float(20 + 9 * tick), 182, 4, 12}, {0.62f, 0.86f, 1, 1}, 1);
    l.FillRect({float(160 + 3 * tick), 50, 6, 6}, {1, 1, 1, 1}, 1);  // over the far layer, away from the halo
    if (overHalo) l.FillRect({float(40 + tick), 100, 6, 6}, {1, 1, 1, 1}, 1);
    if (panel) l.FillRect({120, 0, 200, 170}, {0.12f, 0.13f, 0.17f, 0.85f}, 6);  // most of the window
    return l;
  };
  Window& breath = open(320, 200);
  Window& whole = open(320, 200);
  auto straight = [&](float pulse, int tick, bool overHalo, bool panel = false) {
    EXPECT_FALSE(whole.Render(focused(pulse, false, tick, overHalo, panel), textSystem(), bg));
    EXPECT_NE(whole.rendererForTest()->lastScene(), sceneUse::whole);
    return lastFrame(whole);
  };
  ASSERT_FALSE(breath.Render(focused(1, true, 0, false), textSystem(), bg));
  ASSERT_EQ(breath.rendererForTest()->lastScene(), sceneUse::whole);
  auto done = breath.Breathe(0.8f, bg);
  ASSERT_TRUE(done.has_value() && *done);
  for (int tick = 1; tick < 3; tick++) {
    hook().logClear();
    ASSERT_FALSE(breath.Render(focused(0.6f, true, tick, false), textSystem(), bg));
    EXPECT_EQ(count(logLines(), "SDL_BeginGPURenderPass"), 4) << "three textures, the breath";
    const base::Image patched = lastFrame(breath);
    base::Error close = base::CompareImages(patched, straight(0.6f, tick, false), 3);
    EXPECT_FALSE(close) << "tick " << tick << ": " << close.Text();
    done = breath.Breathe(0.9f, bg);
    ASSERT_TRUE(done.has_value() && *done);
    close = base::CompareImages(lastFrame(breath), straight(0.9f, tick, false), 3);
    EXPECT_FALSE(close) << "a breath after tick " << tick << ": " << close.Text();
  }
  // A panel over most of the window, and gone again: its rectangle too.
  for (bool panel : {true, false}) {
    hook().logClear();
    ASSERT_FALSE(breath.Render(focused(0.7f, true, 2, false, panel), textSystem(), bg));
    EXPECT_EQ(count(logLines(), "SDL_BeginGPURenderPass"), 4) << "panel " << panel;
    base::Error close = base::CompareImages(lastFrame(breath), straight(0.7f, 2, false, panel), 3);
    EXPECT_FALSE(close) << "panel " << panel << ": " << close.Text();
  }
  // Within the halo's reach: the frame is drawn whole, through its effects.
  for (int tick = 3; tick < 5; tick++) {
    hook().logClear();
    ASSERT_FALSE(breath.Render(focused(0.6f, true, tick, true), textSystem(), bg));
    EXPECT_GT(count(logLines(), "SDL_BeginGPURenderPass"), 4) << "tick " << tick;
    base::Error close = base::CompareImages(lastFrame(breath), straight(0.6f, tick, true), 3);
    EXPECT_FALSE(close) << "tick " << tick << ": " << close.Text();
  }
  whole.Close();
  breath.Close();
  windows_.clear();
}

// What a kept scene depends on beyond the list: the background's opacity,
// the effects and an atlas page uploaded by another window.
TEST_F(Standin, AKeptSceneIsDrawnAgainWhenWhatItDependsOnChanges) {
  Window& a = open(200, 100);
  draw::List l;
  l.FillRect({10, 10, 40, 40}, {1, 0.5f, 0.2f, 1}, 0);
  l.Text(textSystem().Shape("kept", {"Inter", theme::Weight::Regular, 13}), {10, 80}, {1, 1, 1, 1});
  l.SetLayer(draw::LayerEmissive);
  l.FillRect({60, 10, 40, 10}, {0.2f, 1, 0.9f, 1}, 4);
  auto use = [&](draw::Color bg) {
    EXPECT_FALSE(a.Render(l, textSystem(), bg));
    return a.rendererForTest()->lastScene();
  };
  const draw::Color opaque{0, 0, 0, 1}, clear{0, 0, 0, 0.5f};
  EXPECT_EQ(use(opaque), sceneUse::fill);
  EXPECT_EQ(use(opaque), sceneUse::reuse);
  EXPECT_EQ(use(opaque), sceneUse::reuse);
  // A see-through background is never kept: the scene would not cover it.
  EXPECT_EQ(use(clear), sceneUse::direct);
  EXPECT_EQ(use(clear), sceneUse::direct);
  EXPECT_EQ(use(opaque), sceneUse::fill);
  EXPECT_EQ(use(opaque), sceneUse::reuse);
  a.SetBloom(0.3f);
  EXPECT_EQ(use(opaque), sceneUse::fill);
  EXPECT_EQ(use(opaque), sceneUse::reuse);
  a.SetBloom(0);  // no glow, no effects: kept once it stays the same
  EXPECT_EQ(use(opaque), sceneUse::direct);
  EXPECT_EQ(use(opaque), sceneUse::fill);
  EXPECT_EQ(use(opaque), sceneUse::reuse);
  a.SetBloom(0.8f);
  EXPECT_EQ(use(opaque), sceneUse::fill);
  EXPECT_EQ(use(opaque), sceneUse::reuse);
  // Another window's glyphs go up into the shared pages.
  auto bw = a.Open({"Vantrel", 200, 100, false});
  ASSERT_TRUE(bw.has_value()) << bw.error().Text();
  draw::List other;
  other.Text(textSystem().Shape("glyphs not drawn before: QZXW", {"JetBrains Mono", theme::Weight::SemiBold, 17}),
             {4, 40}, {1, 1, 1, 1});
  ASSERT_FALSE((*bw)->Render(other, textSystem(), opaque));
  EXPECT_EQ(use(opaque), sceneUse::fill);
  EXPECT_EQ(use(opaque), sceneUse::reuse);
  (*bw)->Close();
}

// A far layer blurred by the frame before is drawn from its kept texture
// while only the layers around it change, and blurred again once it
// changes: the pixels are those of the frame drawn fresh in another window.
TEST_F(Standin, AKeptFarLayerDrawsTheSamePixelsAsOneBlurredAgain) {
  auto list = [&](float baseX, float farX) {
    draw::List l;
    l.SetDepth(0.8f);
    l.FillRect({4, 4, 40, 40}, {0.95f, 0.55f, 0.2f, 1}, 0);
    l.SetLayer(draw::LayerFar);
    l.FillRect({farX, 12, 48, 24}, {0.3f, 0.4f, 0.9f, 1}, 6);
    l.Text(textSystem().Shape("far", {"Inter", theme::Weight::SemiBold, 14}), {farX + 10, 30}, {1, 1, 1, 1});
    l.SetLayer(draw::LayerBase);
    l.FillRect({baseX, 20, 30, 20}, {0.3f, 0.8f, 0.4f, 1}, 0);
    l.SetLayer(draw::LayerEmissive);
    l.StrokeRect({baseX - 10, 10, 50, 40}, {0.2f, 1, 0.9f, 1}, 20, 1.5f);
    return l;
  };
  const draw::Color bg{0.06f, 0.07f, 0.09f, 1};
  // From the second frame on the scene keeps changing: it is kept without
  // its glow, which goes straight into the window (a pass fewer).
  struct Frame {
    float baseX, farX;
    bool kept;
    sceneUse use;
  } frames[] = {{60, 24, false, sceneUse::fill},
                {70, 24, true, sceneUse::fillUnder},
                {80, 24, true, sceneUse::fillUnder},
                {80, 30, false, sceneUse::fillUnder},
                {64, 30, true, sceneUse::fillUnder}};
  Window& kept = open(160, 100);
  for (const Frame& f : frames) {
    SCOPED_TRACE("base at " + std::to_string(int(f.baseX)) + ", far at " + std::to_string(int(f.farX)));
    draw::List l = list(f.baseX, f.farX);
    hook().logClear();
    ASSERT_FALSE(kept.Render(l, textSystem(), bg));
    EXPECT_EQ(kept.rendererForTest()->lastScene(), f.use);
    const int passes = count(logLines(), "SDL_BeginGPURenderPass");
    base::Image got = lastFrame(kept);
    Window& fresh = open(160, 100);
    hook().logClear();
    ASSERT_FALSE(fresh.Render(l, textSystem(), bg));
    // The far layer's three passes (sharp, then blurred across and down) are
    // what a kept one saves.
    EXPECT_EQ(passes,
              count(logLines(), "SDL_BeginGPURenderPass") - (f.kept ? 3 : 0) - (f.use == sceneUse::fillUnder ? 1 : 0));
    EXPECT_TRUE(got.Pix == lastFrame(fresh).Pix) << "differs from the frame drawn fresh";
    fresh.Close();
  }
}

// While only the emissive layer of a glowing scene keeps changing (ripples
// spreading), the scene under it is drawn once into its texture and then
// only copied, with the glow drawn again over the copy; once the frame
// stays the same it is kept whole again. The pixels are those of the frame
// drawn fresh.
TEST_F(Standin, AGlowThatKeepsChangingIsDrawnOverTheSceneKeptWithoutIt) {
  auto list = [&](float ring) {
    draw::List l;
    l.SetDepth(0.8f);
    l.FillRect({4, 4, 40, 40}, {0.95f, 0.55f, 0.2f, 1}, 0);
    l.SetLayer(draw::LayerFar);
    l.FillRect({24, 12, 48, 24}, {0.3f, 0.4f, 0.9f, 1}, 6);
    l.SetLayer(draw::LayerBase);
    l.FillRect({80, 20, 30, 20}, {0.3f, 0.8f, 0.4f, 1}, 0);
    l.SetLayer(draw::LayerEmissive);
    l.StrokeRect({95 - ring, 30 - ring, 2 * ring, 2 * ring}, {0.2f, 1, 0.9f, 1 - ring / 40}, ring, 1.5f);
    l.SetLayer(draw::LayerOverlay);
    l.FillRect({0, 90, 160, 10}, {0.1f, 0.11f, 0.14f, 1}, 0);
    return l;
  };
  const draw::Color bg{0.06f, 0.07f, 0.09f, 1};
  struct Frame {
    float ring;
    sceneUse use;
    int passes;
  } frames[] = {{4, sceneUse::fill, 9},        {8, sceneUse::fillUnder, 5}, {12, sceneUse::glowOver, 4},
                {16, sceneUse::glowOver, 4},   {16, sceneUse::fill, 6},     {16, sceneUse::reuse, 1},
                {20, sceneUse::fill, 6},       {24, sceneUse::fillUnder, 5}, {28, sceneUse::glowOver, 4}};
  Window& kept = open(160, 100);
  for (const Frame& f : frames) {
    SCOPED_TRACE("ring " + std::to_string(int(f.ring)));
    draw::List l = list(f.ring);
    hook().logClear();
    ASSERT_FALSE(kept.Render(l, textSystem(), bg));
    EXPECT_EQ(kept.rendererForTest()->lastScene(), f.use);
    EXPECT_EQ(count(logLines(), "SDL_BeginGPURenderPass"), f.passes);
    base::Image got = lastFrame(kept);
    Window& fresh = open(160, 100);
    ASSERT_FALSE(fresh.Render(l, textSystem(), bg));
    EXPECT_TRUE(got.Pix == lastFrame(fresh).Pix) << "differs from the frame drawn fresh";
    fresh.Close();
  }
}

TEST_F(Standin, AnInvalidListDrawsNothingButSubmits) {
  Window& w = open();
  draw::List l;
  l.PopClip();
  base::Error err = w.Render(l, textSystem(), {0, 0, 0, 1});
  EXPECT_EQ(err.Text(), "draw: command 0 pops an empty clip stack");
  auto log = logLines();
  EXPECT_EQ(count(log, "SDL_SubmitGPUCommandBuffer"), 1);
  EXPECT_EQ(count(log, "SDL_BeginGPURenderPass"), 0);
}

TEST_F(Standin, StoragesStartAt64KiBAndDouble) {
  Window& w = open();
  draw::List l;
  ASSERT_FALSE(w.Render(l, textSystem(), {0, 0, 0, 1}));
  EXPECT_EQ(w.rendererForTest()->shapeStorage(), 65536u);
  EXPECT_EQ(w.rendererForTest()->glyphStorage(), 65536u);
  EXPECT_EQ(count(logLines(), "SDL_BeginGPURenderPass"), 1);  // still cleared
  for (int i = 0; i < 1100; i++) l.FillRect({float(i % 300), float(i % 190), 4, 4}, {1, 1, 1, 1}, 0);
  ASSERT_FALSE(w.Render(l, textSystem(), {0, 0, 0, 1}));
  EXPECT_EQ(w.rendererForTest()->shapeStorage(), 131072u);
  EXPECT_EQ(w.Stats().Shapes, 1100);
}

TEST_F(Standin, EffectsDecideThePasses) {
  Window& w = open(160, 100);
  draw::List l;
  auto passes = [&](float depth, float bloom, bool low) {
    l.Reset();
    l.FillRect({0, 0, 10, 10}, {1, 1, 1, 1}, 0);
    l.SetLayer(draw::LayerEmissive);
    l.FillRect({20, 0, 10, 10}, {1, 1, 1, 1}, 0);
    l.SetDepth(depth);
    w.SetBloom(bloom);
    w.SetLowEffects(low);
    hook().logClear();
    EXPECT_FALSE(w.Render(l, textSystem(), {0, 0, 0, 1}));
    return count(logLines(), "SDL_BeginGPURenderPass");
  };
  EXPECT_EQ(passes(0, 0.8f, false), 6);  // scene, sharp, two blurs, the scene again, the window
  EXPECT_EQ(passes(0, 0, false), 1);
  EXPECT_EQ(passes(0, 0.8f, true), 1);
}

TEST_F(Standin, FarBlurStepsAndGlowSizes) {
  hook().setDisplayScale(0, 2);
  Window& w = open(160, 100);  // 320 x 200 pixels
  draw::List l;
  l.SetDepth(1);
  l.SetLayer(draw::LayerFar);
  l.FillRect({10, 10, 50, 50}, {1, 1, 1, 1}, 0);
  ASSERT_FALSE(w.Render(l, textSystem(), {0, 0, 0, 1}));
  auto log = logLines();
  auto hexOf = [](float f) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x", std::bit_cast<uint32_t>(f));
    return std::string(buf);
  };
  std::string all;
  for (const auto& u : with(log, "SDL_PushGPUFragmentUniformData")) all += u + "\n";
  EXPECT_NE(all.find(hexOf(1.5f / 320)), std::string::npos) << all;
  EXPECT_NE(all.find(hexOf(1.5f / 200)), std::string::npos) << all;
  EXPECT_EQ(w.rendererForTest()->glowWidth(), 320u);
  // A new swapchain size remakes the glow textures at the next blurred frame.
  hook().setDisplayScale(w.ID(), 1);
  w.Sync();
  hook().logClear();
  ASSERT_FALSE(w.Render(l, textSystem(), {0, 0, 0, 1}));
  EXPECT_EQ(w.rendererForTest()->glowWidth(), 160u);
  EXPECT_EQ(count(logLines(), "SDL_CreateGPUTexture"), 5);  // the kept far layer's and the kept scene's too
}

TEST_F(Standin, TinySwapchainGlowsAtOnePixel) {
  Window& w = open(1, 1);
  draw::List l;
  l.SetLayer(draw::LayerEmissive);
  l.FillRect({0, 0, 1, 1}, {1, 1, 1, 1}, 0);
  ASSERT_FALSE(w.Render(l, textSystem(), {0, 0, 0, 1}));
  std::string all;
  int tiny = 0;
  for (const auto& t : with(logLines(), "SDL_CreateGPUTexture")) {
    all += t + "\n";
    tiny += t.find(" 1, 1)") != std::string::npos;
  }
  EXPECT_EQ(tiny, 5) << all;  // sharp, glowA, glowB, the kept far layer and scene (atlas pages aside)
  EXPECT_EQ(w.rendererForTest()->glowWidth(), 1u);
}

TEST_F(Standin, TwoWindowsShareTheAtlasPages) {
  Window& a = open(200, 100);
  auto bw = a.Open({"Vantrel", 200, 100, false});
  ASSERT_TRUE(bw.has_value()) << bw.error().Text();
  Window& b = **bw;
  text::System& sys = textSystem();
  draw::List l;
  l.Text(sys.Shape("shared atlas page", {"Inter", theme::Weight::Regular, 15}), {10, 40}, {1, 1, 1, 1});
  hook().logClear();
  ASSERT_FALSE(b.Render(l, sys, {0, 0, 0, 1}));
  auto first = logLines();
  EXPECT_EQ(count(first, "SDL_BeginGPUCopyPass"), 1);
  EXPECT_GE(count(first, "SDL_UploadToGPUTexture"), 1);
  hook().logClear();
  ASSERT_FALSE(a.Render(l, sys, {0, 0, 0, 1}));
  auto second = logLines();
  EXPECT_EQ(count(second, "SDL_BeginGPUCopyPass"), 1);
  EXPECT_EQ(count(second, "SDL_UploadToGPUTexture"), 0);
  EXPECT_GT(a.Stats().Glyphs, 10);
  b.Close();
}

// The last window closing frees the device's page textures; the atlas keeps
// its glyphs, so a new device must get every page again.
TEST_F(Standin, ANewDeviceGetsThePagesAgain) {
  text::System& sys = textSystem();
  draw::List l;
  l.Text(sys.Shape("again", {"Inter", theme::Weight::Regular, 15}), {10, 40}, {1, 1, 1, 1});
  for (int round = 0; round < 2; round++) {
    Window& w = open(120, 60);
    hook().logClear();
    ASSERT_FALSE(w.Render(l, sys, {0, 0, 0, 1}));
    EXPECT_GE(count(logLines(), "SDL_UploadToGPUTexture"), 1) << round;
    EXPECT_GE(count(logLines(), "SDL_BindGPUFragmentSamplers"), 1) << round;
    w.Close();
  }
}

TEST_F(Standin, WarmRenderAndEmptyEventsAllocateNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counting here";
  Window& w = open();
  draw::List l;
  scene(l, textSystem());
  for (int i = 0; i < 3; i++) ASSERT_FALSE(w.Render(l, textSystem(), {0, 0, 0, 1}));
  std::vector<input::Event> events;
  events.reserve(64);
  w.Events(events, base::Duration(0));
  events.clear();
  base::AllocCounter allocs;
  base::Error err = w.Render(l, textSystem(), {0, 0, 0, 1});
  w.Events(events, base::Duration(0));
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_FALSE(err);
}

// A scene without effects that changes every frame (a breathing halo) and
// then holds still for one frame is kept without allocating: the texture
// is there once the window's size held.
TEST_F(Standin, TheFirstKeptSceneAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counting here";
  Window& w = open();
  auto breathing = [&](int frame) {
    draw::List l;
    l.FillRect({10, 10, 200, 120}, {0.2f, 0.3f, 0.5f, 1}, 6);
    l.Text(textSystem().Shape("still", {"Inter", theme::Weight::Regular, 13}), {20, 150}, {1, 1, 1, 1});
    l.FillRect({20, 20, 60, 60}, {0.96f, 0.75f, 0.23f, 0.05f + 0.01f * float(frame)}, 30);
    return l;
  };
  const draw::Color bg{0, 0, 0, 1};
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(w.Render(breathing(i), textSystem(), bg));
    ASSERT_EQ(w.rendererForTest()->lastScene(), sceneUse::direct) << i;
  }
  draw::List still = breathing(3);
  base::AllocCounter allocs;
  base::Error err = w.Render(still, textSystem(), bg);
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_FALSE(err);
  EXPECT_EQ(w.rendererForTest()->lastScene(), sceneUse::fill);
}

}  // namespace
}  // namespace vantrel::sdlgpu

namespace vantrel::sdlgpu {
namespace {

// The product path: a real SDL3 (3.4 or later) on the loader's path opens a
// window and renders the scene. Skips without one, or when this process has
// already loaded the stand-in.
TEST(RealSDL3, OpensAWindowAndRenders) {
  void* h = dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!h) GTEST_SKIP() << "no SDL3 found (run scripts/doctor.sh)";
  bool standin = dlsym(h, standin::StandinHookSymbol) != nullptr;
  dlclose(h);
  if (standin) GTEST_SKIP() << "only the stand-in was found; it does not count";
  if (getenv("VANTREL_SDL3")) GTEST_SKIP() << "this process loads the library VANTREL_SDL3 names";
  auto path = Load();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  if (*path == VANTREL_STANDIN) GTEST_SKIP() << "the stand-in is loaded in this process";
  auto w = Window::OpenWindow({"Vantrel", 320, 200, false});
  if (!w) GTEST_SKIP() << "no window or GPU device here: " << w.error().Text();
  draw::List l;
  scene(l, textSystem());
  EXPECT_FALSE((*w)->Render(l, textSystem(), {0, 0, 0, 1}));
  (*w)->Close();
}

}  // namespace
}  // namespace vantrel::sdlgpu
