#include "internal/app/pane/pane.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "internal/layout/layout.h"
#include "internal/scene/camera.h"
#include "internal/theme/theme.h"

namespace vantrel::app {
namespace {

std::shared_ptr<const layout::Placement> placed(std::vector<layout::Vec> at) {
  auto p = std::make_shared<layout::Placement>();
  p->Positions = layout::Snapshot(std::move(at));
  return p;
}

// A settling layout shuffles a few nodes: the view stands. A new placement
// is framed again only when its fitted view moves or zooms by more than a
// tenth of the view, or when part of it would leave the view.
TEST(Pane, NewPlacementsAreFramedOnlyWhenTheFramingWouldChangeMuch) {
  const theme::Theme& th = theme::Default();
  auto made = pane::make(th, nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  pane& p = **made;
  p.w = 1000, p.h = 800;
  p.fitCamera(th);
  const std::vector<layout::Vec> square = {{0, 0}, {100, 0}, {0, 100}, {100, 100}};
  p.view.Placement = placed(square);
  p.frameNew();
  const scene::Place first = p.cam->Target();

  struct Case {
    const char* name;
    std::vector<layout::Vec> at;
    bool reframed;
  } cases[] = {
      {"a node moves a little inside", {{0, 0}, {100, 0}, {2, 98}, {100, 100}}, false},
      {"the whole drifts by 3 %", {{3, 3}, {103, 3}, {3, 103}, {103, 103}}, false},
      {"a node leaves the view", {{0, 0}, {100, 0}, {0, 100}, {400, 100}}, true},
      {"the whole moves by a third", {{40, 0}, {140, 0}, {40, 100}, {140, 100}}, true},
      {"the whole shrinks to half", {{25, 25}, {75, 25}, {25, 75}, {75, 75}}, true},
  };
  for (const Case& c : cases) {
    // Each case starts from the square framed.
    p.view.Placement = placed(square);
    p.frameNew();
    p.cam->JumpTo(p.cam->Target());
    ASSERT_EQ(p.cam->Target(), first) << c.name;
    p.view.Placement = placed(c.at);
    p.frameNew();
    EXPECT_EQ(!(p.cam->Target() == first), c.reframed) << c.name;
  }
  // Once the person moved the view, nothing is framed again.
  const scene::Place before = p.cam->Target();
  p.moved = true;
  p.view.Placement = placed({{1000, 1000}, {2000, 2000}});
  p.frameNew();
  EXPECT_EQ(p.cam->Target(), before);
}

}  // namespace
}  // namespace vantrel::app
