// The kubernetes module's world build, metrics sample and event intake.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "modules/kubernetes/module.h"

namespace {

using namespace vantrel;
using namespace vantrel::kubernetes;
using json = nlohmann::json;

// Pod i takes its namespace, app and node from remainders, which bigCluster repeats so that names
// match across kinds. Pod 1234 is app-234-5d8f7-01234 in ns-34 on node-34, owned by replica set
// app-234-5d8f7. In the nested braces a list of pairs that start with a string becomes an object
// and other lists become arrays, so the extra brace level around containers matters.
json podJSON(int i) {
  std::string ns = base::Sprintf("ns-%d", i % 50);
  return {{"kind", "Pod"},
          {"metadata", {{"name", base::Sprintf("app-%d-5d8f7-%05d", i % 1000, i)}, {"namespace", ns}, {"uid", base::Sprintf("u%d", i)},
                        {"resourceVersion", "1"}, {"labels", {{"app", base::Sprintf("app-%d", i % 1000)}, {"tier", "front"}}},
                        {"ownerReferences", {{{"kind", "ReplicaSet"}, {"name", base::Sprintf("app-%d-5d8f7", i % 1000)}, {"controller", true}}}},
                        {"managedFields", json::array({{{"manager", "kubelet"}, {"fieldsV1", {{"f:status", json::object()}}}}})}}},
          {"spec", {{"nodeName", base::Sprintf("node-%d", i % 200)}, {"containers", {{{"name", "app"}}, {{"name", "sidecar"}}}}}},
          {"status", {{"phase", "Running"}, {"podIPs", {{{"ip", "10.0.0.1"}}}}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
                      {"containerStatuses", {{{"ready", true}, {"restartCount", 0}}, {{"ready", true}, {"restartCount", 1}}}}}}};
}

cluster bigCluster() {
  cluster c;
  // As many nodes as the i % 200 in podJSON can name, so no pod points at a missing one.
  for (int i = 0; i < 200; i++) {
    c.nodes.push_back(*decode(kNodes, {{"metadata", {{"name", base::Sprintf("node-%d", i)}}},
                                       {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}, {"allocatable", {{"cpu", "8"}, {"memory", "32Gi"}}}}}}));
  }
  for (int i = 0; i < 50; i++) {
    c.namespaces.push_back(*decode(kNamespaces, {{"metadata", {{"name", base::Sprintf("ns-%d", i)}}}, {"status", {{"phase", "Active"}}}}));
  }
  // The selector of service app-i matches the app label of pods i, i + 1000 and so on up to i +
  // 9000: ten pods, as the deployment's replicas say. They share its namespace because 1000 is a
  // multiple of 50.
  for (int i = 0; i < 1000; i++) {
    std::string ns = base::Sprintf("ns-%d", i % 50), app = base::Sprintf("app-%d", i);
    c.deployments.push_back(*decode(kDeployments, {{"metadata", {{"name", app}, {"namespace", ns}}}, {"spec", {{"replicas", 10}}}, {"status", {{"availableReplicas", 10}}}}));
    c.services.push_back(*decode(kServices, {{"metadata", {{"name", app}, {"namespace", ns}}}, {"spec", {{"selector", {{"app", app}}}, {"ports", {{{"port", 80}}}}}}}));
  }
  // Owner names lead on to the deployment: index 234 gives app-234-5d8f7 in ns-34, owned by
  // app-234 in the same namespace.
  for (int i = 0; i < 2000; i++) {
    std::string ns = base::Sprintf("ns-%d", i % 50);
    c.replicaSets.push_back(*decode(kReplicaSets, {{"metadata", {{"name", base::Sprintf("app-%d-5d8f7", i % 1000)}, {"namespace", ns},
                                                                  {"ownerReferences", {{{"kind", "Deployment"}, {"name", base::Sprintf("app-%d", i % 1000)}, {"controller", true}}}}}},
                                                   {"spec", {{"replicas", 10}}}, {"status", {{"replicas", 10}, {"availableReplicas", 10}}}}));
  }
  for (int i = 0; i < 10000; i++) c.pods.push_back(*decode(kPods, podJSON(i)));
  return c;
}

// 10,000 pods, 1,000 services, 2,000 replica sets, 1,000 deployments and
// 200 nodes in 50 namespaces.
void BM_KubeWorld(benchmark::State& state) {
  // Bytes held per slim pod: the record and every heap block it owns.
  auto str = [](const std::string& x) { return x.capacity() > 15 ? x.capacity() + 1 : 0; };
  size_t total = 0;
  // Runs before the timed loop, on the first 1,000 pods. The sum is worked out from sizes and
  // capacities, not read from the allocator.
  for (int i = 0; i < 1000; i++) {
    objPtr o = *decode(kPods, podJSON(i));
    const podObj& p = std::get<podObj>(*o);
    // object is a variant, so its size is that of the largest kind it can hold, not just of a pod.
    size_t b = sizeof(object) + 16;  // the record and its shared count
    // str counts only strings whose capacity passes 15, the most libstdc++ keeps inside the string
    // itself, plus the terminator. A short ns-34 adds nothing, being part of the record already; a
    // 19-character name adds at least 20 bytes.
    for (const std::string* x : {&p.m.name, &p.m.ns, &p.m.uid, &p.m.resourceVersion, &p.hostname, &p.phase, &p.reason, &p.node}) b += str(*x);
    // Capacity rather than size, since spare room in a vector is held memory too.
    b += p.m.labels.capacity() * sizeof(p.m.labels[0]);
    for (const auto& [k, v] : p.m.labels) b += str(k) + str(v);
    if (p.m.controller) b += str(p.m.controller->kind) + str(p.m.controller->name);
    b += p.statuses.capacity() * sizeof(containerState);
    for (const auto& c : p.statuses) b += str(c.waiting);
    b += p.ips.capacity() * sizeof(std::string);
    for (const auto& x : p.ips) b += str(x);
    total += b;
  }
  size_t perPod = total / 1000;
  cluster c = bigCluster();
  model::ModuleID id("kube");
  // The cluster is built once, outside the timing. w ends inside the loop, so letting go of each
  // world is timed with its build.
  for (auto _ : state) {
    auto w = buildWorld(id, c, 1);
    benchmark::DoNotOptimize(w->ents.size());
  }
  state.counters["bytes_per_pod"] = double(perPod);
}
BENCHMARK(BM_KubeWorld)->Unit(benchmark::kMillisecond);

// Answers metrics reads with prepared bodies.
class metricsOnly final : public api {
 public:
  // Whole response bodies, filled in before the module asks. Each metrics call returns a copy,
  // which the timed sample includes.
  std::string nodes, pods;
  base::Result<listPage> list(const base::Context&, const resource&, const std::string&, int64_t, const std::string&) override {
    return listPage{};
  }
  base::Error watch(const base::Context&, const resource&, const std::string&, const std::string&, int,
                    const std::function<void()>&, const std::function<base::Error(const watchEvent&)>&) override {
    return {};
  }
  base::Result<objPtr> Namespace(const base::Context&, const std::string&) override { return base::Fail(base::New("none")); }
  // The first path segment picks the body: nodes gets the node list, anything else the pods. An
  // empty path throws from at().
  base::Result<std::string> metrics(const base::Context&, const std::vector<std::string>& seg) override {
    return seg.at(0) == "nodes" ? nodes : pods;
  }
  base::Error patch(const base::Context&, const resource&, const std::string&, const std::string&, const std::string&,
                    const std::string&) override {
    return {};
  }
  base::Error remove(const base::Context&, const resource&, const std::string&, const std::string&) override { return {}; }
};

// One sample of 10,000 pods and 200 nodes read and recorded.
void BM_MetricsSample(benchmark::State& state) {
  auto fake = std::make_shared<metricsOnly>();
  json n = json::array(), p = json::array();
  for (int i = 0; i < 200; i++) n.push_back({{"metadata", {{"name", base::Sprintf("node-%d", i)}}}, {"timestamp", "2026-01-01T00:00:00Z"}, {"usage", {{"cpu", "2"}, {"memory", "8Gi"}}}});
  for (int i = 0; i < 10000; i++) {
    // Use is given per container: the two of a pod come to 250m of CPU and 96Mi of memory
    // together.
    p.push_back({{"metadata", {{"name", base::Sprintf("pod-%d", i)}, {"namespace", base::Sprintf("ns-%d", i % 50)}}}, {"timestamp", "2026-01-01T00:00:00Z"},
                 {"containers", {{{"usage", {{"cpu", "100m"}, {"memory", "64Mi"}}}}, {{"usage", {{"cpu", "150m"}, {"memory", "32Mi"}}}}}}});
  }
  // Serialised once here, so the loop does not time the writing of the JSON.
  fake->nodes = json{{"items", n}}.dump();
  fake->pods = json{{"items", p}}.dump();
  // The factory ignores the configuration and returns the same fake that the session is given
  // directly below, so either way leads to the prepared bodies.
  Module m(nullptr, [fake](const base::Context&, const restConfig&) -> base::Result<std::shared_ptr<api>> { return fake; });
  session s;
  s.src = model::ModuleID("kube");
  s.l.cs = fake;
  for (auto _ : state) benchmark::DoNotOptimize(m.sampleMetrics(base::Background(), s, 10 * base::Second));
}
BENCHMARK(BM_MetricsSample)->Unit(benchmark::kMillisecond);

// 1,000 event objects converted and buffered.
void BM_Received(benchmark::State& state) {
  std::vector<objPtr> evs;
  // Decoded ahead of the loop, which therefore times received and take alone.
  for (int i = 0; i < 1000; i++) {
    evs.push_back(*decode(kEvents, {{"kind", "Event"}, {"metadata", {{"name", base::Sprintf("e%d", i)}, {"namespace", "shop"}, {"uid", base::Sprintf("u%d", i)}}},
                                    {"involvedObject", {{"kind", "Pod"}, {"namespace", "shop"}, {"name", base::Sprintf("web-%d", i)}}},
                                    {"type", "Warning"}, {"reason", "BackOff"}, {"message", "Back-off restarting failed container"}, {"count", 3},
                                    {"lastTimestamp", "2026-01-01T00:00:00Z"}}));
  }
  session s;
  s.src = model::ModuleID("kube");
  for (auto _ : state) {
    // One take follows each batch of 1,000, so a reported 2 ms would be 2 µs an event, take's
    // share included.
    for (const auto& e : evs) s.received(nullptr, e);
    benchmark::DoNotOptimize(s.take().size());
  }
}
BENCHMARK(BM_Received)->Unit(benchmark::kMillisecond);

}  // namespace
