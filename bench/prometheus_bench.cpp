// Building the targets world of a large server.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include <nlohmann/json.hpp>

#include "modules/prometheus/alerts.h"
#include "modules/prometheus/range.h"
#include "modules/prometheus/world.h"

namespace {

using namespace vantrel;

// Measures three paths of the Prometheus module: building a world from targets, decoding a range
// answer into points, and attaching alerts to a world. The inputs come from loop counters, so each
// run sees the same data. decodeRange serves both range benchmarks and checks the total number of
// points, so a decoder that lost values could not pass as a fast one. The alert benchmark builds
// its world once and gives every iteration a copy to work on.
void BM_TargetsWorld(benchmark::State& state) {
  std::vector<prometheus::target> targets;
  prometheus::nodeNames names;
  const char* jobs[] = {"node", "api", "web", "db", "cache"};
  for (int h = 0; h < 1000; h++) {
    for (int j = 0; j < 5; j++) {
      prometheus::target t;
      std::string instance = base::Sprintf("10.0.%d.%d:%d", h / 250, h % 250, 9100 + j);
      t.labels = {{"job", jobs[j]}, {"instance", instance}, {"env", "prod"}, {"zone", "z1"}};
      // About one target in 17 is down, and the job it falls on shifts with the host: api for h =
      // 16, node for h = 17.
      t.health = (h + j) % 17 == 0 ? "down" : "up";
      t.lastError = t.health == "down" ? "connection refused" : "";
      t.scrapeInterval = "15s";
      t.scrapeUrl = "http://" + instance + "/metrics";
      t.lastScrapeDuration = 0.01;
      // Only the node targets get a name, 1,000 of the 5,000, keyed by job and instance together.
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

namespace {

// An 11,000-point by 100-series range answer (about 28 MB), decoded to points
// by the scanner; and the same answer with an escape in each series' first
// value, whose lists the scanner refuses, so that the general reader takes
// every one. An iteration is the whole answer decoded and its points taken.
std::string rangeAnswer(bool escaped) {
  std::string body = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < 100; s++) {
    if (s > 0) body += ',';
    body += vantrel::base::Sprintf(R"({"metric":{"job":"node","instance":"10.0.0.%d:9100"},"values":[)", s);
    for (int i = 0; i < 11000; i++) {
      if (i > 0) body += ',';
      // The escape stands for the digit 1, so the value stays a number: the first one of series 0
      // changes from 0.0 to 10.0. The number of points is the same in both answers.
      const char* lead = escaped && i == 0 ? "\\u0031" : "";
      // For s = 0, i = 1 gives [1700000015.001,"7919.1"]. The last time is 1700164985 and the
      // largest product about 87 million, so both fit an int.
      body += vantrel::base::Sprintf("[%d.%03d,\"%s%d.%d\"]", 1700000000 + i * 15, i % 1000, lead,
                                     (i * 7919 + s) % 100000, i % 97);
    }
    body += "]}";
  }
  // Closes the result list, the data object and the outer object that the first line opened.
  return body + "]}}";
}

void decodeRange(benchmark::State& state, const std::string& body) {
  vantrel::http::Response r{200, {}, body};
  // The window starts at the first sample's second and ends long after the last, so it cuts none
  // off and the count below can be exact.
  vantrel::data::TimeWindow w{vantrel::model::TimePoint(std::chrono::seconds(1700000000)),
                              vantrel::model::TimePoint(std::chrono::seconds(1800000000))};
  size_t points = 0;
  for (auto _ : state) {
    vantrel::prometheus::matrix m;
    // True means an error here, as the call returns the error itself.
    if (vantrel::prometheus::decodeMatrix(r, m)) {
      state.SkipWithError("decode failed");
      return;
    }
    for (const auto& res : m.result) points += vantrel::prometheus::points(res.values, w)->size();
  }
  // 1,100,000 points per iteration; the cast comes first so that the product is not computed in
  // int.
  if (points != size_t(state.iterations()) * 100 * 11000) state.SkipWithError("points lost");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_RangeAnswer(benchmark::State& state) {
  // Static, because the library may call the function several times while it settles the number of
  // iterations.
  static const std::string body = rangeAnswer(false);
  decodeRange(state, body);
}
BENCHMARK(BM_RangeAnswer)->Unit(benchmark::kMillisecond);

void BM_RangeAnswerGeneralReader(benchmark::State& state) {
  static const std::string body = rangeAnswer(true);
  decodeRange(state, body);
}
BENCHMARK(BM_RangeAnswerGeneralReader)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// 10,000 alerts read from their JSON answer, pinned and shown in a world of
// 5,000 targets.
void BM_Alerts(benchmark::State& state) {
  using namespace vantrel;
  std::vector<prometheus::target> targets;
  const char* jobs[] = {"node", "api", "web", "db", "cache"};
  for (int h = 0; h < 1000; h++) {
    for (int j = 0; j < 5; j++) {
      prometheus::target t;
      t.labels = {{"job", jobs[j]}, {"instance", base::Sprintf("10.0.%d.%d:%d", h / 250, h % 250, 9100 + j)}};
      t.health = "up";
      t.scrapeInterval = "15s";
      targets.push_back(std::move(t));
    }
  }
  std::map<std::string, model::Kind> kinds = {{"node", model::Kind("host")}};
  // The variable has the name of the namespace base; base::Sprintf below still works because
  // lookup before :: ignores variables.
  prometheus::world base = prometheus::buildWorld(model::ModuleID("prom"), "prom:9090", kinds, {}, targets);
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 10000; i++) {
    // Each target gets two alerts. Alerts 7 and 5007 share a target and the name Alert7, but the
    // first is a warning and the second critical, and their fingerprints differ.
    const auto& t = targets[size_t(i) % targets.size()];
    list.push_back({{"labels",
                     {{"alertname", base::Sprintf("Alert%d", i % 50)},
                      {"severity", i % 3 == 0 ? "critical" : "warning"},
                      {"job", t.labels.at("job")},
                      {"instance", t.labels.at("instance")}}},
                    {"annotations", {{"summary", "something is wrong"}}},
                    {"fingerprint", base::Sprintf("%016x", i)},
                    {"startsAt", "2026-01-01T00:00:00Z"},
                    {"status", {{"state", i % 10 == 0 ? "suppressed" : "active"}, {"silencedBy", {"s"}}}}});
  }
  std::string body = list.dump();
  for (auto _ : state) {
    state.PauseTiming();  // the world's copy and its release are not the work measured
    auto w = std::make_unique<prometheus::world>(base);
    state.ResumeTiming();
    std::vector<prometheus::amAlert> read;
    if (prometheus::readAlertList(body, read)) state.SkipWithError("unreadable");
    auto alerts = prometheus::matched(*w, std::move(read));
    prometheus::showAlerts(*w, alerts);
    benchmark::DoNotOptimize(w->ents.size());
    state.PauseTiming();
    w.reset();
    // Cleared while the clock is stopped, so freeing the alerts is not timed either.
    alerts.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Alerts)->Unit(benchmark::kMillisecond);


}  // namespace
