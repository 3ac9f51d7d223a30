// The background field drawn by the GPU renderer on the stand-in SDL3
// library, offscreen at scale 2, at three zooms. Golden images live in
// ../testdata; what was drawn is written to the build folder for a look.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/lens/field/field.h"
#include "internal/render/sdlgpu/standin/render.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"

namespace vantrel::field {
namespace {

// A camera that maps at once: centre and zoom, nothing else.
class Still : public Camera {
 public:
  double Zoom() const override { return std::exp(logZoom); }
  draw::Point Viewport() const override { return viewport; }
  Box View() const override {
    double z = Zoom();
    return {center.X - viewport.X / 2 / z, center.Y - viewport.Y / 2 / z, center.X + viewport.X / 2 / z,
            center.Y + viewport.Y / 2 / z};
  }
  draw::Point WorldToScreen(Vec p) const override {
    double z = Zoom();
    return {static_cast<float>(viewport.X / 2 + (p.X - center.X) * z),
            static_cast<float>(viewport.Y / 2 + (p.Y - center.Y) * z)};
  }
  void Drag(draw::Point) override {}
  void Nudge(draw::Point) override {}
  void ZoomAt(draw::Point, double) override {}
  void FlyTo(Place, int64_t) override {}

  Vec center{37, -12};
  double logZoom = 0;
  draw::Point viewport{400, 300};
};

TEST(Field, RenderedPicture) {
  text::System* txt = texttest::Shared();
  ASSERT_NE(txt, nullptr) << "the text system's faces did not load";
  theme::Theme th = theme::Default();
  Still cam;
  Field field{&cam, &th.Motion};
  struct {
    double zoom;
    const char* file;
  } cases[] = {{1, "field_zoom1_x2.png"}, {0.23, "field_zoom023_x2.png"}, {7.5, "field_zoom75_x2.png"}};
  for (const auto& c : cases) {
    cam.logZoom = std::log(c.zoom);
    draw::List l;
    field.Draw(l, th, 2);
    base::Error err = sdlgpu::standintest::MatchPicture(l, *txt, 400, 300, 2, c.file);
    EXPECT_FALSE(err) << c.file << ": " << err.Text();
  }
}

}  // namespace
}  // namespace vantrel::field
