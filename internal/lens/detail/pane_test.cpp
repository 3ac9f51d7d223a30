/*
 * Checks the detail lens in two settings. On its own, with the merged scene open, a warmed-up step
 * and draw must make no counted allocation. On a stage, a pane shown over a fake lens must take
 * its merge groups from the view, stop the lens beneath from being drawn once it covers, and
 * answer hits.
 */
#include <gtest/gtest.h>

#include "base/testing/alloc_counter.h"
#include "internal/lens/detail/scenes.h"
#include "internal/lens/fake.h"
#include "internal/lens/stage.h"

namespace vantrel::detail::testing {
namespace {

TEST_F(Scenes, WarmFrameAllocatesNothing) {
  merged();
  // Two draws at full progress come before counting, so that reused buffers have already grown to
  // size.
  drawAt(1);
  draw();
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  base::AllocCounter allocs;
  list.Reset();
  lens.Step(base::Millisecond, th);
  lens.Draw(list, th, full, content);
  EXPECT_EQ(allocs.Count(), 0u);
}

TEST_F(Detail, PaneOnTheStage) {
  auto api = ref("a", "service", "api"), b = ref("b", "service", "api");
  commit({entity("a", "service", "api"), entity("b", "service", "api")}, {edge(api, "same_as", b)});
  auto pane = std::make_shared<Pane>(&textSystem());
  auto under = std::make_shared<lens::FakeLens>("topology");
  lens::Stage stage({"topology", under});
  lens::View v;
  v.World = snap;
  v.Merge = model::GroupsOf(snap);
  // The focus is b, yet the pane is expected to hold the face of b's merge group.
  v.Focus = b;
  stage.Show({"detail", pane}, v, {40, 40});
  EXPECT_EQ(pane->Detail().Ref(), v.Merge.Face(b)) << "the view's merge groups reach the lens";
  EXPECT_TRUE(pane->Visible());
  lens::Frame f{full, content, 1, {at(0), at(900)}, true};
  // Bounded at 40 steps of 50 ms, 2 s in all, so a pane that never covers fails the assert below
  // instead of hanging.
  for (int i = 0; i < 40 && !pane->Covers(); i++) {
    stage.Step(50 * base::Millisecond, th);
    pane->Step(50 * base::Millisecond, th);  // every lens is stepped by its window
    list.Reset();
    stage.Draw(list, th, f);
  }
  ASSERT_TRUE(pane->Covers());
  int drawn = under->draws;
  list.Reset();
  stage.Draw(list, th, f);
  EXPECT_EQ(under->draws, drawn) << "a covering overlay hides the lens beneath";
  auto centre = pane->ScreenOf(pane->Detail().Ref());
  ASSERT_TRUE(centre);
  EXPECT_EQ(stage.Hit(*centre), pane->Detail().Ref());
  EXPECT_FALSE(pane->Update(v)) << "updates report no change";
}

}  // namespace
}  // namespace vantrel::detail::testing
