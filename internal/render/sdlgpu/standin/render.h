#pragma once
// Test support: renders one display list in an offscreen window of the
// stand-in SDL3 library (loaded through sdlgpu::Load as VANTREL_SDL3) at a
// display scale and hands back the frame the stand-in kept, for golden
// pictures.
//
// Threads: the test's main thread.
#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "base/format.h"
#include "base/testing/png.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/theme/theme.h"
#include "tools/sdl3-standin/hook.h"

namespace vantrel::sdlgpu::standintest {

// The frame of list in a w × h window over bg; standin is the library's path.
inline base::Result<base::Image> Render(const std::string& standin, const draw::List& list, text::System& txt, int w,
                                        int h, float scale, const theme::Colour& bg) {
  setenv("VANTREL_SDL3", standin.c_str(), 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  struct unset {
    ~unset() { unsetenv("SDL_VIDEO_DRIVER"); }
  } restore;
  auto loaded = Load();
  if (!loaded.has_value()) return base::Fail(loaded.error());
  void* lib = dlopen(standin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto get = lib ? reinterpret_cast<standin::StandinHookFn>(dlsym(lib, standin::StandinHookSymbol)) : nullptr;
  if (!get) return base::Fail(base::Errorf("the stand-in %q is not loaded", standin));
  const standin::StandinHook& hook = *get();
  hook.setDisplayScale(0, scale);
  auto got = Window::OpenWindow({"Vantrel", w, h, false});
  if (!got.has_value()) return base::Fail(got.error());
  Window& win = **got;
  if (base::Error err = win.Render(list, txt, {bg.R, bg.G, bg.B, 1})) {
    win.Close();
    return base::Fail(std::move(err));
  }
  base::Image img;
  img.Channels = 4;
  const uint8_t* px = nullptr;
  if (!hook.lastFrame(win.ID(), &px, &img.W, &img.H)) {
    win.Close();
    return base::Fail(base::Errorf("the stand-in kept no frame"));
  }
  img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  win.Close();
  return img;
}

// Renders list as Render does, writes the frame to dumpDir/name for a look
// and matches it with the golden testdata/name within tolerance.
inline base::Error MatchRendered(const std::string& standin, const draw::List& list, text::System& txt, int w, int h,
                                 float scale, const theme::Colour& bg, const std::string& dumpDir,
                                 const std::string& testdata, const std::string& name, int tolerance) {
  auto img = Render(standin, list, txt, w, h, scale, bg);
  if (!img.has_value()) return img.error();
  if (base::Error err = base::WritePNG(dumpDir + "/" + name, *img)) return err;
  return base::MatchGolden(*img, testdata + "/" + name, tolerance);
}

#if defined(VANTREL_STANDIN) && defined(VANTREL_DUMP_DIR) && defined(VANTREL_TESTDATA)
// MatchRendered with the test binary's own stand-in, dump folder and
// testdata, over the theme's background.
inline base::Error MatchPicture(const draw::List& list, text::System& txt, int w, int h, float scale,
                                const std::string& name, int tolerance = 1) {
  return MatchRendered(VANTREL_STANDIN, list, txt, w, h, scale, theme::Default().Colours.Background, VANTREL_DUMP_DIR,
                       VANTREL_TESTDATA, name, tolerance);
}
#endif

}  // namespace vantrel::sdlgpu::standintest
