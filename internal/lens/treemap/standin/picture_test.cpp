// The treemap lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: the demo's disks under their hosts, at the top at scale 2 and
// drilled into a host. Golden images live in ../testdata; what was drawn is
// written to the build folder for a look.
#include <gtest/gtest.h>

#include "base/testing/png.h"
#include "internal/lens/treemap/lens_fixture.h"
#include "internal/render/sdlgpu/standin/render.h"

namespace vantrel::treemap::testing {
namespace {

void render(const draw::List& l, int w, int h, float scale, const std::string& name) {
  base::Error err = sdlgpu::standintest::MatchPicture(l, textSystem(), w, h, scale, name);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(Demo, Pictures) {
  frame.Content = {0, 0, 640, 400};
  frame.Scale = 2;
  settle();
  render(list, 640, 400, 2, "treemap_x2.png");
  frame.Scale = 1;
  lens.SetRoot({.Ref = hosts[1]});
  settle();
  render(list, 640, 400, 1, "treemap_host.png");
}

}  // namespace
}  // namespace vantrel::treemap::testing
