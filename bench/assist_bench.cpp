// The view of one round of a question (BM_AskView; goal 4 ms at 10,000
// entities): the toolbox of the fifteen view tools and the eight lookup
// tools with their schemas, the lookup it reads, and the view block, of a
// pane with a filter over hosts that link to each other.
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/pane/pane.h"
#include "internal/nl/assist/assist.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

using L = model::StatusLevel;

model::ChangeSet hosts(int64_t n) {
  model::ChangeSet cs;
  const L levels[] = {L::OK, L::OK, L::OK, L::Warn, L::Crit, L::Down, L::Unknown};
  for (int64_t i = 0; i < n; i++) {
    model::Entity e;
    e.Ref = model::EntityRef(base::Sprintf("m/host/h%06d", i));
    e.Kind = model::Kind("host");
    e.Name = base::Sprintf("h%06d", i);
    e.Source = model::ModuleID("m");
    e.Status.Level = levels[i % 7];
    e.Attrs["team"] = model::String(base::Sprintf("t%d", i % 13));
    cs.Upserts.push_back(std::move(e));
    if (i + 1 < n)
      cs.Edges.push_back(model::Edge{.From = cs.Upserts.back().Ref,
                                     .To = model::EntityRef(base::Sprintf("m/host/h%06d", i + 1)),
                                     .Rel = model::Relation("calls"), .Source = model::ModuleID("m")});
  }
  return cs;
}

void BM_AskView(benchmark::State& state) {
  base::FakeClock clock;
  model::Store store;
  auto a = std::move(*app::make(false, "linux", "fake", theme::Default(), clock));
  auto [snap, err] = store.Apply(hosts(state.range(0)));
  a->current().view.World = snap;
  a->useFilter("kind:host team=t1,t2,t3");
  a->regroup();
  auto first = a->nl->askView();
  if (!first) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = a->nl->askView();
    benchmark::DoNotOptimize(v->Tools.Specs());
    benchmark::DoNotOptimize(v->Block);
  }
}
BENCHMARK(BM_AskView)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::app
