// The detail lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: the demo host and the merged entity, half open and open.
// Golden images live in ../testdata; what was drawn is written to the build
// folder for a look.
#include <gtest/gtest.h>

#include "base/testing/png.h"
#include "internal/lens/detail/scenes.h"
#include "internal/render/sdlgpu/standin/render.h"

namespace vantrel::detail::testing {
namespace {

void render(const draw::List& l, int w, int h, float scale, const std::string& name) {
  base::Error err = sdlgpu::standintest::MatchPicture(l, textSystem(), w, h, scale, name);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(Scenes, Pictures) {
  demoHost();
  drawAt(0.5f);
  render(list, int(full.W), int(full.H), 1, "host_half.png");
  drawAt(1);
  render(list, int(full.W), int(full.H), 1, "host_open.png");
}

TEST_F(Scenes, MergedPicture) {
  merged();
  drawAt(1);
  render(list, int(full.W), int(full.H), 1, "merged_open.png");
}

}  // namespace
}  // namespace vantrel::detail::testing
