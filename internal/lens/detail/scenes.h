#pragma once
// The two scenes of the lens's golden dumps and pictures: a demo host with
// its containers and disks, and an entity merged from three sources.
// Test-only; main thread.
#include <algorithm>
#include <cmath>

#include "internal/demo/world.h"
#include "internal/lens/detail/fixture.h"

namespace vantrel::detail::testing {

struct Scenes : Detail {
  model::EntityRef shown;

  Scenes() {
    full = {0, 0, 1200, 760};
    content = {0, 26, 1200, 660};
    lens.SetWindow({at(1'700'000'000), at(1'700'000'000 + 900)});
  }

  // The demo host with the most neighbours that has both containers and disks.
  void demoHost() {
    apply(demo::World(1, 1));
    size_t best = 0;
    snap->ByKind(model::Kind("host"), [&](const model::EntityRef& h) {
      size_t containers = 0, disks = 0, all = 0;
      snap->In(h, [&](const model::Edge& e) {
        all++;
        if (e.From.Kind() == "container") containers++;
        if (e.From.Kind() == "disk") disks++;
      });
      if (containers > 0 && disks > 0 && (all > best || (all == best && h.view() < shown.view()))) {
        best = all;
        shown = h;
      }
    });
    ASSERT_FALSE(shown.empty());
    lens.SetActions([](const model::Entity&) { return std::vector<std::string>{"reboot"}; }, "a");
    lens.Open(snap, shown, {200, 600});
    std::vector<std::shared_ptr<const data::Series>> s{
        series(shown, "cpu", {12, 18, 25, 40, 38, 52, 61, 47, 35, 30}, "percent", 1'700'000'000),
        series(shown, "load", {0.5, 0.7, 1.2, 2.5, 2.1, 1.8}, "", 1'700'000'300)};
    lens.SetSeries(shown, s);
  }

  // api from three sources: two healthy, one warning with a reason.
  void merged() {
    auto a = ref("a", "service", "api"), b = ref("b", "service", "api"), c = ref("c", "service", "api");
    auto ea = entity("a", "service", "api", "api");
    ea.Attrs["path"] = model::String("/srv/api/releases/2026-12-01/current/bin/api-server");
    ea.Attrs["port"] = model::Number(8080);
    ea.Tags = {"prod", "edge"};
    auto eb = entity("b", "service", "api", "api", model::StatusLevel::Warn, "p99 over 800 ms");
    eb.Attrs["replicas"] = model::Number(3);
    auto ec = entity("c", "service", "api", "api");
    auto db = ref("a", "database", "orders"), host = ref("b", "host", "web-1");
    commit({ea, eb, ec, entity("a", "database", "orders", "orders", model::StatusLevel::Crit, "disk full"),
            entity("b", "host", "web-1"), entity("c", "service", "web", "web")},
           {edge(a, "same_as", b), edge(b, "same_as", c), edge(a, "depends_on", db), edge(b, "runs_on", host),
            edge(ref("c", "service", "web"), "talks_to", c)},
           {event(b, 1'700'000'100, model::Severity::Warn, "latency rising"),
            event(a, 1'700'000'400, model::Severity::Error, "5xx burst"),
            event(c, 1'700'000'800, model::Severity::Info, "deployed 2026-12-01")});
    lens.SetMerge(model::GroupsOf(snap));
    lens.Open(snap, b, {200, 600});
    shown = lens.Ref();
    lens.SetSeries(a, std::vector{series(a, "latency_ms", {120, 180, 240, 310, 260, 800, 420}, "ms", 1'700'000'000),
                                  series(b, "latency_ms", {100, 90, 110, 95, 105}, "ms", 1'700'000'200)});
  }

  // Steps on to progress t (eased: 0.5 at 0.5) and draws.
  std::string drawAt(float t) {
    double d = static_cast<double>(t - lens.Progress()) * static_cast<double>(th.Motion.Slow.Nanoseconds());
    lens.Step(base::Duration(static_cast<int64_t>(std::llround(d))), th);
    EXPECT_FLOAT_EQ(lens.Progress(), t);
    return draw();
  }
};

}  // namespace vantrel::detail::testing
