// The main loop's warm paths over a fake surface and a settled world of
// twelve entities: an idle pass (input read, per-tick step, nothing due) and
// one pointer move routed through every consumer to the front lens. allocs
// is heap allocations per iteration.
#include <benchmark/benchmark.h>

#include "base/testing/alloc_counter.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"

namespace vantrel::app {
namespace {

void BM_IdlePass(benchmark::State& state) {
  twelveWorld tw;
  shellRig r(1, 1280, 800);
  r.surf(0).dumps = false;
  r.a().world = tw.w.get();
  if (r.lp->pass(true)) return state.SkipWithError("first pass failed");
  (void)r.lp->pass(false);
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    r.lp->pump(*r.lp->win, base::Duration());
    base::Error err = r.lp->pass(false);
    allocated += allocs.Count();
    benchmark::DoNotOptimize(err);
  }
  if (r.surf(0).renders != 1) state.SkipWithError("an idle pass drew");
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_IdlePass);

void BM_RoutePointerMove(benchmark::State& state) {
  twelveWorld tw;
  shellRig r(1, 1280, 800);
  r.a().world = tw.w.get();
  (void)r.lp->pass(true);
  input::Event move;
  move.Kind = input::Kind::PointerMove;
  move.Pos = {400, 300};
  r.a().handle(move);
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    r.a().handle(move);
    allocated += allocs.Count();
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_RoutePointerMove);

}  // namespace
}  // namespace vantrel::app
