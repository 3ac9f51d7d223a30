// The stream lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: a live list paused with arrivals counted, and a past window
// over two days, at scale 1 and 2. Golden images live in ../testdata; what
// was drawn is written to the build folder for a look.
#include <gtest/gtest.h>

#include "internal/lens/stream/fixture.h"
#include "internal/render/sdlgpu/standin/render.h"

namespace vantrel::stream::testing {
namespace {

struct Pictures : Stream {
  model::EntityRef api = ref("service", "api"), db = ref("host", "db-1"), web = ref("host", "web-1");
  Pictures() {
    model::ChangeSet cs;
    cs.Upserts = {entity("service", "api", "checkout-api"), entity("host", "db-1", "db-1.prod"),
                  entity("host", "web-1", "web-1.prod")};
    commit(std::move(cs));
    lens.SetMinSeverity(model::Severity::Debug);
    lens.SetReduceMotion(true);
    view.Focus = api;
    open();
  }
  std::vector<model::Event> batch(model::TimePoint end, int n, std::chrono::seconds apart) {
    const model::EntityRef on[] = {api, db, web, {}};
    const char* msgs[] = {"request latency above 800 ms for 5 minutes", "disk /var 91% full",
                          "deploy 2024.3 finished\nwith details", "connection pool exhausted, retrying",
                          "health check passed"};
    std::vector<model::Event> out;
    for (int i = 0; i < n; i++)
      out.push_back(event(on[i % 4], msgs[i % 5], static_cast<model::Severity>(i % 5), end - apart * (n - 1 - i)));
    return out;
  }
  void render(int w, int h, float scale, const std::string& name) {
    frame.Content = {0, 0, float(w), float(h)};
    frame.Scale = scale;
    draw();
    base::Error err = sdlgpu::standintest::MatchPicture(list, textSystem(), w, h, scale, name);
    EXPECT_FALSE(err) << err.Text();
  }
};

TEST_F(Pictures, LivePaused) {
  commitEvents(batch(now(), 30, std::chrono::seconds(7)));
  update();
  frame.Content = {0, 0, 720, 240};
  draw();
  lens.Handle(wheel(-1));
  commitEvents(batch(now() + std::chrono::seconds(1), 12, std::chrono::seconds(0)));
  update();
  ASSERT_EQ(lens.Arrived(), 12);
  render(720, 240, 1, "live_paused.png");
  render(720, 240, 2, "live_paused_x2.png");
}

TEST_F(Pictures, DatedWindow) {
  model::TimePoint end = now() - std::chrono::hours(18);  // 04:13, the rows reach back a day
  commitEvents(batch(end, 10, std::chrono::hours(3)));
  update();
  past(end - std::chrono::hours(30), end + std::chrono::seconds(1));
  lens.SetEvents(batch(end - std::chrono::minutes(90), 4, std::chrono::hours(5)));
  render(720, 240, 1, "window_dated.png");
  render(720, 240, 2, "window_dated_x2.png");
}

}  // namespace
}  // namespace vantrel::stream::testing
