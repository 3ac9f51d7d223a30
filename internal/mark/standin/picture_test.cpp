// The marks drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: every status (top row) and severity (bottom row) at scales 1
// and 2. Golden images live in ../testdata; what was drawn is written to the
// build folder for a look.
#include <gtest/gtest.h>

#include "internal/mark/mark.h"
#include "internal/render/sdlgpu/standin/render.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"

namespace vantrel::mark {
namespace {

TEST(Mark, RenderedPicture) {
  theme::Theme th = theme::Default();
  text::System* txt = texttest::Shared();
  ASSERT_NE(txt, nullptr) << "the text system's faces did not load";
  for (float scale : {1.0f, 2.0f}) {
    draw::List l;
    for (int i = 0; i <= 5; i++) {
      auto [m, col] = OfStatus(th, static_cast<model::StatusLevel>(i));
      DrawOnGrid(m, l, col, {14.0f + 22 * i, 12}, 6, scale);
    }
    for (int i = 0; i <= 4; i++) {
      auto [m, col] = OfSeverity(th, static_cast<model::Severity>(i));
      DrawOnGrid(m, l, col, {14.0f + 22 * i, 30}, 6, scale);
    }
    std::string name = scale == 1 ? "mark_x1.png" : "mark_x2.png";
    base::Error err = sdlgpu::standintest::MatchPicture(l, *txt, 144, 42, scale, name);
    EXPECT_FALSE(err) << err.Text();
  }
}

}  // namespace
}  // namespace vantrel::mark
