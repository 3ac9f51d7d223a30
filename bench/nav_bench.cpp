// A window's navigation costs. BM_NavTick: the per-tick feed step and the
// per-frame anchor step of four windows on a fake clock while nothing
// changes (followBack, pollSeries, pollEvents, aimWaiting; allocs, goal 0).
// BM_VisitBack: taking the place with its anchors, a visit and back over
// n laid-out entities (goal at 10,000: at most 4 ms).
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/laid_hosts.h"
#include "bench/measured.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/scene/camera.h"

namespace vantrel::app {
namespace {

using bench::measured;

void BM_NavTick(benchmark::State& state) {
  shellRig r(4, 1280, 800, true);
  app& a = r.a();
  a.setReduceMotion(true);
  a.setSeries(std::make_shared<seriesFeed>(std::vector<modhost::Instance>{},
                                           std::make_shared<kernel::Logger>(r.log), r.clock));
  // One window on each lens whose feeds follow it.
  const char* lenses[] = {"topology", "grid", "treemap", "stream"};
  for (size_t i = 0; i < a.panes.size(); i++) {
    a.use(a.panes[i].get());
    (void)a.switchTo(lenses[i]);
  }
  a.win = timewin::Until(a.now(), base::Hour, a.now());
  auto tick = [&] {
    for (auto& p : a.panes) {
      a.use(p.get());
      a.followBack();
      benchmark::DoNotOptimize(a.pollSeries());
      benchmark::DoNotOptimize(a.pollEvents());
      a.aimWaiting();
    }
  };
  // The stream's window is asked once; its answer is taken before measuring.
  for (int i = 0; i < 1000; i++) {
    tick();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  measured(state, tick);
}
BENCHMARK(BM_NavTick);

void BM_VisitBack(benchmark::State& state) {
  laidHosts hosts(int(state.range(0)));
  shellRig r(1, 1280, 800);
  app& a = r.a();
  a.world = hosts.w.get();
  (void)a.syncWhy();
  pane& p = a.current();
  if (!p.view.Placement || p.view.Placement->Len() != state.range(0)) {
    state.SkipWithError(("the layout placed " + std::to_string(p.view.Placement ? p.view.Placement->Len() : -1) +
                         " hosts of " + std::to_string(hosts.w->snap()->Len()) + "; " + hosts.out.get())
                            .c_str());
    return;
  }
  p.focus = *model::NewEntityRef("demo", "host", "h7");
  nav::Place grid = a.here();
  grid.Lens = "grid";
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.kept());
    a.visit(grid);
    a.back();
  }
}
BENCHMARK(BM_VisitBack)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::app
