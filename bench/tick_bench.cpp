// The per-tick step of the focused window when nothing was committed, the
// warm status strip and an unchanged redot, over the 9,611-entity bench
// estate, two panes and 20 configured instances. allocs is heap
// allocations per iteration.
#include <benchmark/benchmark.h>

#include "bench/measured.h"
#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::app {
namespace {

struct estate {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(8));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  std::unique_ptr<app> a;
  estate() {
    std::vector<modhost::Instance> insts;
    for (int i = 0; i < 20; i++) insts.push_back({model::ModuleID("source-" + std::to_string(i)), "file", nullptr, {}});
    w = std::make_unique<world>(std::move(insts), model::StoreOptions{}, bus, log, base::SystemClock());
    (void)loadBenchWorld(base::Background(), *w);
    (void)w->settle();
    a = std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock()));
    a->world = w.get();
    for (int i = 0; i < 2; i++) {
      if (i > 0) (void)a->openView();
      a->current().w = 1280;
      a->current().h = 800;
    }
    a->turnSource("source-3", false);
    for (int i = 0; i < 3; i++) (void)a->syncWhy();
  }
};

using bench::measured;

void BM_TickNothingCommitted(benchmark::State& state) {
  estate e;
  measured(state, [&] { benchmark::DoNotOptimize(e.a->syncWhy()); });
}
BENCHMARK(BM_TickNothingCommitted);

void BM_StatusStripWarm(benchmark::State& state) {
  estate e;
  (void)e.a->status(1);
  measured(state, [&] { benchmark::DoNotOptimize(&e.a->status(1)); });
}
BENCHMARK(BM_StatusStripWarm);

void BM_RedotUnchanged(benchmark::State& state) {
  estate e;
  measured(state, [&] { benchmark::DoNotOptimize(e.a->redot()); });
}
BENCHMARK(BM_RedotUnchanged);

}  // namespace
}  // namespace vantrel::app
