// The geo lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen: the demo map at home, and one spot fanned out with a warn mark
// and the focus ring. Golden images live in ../testdata; what was drawn is
// written to the build folder for a look.
#include <gtest/gtest.h>

#include "base/testing/png.h"
#include "internal/lens/geo/fixture.h"
#include "internal/render/sdlgpu/standin/render.h"
#include "internal/trail/trail.h"

namespace vantrel::geolens::testing {
namespace {

void render(const draw::List& l, int w, int h, float scale, const std::string& name) {
  base::Error err = sdlgpu::standintest::MatchPicture(l, textSystem(), w, h, scale, name);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(Demo, HomePictures) {
  frame.Content = {0, 0, 640, 400};
  settle();
  render(list, 640, 400, 1, "geo_home.png");
  frame.Scale = 2;
  settle();
  render(list, 640, 400, 2, "geo_home_x2.png");
}

TEST_F(Geo, FannedOutSpotPictures) {
  model::ChangeSet cs;
  for (int i = 0; i < 12; i++)
    cs.Upserts.push_back(placed("t/host/h" + std::to_string(10 + i), 53.35, -6.26, true,
                                i == 4 ? model::StatusLevel::Warn : model::StatusLevel::OK));
  cs.Upserts.push_back(placed("t/host/far", 48.85, 2.35));
  commit(std::move(cs));
  view.Focus = model::EntityRef("t/host/h17");
  frame.Content = {0, 0, 480, 320};
  open();
  settle();
  render(list, 480, 320, 1, "geo_spot.png");
  frame.Scale = 2;
  settle();
  render(list, 480, 320, 2, "geo_spot_x2.png");
}

// Six cities joined by lines of every traffic step, a ship and a plane that
// moved, the ship focused (its lines hot) and the plane selected, each
// with its trail.
TEST_F(Geo, LinesAndTrailsPictures) {
  struct city {
    const char* name;
    double lat, lon;
  } cities[] = {{"ams", 52.37, 4.9},  {"iad", 39.04, -77.49},  {"sin", 1.35, 103.82},
                {"nrt", 35.68, 139.69}, {"syd", -33.87, 151.21}, {"gru", -23.55, -46.63}};
  trail::Store store(trail::Options{.Points = 64, .Entities = 100, .Keep = 24 * base::Hour});
  model::TimePoint t0 = model::TimePoint(std::chrono::seconds(1'800'000'000));
  auto edgeOf = [](const std::string& a, const std::string& b, double rate) {
    model::Edge e = edge("t/host/" + a, "t/host/" + b, "calls");
    if (rate > 0) e.Traffic = {rate, model::TrafficUnit::Requests};
    return e;
  };
  for (int s = 0; s <= 6; s++) {
    model::ChangeSet cs;
    for (const city& c : cities) cs.Upserts.push_back(placed("t/host/" + std::string(c.name), c.lat, c.lon));
    cs.Upserts.push_back(placed("t/host/ship", 38 - 1.5 * s, -12 - 6 * s));
    cs.Upserts.push_back(placed("t/host/plane", -3 * s, 70 + 3 * s));
    if (s == 6)
      cs.Edges = {edgeOf("ams", "iad", 100), edgeOf("ams", "sin", 10), edgeOf("ams", "nrt", 5),
                  edgeOf("ams", "gru", 0.5),  edgeOf("sin", "syd", 0),   edgeOf("nrt", "syd", 40),
                  edgeOf("ship", "iad", 20),  edgeOf("ship", "ams", 1)};
    commit(std::move(cs));
    store.Update(snap, t0 + std::chrono::minutes(10 * s));
  }
  view.Focus = model::EntityRef("t/host/ship");
  view.Selected = {model::EntityRef("t/host/plane")};
  frame.Content = {0, 0, 640, 400};
  frame.Window = {t0 - std::chrono::minutes(5), t0 + std::chrono::minutes(65)};
  open();
  lens.SetTrailStore(&store);
  lens.Home();
  settle();
  render(list, 640, 400, 1, "lines.png");
  frame.Scale = 2;
  settle();
  render(list, 640, 400, 2, "lines_x2.png");
}

}  // namespace
}  // namespace vantrel::geolens::testing
