// A pass of the main loop over n windows of a settled twelve-entity world,
// the last one following the first, with nothing changing: each window's
// sync and its follower's check of the leader's focus. allocs is heap
// allocations per iteration.
#include <benchmark/benchmark.h>

#include "bench/measured.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"

namespace vantrel::app {
namespace {

void BM_FollowPass(benchmark::State& state) {
  twelveWorld tw;
  const auto n = static_cast<int>(state.range(0));
  shellRig r(n, 1280, 800);
  app& a = r.a();
  a.world = tw.w.get();
  for (int i = 0; i < n; i++) r.surf(static_cast<size_t>(i)).dumps = false;
  a.panes.back()->follows = a.panes.front().get();
  a.use(a.panes.front().get());
  a.focusOn(*model::NewEntityRef("demo", "host", "web-1"));
  if (r.lp->pass(true)) return state.SkipWithError("first pass failed");
  // Until the views are at rest.
  for (int i = 0; i < 300; i++) {
    r.clock.Advance(std::chrono::milliseconds(16));
    (void)r.lp->pass(false);
  }
  int drawn = r.surf(0).renders;
  bench::measured(state, [&] {
    // The fake window records every wait it is given: keep that record
    // from growing through the run.
    for (int i = 0; i < n; i++) r.surf(static_cast<size_t>(i)).timeouts.clear();
    r.lp->pump(*r.lp->win, base::Duration());
    benchmark::DoNotOptimize(r.lp->pass(false));
  });
  if (a.panes.back()->focus != a.panes.front()->focus) state.SkipWithError("the follower did not take the focus");
  if (r.surf(0).renders != drawn) state.SkipWithError("a still pass drew");
}
BENCHMARK(BM_FollowPass)->Arg(3);

}  // namespace
}  // namespace vantrel::app
