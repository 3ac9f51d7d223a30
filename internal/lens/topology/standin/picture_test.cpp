// The topology lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: every glyph in every status at scales 1 and 2, and the golden
// scene. Golden images live in ../testdata; what was drawn is written to the
// build folder for a look.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/testing/png.h"
#include "internal/draw/list.h"
#include "internal/lens/topology/scene_fixture.h"
#include "internal/render/sdlgpu/standin/render.h"
#include "internal/text/text.h"

namespace vantrel::topology {
namespace {

using model::StatusLevel;

text::System& sys() { return testing::textSystem(); }

// Renders l in a w × h window at scale and matches it with the golden name.
void render(const draw::List& l, int w, int h, float scale, const std::string& name) {
  auto img = sdlgpu::standintest::Render(VANTREL_STANDIN, l, sys(), w, h, scale, theme::Default().Colours.Background);
  ASSERT_TRUE(img.has_value()) << img.error().Text();
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/" + name, *img));
  base::Error err = base::MatchGolden(*img, std::string(VANTREL_TESTDATA) + "/" + name, 1);
  EXPECT_FALSE(err) << err.Text();
}

// Every glyph (columns) in every status, fresh rows then stale rows, at
// radius 12 with halos.
TEST(Renderer, Glyphs) {
  theme::Theme th = theme::Default();
  draw::List l;
  for (int g = 0; g <= 16; g++) {
    for (int row = 0; row < 10; row++) {
      DrawGlyph(l, th, static_cast<uint8_t>(g), static_cast<StatusLevel>(row % 5), row >= 5, true,
                30 + 48 * static_cast<float>(g), 30 + 48 * static_cast<float>(row), 12, 1);
    }
  }
  for (float scale : {1.0f, 2.0f}) {
    render(l, 840, 500, scale, "glyphs_x" + std::to_string(int(scale)) + ".png");
  }
}

struct RenderedScene : testing::Scene {};

TEST_F(RenderedScene, World) { render(list, 800, 600, 2, "world_x2.png"); }

// Links in mode all with a hover and a focus, and a ripple mid-flight.
struct RenderedLinks : testing::Fixture {};

TEST_F(RenderedLinks, AllWithHoverFocusAndRipple) {
  world();
  lens.SetClock([] { return int64_t(0); });
  update();
  lens.SetLinks(2);
  lens.SetFocus(s1.Ref, {});
  lens.SetHover(h2.Ref);
  for (int i = 0; i < 40; i++) frame();
  model::ChangeSet cs;
  model::Event ev;
  ev.ID = "e1";
  ev.Entity = h3.Ref;
  ev.At = model::TimePoint(std::chrono::seconds(1));
  ev.Severity = model::Severity::Critical;
  ev.Kind = "test";
  ev.Source = h3.Source;
  cs.Events = {ev};
  commit(std::move(cs), false);
  lens.Update(snap, placed, model::GroupsOf(snap));
  cam.JumpTo({cam.Place().Center, 0.6});
  frame(base::Duration(th.Motion.Slow.Nanoseconds() / 3));
  render(list, 800, 600, 1, "links_ripple.png");
}

// Band 2 labels of a crowd once the budget has let every label through.
struct RenderedCrowd : testing::Crowd {};

TEST_F(RenderedCrowd, Labels) {
  hosts(40, model::StatusLevel::OK, "host-");
  update();
  lens.SetText(&sys());
  lens.SetReduceMotion(true);
  cam.JumpTo({cam.Place().Center, 0.3});
  for (int i = 0; i < 10; i++) frame();
  ASSERT_FALSE(lens.pending());
  render(list, 800, 600, 1, "labels.png");
}

// The far view of the demo world with region discs, blobs and names.
struct RenderedDemo : testing::Demo {};

TEST_F(RenderedDemo, FarView) { render(list, 800, 600, 1, "far.png"); }

}  // namespace
}  // namespace vantrel::topology
