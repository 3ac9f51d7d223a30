// BM_HoverFrame: what the pointer costs a frame while a peek card shows
// over 10,000 laid-out hosts: the hover recomputed (the front lens's pick
// and the topology's emphasis), the card's content and the time bar's
// record (goals: allocs 0, at most 0.05 ms).
#include <benchmark/benchmark.h>

#include "bench/laid_hosts.h"
#include "bench/measured.h"
#include "internal/lens/fake.h"

namespace vantrel::app {
namespace {

using bench::measured;

void BM_HoverFrame(benchmark::State& state) {
  laidHosts hosts(10000);
  shellRig r(1, 1280, 800, true);
  app& a = r.a();
  a.world = hosts.w.get();
  (void)a.syncWhy();
  lens::FakeLens& front = r.front(0);
  front.hit = *model::NewEntityRef("demo", "host", "h7");
  input::Event m;
  m.Kind = input::Kind::PointerMove;
  m.Pos = {400, 300};
  a.handle(m);
  r.clock.Advance(std::chrono::milliseconds(200));
  if (a.peekContent() == nullptr) {
    state.SkipWithError("no card over the hovered host");
    return;
  }
  measured(state, [&] {
    a.updateHover();
    benchmark::DoNotOptimize(a.peekContent());
    benchmark::DoNotOptimize(a.timeBar());
  });
}
BENCHMARK(BM_HoverFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::app
