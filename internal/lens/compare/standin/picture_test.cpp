// The compare lens drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen, at scale 1 and 2: two demo hosts with their rows and
// attributes, and the demo's incident service over two windows. Golden
// images live in ../testdata; what was drawn is written to the build folder
// for a look.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/demo/estate.h"
#include "internal/demo/world.h"
#include "internal/lens/compare/fixture.h"
#include "internal/render/sdlgpu/standin/render.h"
#include "sdk/units/units.h"

namespace vantrel::compare::testing {
namespace {

struct Pictures : Compare {
  Pictures() {
    commit(demo::World(1, 1));
    frame.Content = {0, 0, 900, 560};
    frame.Full = frame.Content;
  }
  std::vector<model::EntityRef> hosts() {
    std::vector<model::EntityRef> out;
    snap->ByKind(model::Kind("host"), [&](const model::EntityRef& r) { out.push_back(r); });
    model::sortRefs(out);
    return out;
  }
  void render(float scale, const std::string& name, int h = 560) {
    frame.Content.H = frame.Full.H = float(h);
    frame.Scale = scale;
    draw();
    base::Error err = sdlgpu::standintest::MatchPicture(list, textSystem(), 900, h, scale, name);
    EXPECT_FALSE(err) << err.Text();
  }
};

TEST_F(Pictures, TwoHosts) {
  // The first host and the first of another cluster and role.
  std::vector<model::EntityRef> all = hosts();
  ASSERT_FALSE(all.empty());
  auto attr = [&](const model::EntityRef& r, const char* k) {
    auto it = snap->Entity(r)->Attrs.find(k);
    return it == snap->Entity(r)->Attrs.end() ? std::string() : units::ValueString(it->second);
  };
  std::vector<model::EntityRef> h = {all[0]};
  for (const model::EntityRef& r : all)
    if (attr(r, "cluster") != attr(all[0], "cluster") && attr(r, "role") != attr(all[0], "role")) {
      h.push_back(r);
      break;
    }
  ASSERT_EQ(h.size(), 2u);
  const int64_t to = demo::incidentStart, from = to - demo::kHour;
  lens.SetPair(pairOf(h[0], h[1], from, to));
  open();
  lens.SetSeries(0, std::vector<SeriesPtr>{wave(h[0], "cpu.utilisation", "percent", from, to, 240, 42, 12),
                                           wave(h[0], "memory.used", "bytes", from, to, 240, 6.2e9, 4e8)});
  lens.SetSeries(1, std::vector<SeriesPtr>{wave(h[1], "cpu.utilisation", "percent", from, to, 240, 55, 18, 2),
                                           wave(h[1], "disk.used", "percent", from, to, 240, 71, 0.5)});
  ASSERT_FALSE(lens.Attrs().empty());
  render(1, "hosts.png");
  render(2, "hosts_x2.png");
}

TEST_F(Pictures, ServiceOverTwoWindows) {
  model::EntityRef svc = ref("service", "payments-api");
  ASSERT_NE(snap->Entity(svc), nullptr);
  const int64_t to = demo::incidentStart + demo::kHour, from = to - demo::kHour;
  const int64_t day = 24 * demo::kHour;
  Pair p{{svc, {at(from), at(to)}}, {svc, {at(from - day), at(to - day)}}};
  lens.SetPair(p);
  open();
  lens.SetSeries(0, std::vector<SeriesPtr>{wave(svc, "http.latency.p95", "seconds", from, to, 300, 0.9, 0.35),
                                           wave(svc, "http.requests", "per_second", from, to, 300, 410, 60)});
  lens.SetSeries(1, std::vector<SeriesPtr>{
                        wave(svc, "http.latency.p95", "seconds", from - day, to - day, 300, 0.14, 0.02, 1),
                        wave(svc, "http.requests", "per_second", from - day, to - day, 300, 395, 50, 1)});
  EXPECT_TRUE(lens.Attrs().empty());
  render(1, "service_windows.png", 320);
  render(2, "service_windows_x2.png", 320);
}

}  // namespace
}  // namespace vantrel::compare::testing
