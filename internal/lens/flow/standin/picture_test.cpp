// The flow lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: a diagram narrowed around a web server, with a crowded column of
// clients, a warn target, a hot band to the selected database and a back
// band. Golden images live in ../testdata; what was drawn is written to the
// build folder for a look.
#include <gtest/gtest.h>

#include "internal/lens/flow/fixture.h"
#include "internal/render/sdlgpu/standin/render.h"

namespace vantrel::flow::testing {
namespace {

void render(const draw::List& l, int w, int h, float scale, const std::string& name) {
  base::Error err = sdlgpu::standintest::MatchPicture(l, textSystem(), w, h, scale, name);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(Flow, NarrowedPictures) {
  model::ChangeSet cs;
  cs.Upserts = {ent("d/service/web-1"), ent("d/database/db"), ent("d/service/cache", model::StatusLevel::Warn),
                ent("d/queue/jobs"),    ent("d/host/backup"), ent("d/host/archive"),
                ent("d/host/x"),        ent("d/host/y")};
  for (int i = 0; i < 24; i++) {
    std::string c = "d/client/client-" + std::to_string(10 + i);
    cs.Upserts.push_back(ent(c));
    cs.Edges.push_back(traffic(c, "d/service/web-1", "d", kBytes, 2000 + 900 * (i % 7)));
  }
  cs.Edges.push_back(traffic("d/service/web-1", "d/database/db", "d", kBytes, 30000));
  cs.Edges.push_back(traffic("d/service/web-1", "d/service/cache", "d", kBytes, 12000));
  cs.Edges.push_back(traffic("d/service/web-1", "d/queue/jobs", "d", kBytes, 4000));
  cs.Edges.push_back(traffic("d/database/db", "d/host/backup", "d", kBytes, 8000));
  cs.Edges.push_back(traffic("d/queue/jobs", "d/service/web-1", "d", kBytes, 500, "calls"));
  cs.Edges.push_back(traffic("d/host/backup", "d/host/archive", "d", kBytes, 8000));
  cs.Edges.push_back(traffic("d/host/x", "d/host/y", "d", kBytes, 90000));
  cs.Edges.push_back(traffic("d/host/x", "d/host/y", "e", kReq, 5));
  commit(std::move(cs));
  view.Focus = model::EntityRef("d/service/web-1");
  view.Selected = {model::EntityRef("d/database/db")};
  frame.Content = {0, 0, 640, 400};
  frame.Full = frame.Content;
  open();
  settle();
  ASSERT_EQ(lens.Around(), int32_t(nodeOf("d/service/web-1")));
  render(list, 640, 400, 1, "narrowed.png");
  frame.Scale = 2;
  settle();
  render(list, 640, 400, 2, "narrowed_x2.png");
}

}  // namespace
}  // namespace vantrel::flow::testing
