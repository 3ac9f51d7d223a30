// The grid lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: the demo hosts at three tile heights. Golden images live in
// ../testdata; what was drawn is written to the build folder for a look.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/png.h"
#include "internal/lens/grid/fixture.h"
#include "internal/render/sdlgpu/window.h"
#include "tools/sdl3-standin/hook.h"

namespace vantrel::grid::testing {
namespace {

const standin::StandinHook& hook() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "the stand-in is not loaded";
  auto get = reinterpret_cast<standin::StandinHookFn>(dlsym(h, standin::StandinHookSymbol));
  return *get();
}

// Renders l in a w × h window at scale and matches it with the golden name.
void render(const draw::List& l, int w, int h, float scale, const std::string& name) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  auto loaded = sdlgpu::Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  hook().setDisplayScale(0, scale);
  auto got = sdlgpu::Window::OpenWindow({"Vantrel", w, h, false});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  sdlgpu::Window& win = **got;
  const theme::Colour bg = theme::Default().Colours.Background;
  ASSERT_FALSE(win.Render(l, textSystem(), {bg.R, bg.G, bg.B, 1}));
  base::Image img;
  img.Channels = 4;
  const uint8_t* px = nullptr;
  ASSERT_TRUE(hook().lastFrame(win.ID(), &px, &img.W, &img.H));
  img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/" + name, img));
  base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/" + name, 1);
  EXPECT_FALSE(err) << err.Text();
  win.Close();
  unsetenv("SDL_VIDEO_DRIVER");
}

TEST_F(Demo, Pictures) {
  struct {
    float w, h, scale;
    const char* file;
  } cases[] = {{640, 248, 2, "grid48_x2.png"}, {640, 126, 1, "grid30.png"}, {600, 34, 1, "grid16.png"}};
  for (const auto& c : cases) {
    frame.Content = contentFor(c.w, c.h);
    frame.Scale = c.scale;
    draw();
    render(list, int(frame.Content.W), int(frame.Content.H), c.scale, c.file);
  }
}

}  // namespace
}  // namespace vantrel::grid::testing
