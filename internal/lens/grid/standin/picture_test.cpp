// The grid lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: the demo hosts at three tile heights. Golden images live in
// ../testdata; what was drawn is written to the build folder for a look.
#include <gtest/gtest.h>

#include "base/testing/png.h"
#include "internal/lens/grid/fixture.h"
#include "internal/render/sdlgpu/standin/render.h"

namespace vantrel::grid::testing {
namespace {

void render(const draw::List& l, int w, int h, float scale, const std::string& name) {
  base::Error err = sdlgpu::standintest::MatchPicture(l, textSystem(), w, h, scale, name);
  EXPECT_FALSE(err) << err.Text();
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
