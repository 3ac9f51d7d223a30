// Building the targets world of a large server.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "modules/prometheus/world.h"

namespace {

using namespace vantrel;

void BM_TargetsWorld(benchmark::State& state) {
  std::vector<prometheus::target> targets;
  prometheus::nodeNames names;
  const char* jobs[] = {"node", "api", "web", "db", "cache"};
  for (int h = 0; h < 1000; h++) {
    for (int j = 0; j < 5; j++) {
      prometheus::target t;
      std::string instance = base::Sprintf("10.0.%d.%d:%d", h / 250, h % 250, 9100 + j);
      t.labels = {{"job", jobs[j]}, {"instance", instance}, {"env", "prod"}, {"zone", "z1"}};
      t.health = (h + j) % 17 == 0 ? "down" : "up";
      t.lastError = t.health == "down" ? "connection refused" : "";
      t.scrapeInterval = "15s";
      t.scrapeUrl = "http://" + instance + "/metrics";
      t.lastScrapeDuration = 0.01;
      if (j == 0) names[{jobs[j], instance}] = base::Sprintf("host-%d", h);
      targets.push_back(std::move(t));
    }
  }
  std::map<std::string, model::Kind> kinds = {{"node", model::Kind("host")}};
  for (auto _ : state) {
    prometheus::world w = prometheus::buildWorld(model::ModuleID("prom"), "prom:9090", kinds, names, targets);
    benchmark::DoNotOptimize(w.ents.size());
  }
}
BENCHMARK(BM_TargetsWorld)->Unit(benchmark::kMillisecond);

}  // namespace
