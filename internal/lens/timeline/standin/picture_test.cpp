// The timeline lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: the demo's incident service focused with its neighbours, their
// status bands, event marks and spark lines, at scale 1 and 2. Golden images
// live in ../testdata; what was drawn is written to the build folder for a
// look.
#include <gtest/gtest.h>

#include "internal/lens/timeline/fixture.h"
#include "internal/render/sdlgpu/standin/render.h"

namespace vantrel::timeline::testing {
namespace {

TEST_F(Demo, Pictures) {
  ASSERT_GE(lens.Entities().size(), 3u);
  struct {
    float scale;
    const char* file;
  } cases[] = {{1, "incident.png"}, {2, "incident_x2.png"}};
  for (const auto& c : cases) {
    frame.Content = {0, 0, 800, 300};
    frame.Scale = c.scale;
    draw();
    base::Error err = sdlgpu::standintest::MatchPicture(list, textSystem(), 800, 300, c.scale, c.file);
    EXPECT_FALSE(err) << err.Text();
  }
}

}  // namespace
}  // namespace vantrel::timeline::testing
