// The hint bars the key map gives, drawn by the overlay through the GPU
// renderer on the stand-in SDL3, offscreen, at 1280 × 800: the topology
// bar, the grid bar and the armed Ctrl+T chord list. Golden images live in
// testdata; what was drawn is written to the build folder for a look.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/png.h"
#include "cmd/vantrel/shell_rig.h"
#include "internal/draw/list.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"
#include "tools/sdl3-standin/hook.h"

namespace vantrel::app {
namespace {

const standin::StandinHook* standinHook() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto get = reinterpret_cast<standin::StandinHookFn>(dlsym(h, standin::StandinHookSymbol));
  return get ? get() : nullptr;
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
    const standin::StandinHook* h = standinHook();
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

}  // namespace
}  // namespace vantrel::app
