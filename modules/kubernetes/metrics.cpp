// metrics-server usage of nodes and pods, sampled into rings of 240 points.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonbound.h"
#include "modules/kubernetes/module.h"

namespace vantrel::kubernetes {

namespace {

// Points each series keeps. With the 15-second poll in module.cpp that is about an hour: 240 * 15
// s = 3600 s, a little more since the time each sample takes adds to the gap.
constexpr int kRing = 240;

const module::Metric kMetricDefs[] = {
    {"cpu.utilisation", model::Unit("percent"),
     "share of CPU in use: for a node, of its allocatable CPU; for a pod, of one core",
     {model::Kind("node"), model::Kind("pod")}, "metrics.k8s.io usage.cpu"},
    {"memory.utilisation", model::Unit("percent"), "working-set memory as a share of the node's allocatable memory",
     {model::Kind("node")}, "metrics.k8s.io usage.memory"},
    {"memory.used", model::Unit("bytes"), "working-set memory", {model::Kind("node"), model::Kind("pod")},
     "metrics.k8s.io usage.memory"},
};

base::Error unreadable() { return base::New("metrics-server: unreadable answer"); }

// Adds to cpu and mem instead of setting them, so readUsage can call it once per container and end
// with the pod's sum. Both quantities are parsed before either is added, so a false return leaves
// the totals untouched.
bool usageOf(const nlohmann::json& u, double& cpu, double& mem) {
  if (!u.is_object()) return false;
  auto c = u.find("cpu"), m = u.find("memory");
  if (c == u.end() || m == u.end() || !c->is_string() || !m->is_string()) return false;
  auto cv = parseQuantity(c->get<std::string>()), mv = parseQuantity(m->get<std::string>());
  if (!cv || !mv) return false;
  cpu += *cv;
  mem += *mv;
  return true;
}

model::EntityRef entityRef(const model::ModuleID& src, std::string_view kind, const std::string& native) {
  auto r = model::NewEntityRef(src.str(), kind, native);
  return r ? *r : model::EntityRef();
}

// A member that is absent or null reads as empty; any other non-string is
// a misshapen answer.
bool textOf(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// One misshapen item fails the whole answer, so a caller gets either the full list or an error and
// no partial list that looks complete.
base::Result<std::vector<usageItem>> readUsage(std::string_view body, bool pods) {
  nlohmann::json j;
  if (base::ParseJSON(body, j) || !j.is_object()) return base::Fail(unreadable());
  auto items = j.find("items");
  if (items == j.end() || !items->is_array()) return base::Fail(unreadable());
  std::vector<usageItem> out;
  out.reserve(items->size());
  for (const auto& it : *items) {
    if (!it.is_object() || !it.contains("metadata") || !it["metadata"].is_object()) return base::Fail(unreadable());
    usageItem u;
    std::string at;
    if (!textOf(it["metadata"], "name", u.name) || !textOf(it["metadata"], "namespace", u.ns) ||
        !textOf(it, "timestamp", at))
      return base::Fail(unreadable());
    u.at = timeOf(at);
    if (pods) {
      if (!it.contains("containers") || !it["containers"].is_array()) return base::Fail(unreadable());
      for (const auto& c : it["containers"]) {
        // A container without usage yields a null value here, which usageOf rejects as not an
        // object. An empty containers array passes, and nothing is added for that pod.
        if (!c.is_object() || !usageOf(c.value("usage", nlohmann::json()), u.cpu, u.memory)) return base::Fail(unreadable());
      }
    } else if (!usageOf(it.value("usage", nlohmann::json()), u.cpu, u.memory)) {
      return base::Fail(unreadable());
    }
    out.push_back(std::move(u));
  }
  return out;
}

// The caller must hold mu_, since series_ is shared with QuerySeries and send. A ring is made on
// the first point for its entity and metric; send later erases the rings of entities that have
// left the world.
void Module::put(const model::EntityRef& r, const std::string& metric, int64_t at, double v) {
  // entityRef answers with an empty reference when it cannot build one; such a point is dropped
  // here.
  if (r.empty()) return;
  auto key = std::pair{r, metric};
  auto it = series_.find(key);
  if (it == series_.end()) it = series_.emplace(key, data::Ring(kRing)).first;
  it->second.Add({at, v});
}

// Fetches everything first and takes mu_ only to store it, so slow requests do not hold up
// readers. Any failed request discards the whole sample: no ring gets a point, though older points
// stay queryable.
bool Module::sampleMetrics(const base::Context& ctx, session& s, base::Duration limit) {
  // One deadline covers the node request and all pod requests together, not each in turn.
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(limit.Nanoseconds()));
  std::vector<usageItem> nodes, pods;
  base::Error err;
  if (!s.noNodes) {
    auto body = s.l.cs->metrics(c, {"nodes"});
    auto got = body ? readUsage(*body, false) : base::Result<std::vector<usageItem>>(base::Fail(body.error()));
    if (got) nodes = std::move(*got);
    else err = got.error();
  }
  if (!err) {
    // With no namespaces configured, the single empty name stands for one cluster-wide pods
    // request; otherwise each namespace is asked separately.
    for (const auto& ns : s.l.namespaces.empty() ? std::vector<std::string>{""} : s.l.namespaces) {
      auto body = ns.empty() ? s.l.cs->metrics(c, {"pods"}) : s.l.cs->metrics(c, {"namespaces", ns, "pods"});
      auto got = body ? readUsage(*body, true) : base::Result<std::vector<usageItem>>(base::Fail(body.error()));
      if (!got) {
        err = got.error();
        break;
      }
      for (auto& u : *got) pods.push_back(std::move(u));
    }
  }
  cancel();
  // The node records come from the cache before the module lock is taken.
  std::vector<objPtr> nodeObjs;
  if (!err) {
    nodeObjs.reserve(nodes.size());
    // Keeps nodeObjs index for index with nodes; the loop under the lock relies on that.
    for (const auto& n : nodes) nodeObjs.push_back(s.node(n.name));
  }
  std::lock_guard g(mu_);
  metricsOK_ = !err;
  if (err) return false;
  for (size_t i = 0; i < nodes.size(); i++) {
    const usageItem& u = nodes[i];
    model::EntityRef r = entityRef(s.src, "node", u.name);
    put(r, "memory.used", u.at, u.memory);
    // The record is null when the node is not in the cache. memory.used needs no capacity and is
    // already stored; the two percentages are skipped.
    const nodeObj* n = nodeObjs[i] ? std::get_if<nodeObj>(nodeObjs[i].get()) : nullptr;
    if (n == nullptr) continue;
    if (n->cpu > 0) put(r, "cpu.utilisation", u.at, u.cpu * 100 / n->cpu);
    if (n->memory > 0) put(r, "memory.utilisation", u.at, 100 * u.memory / n->memory);
  }
  for (const auto& u : pods) {
    model::EntityRef r = entityRef(s.src, "pod", u.ns + "/" + u.name);
    // Measured against one core: a pod using 250m, or 0.25 cores, reads 25, and one using 1.5
    // cores reads 150.
    put(r, "cpu.utilisation", u.at, u.cpu * 100);
    put(r, "memory.used", u.at, u.memory);
  }
  return true;
}

std::vector<module::Metric> Module::Metrics() {
  std::lock_guard g(mu_);
  // Metrics are offered only while the latest sample succeeded, so a cluster without a working
  // metrics-server advertises none.
  if (!metricsOK_) return {};
  return std::vector<module::Metric>(std::begin(kMetricDefs), std::end(kMetricDefs));
}

base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  std::vector<model::EntityRef> chosen = q.Entities;
  // The filter counts only when no entities are named. Before the first send there is no world, so
  // such a query finds nothing.
  if (chosen.empty() && world_) {
    for (const auto& [r, e] : world_->ents) {
      if (q.Filter.Match(e)) chosen.push_back(r);
    }
    std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.str() < b.str(); });
  }
  std::vector<data::Series> out;
  for (const auto& r : chosen) {
    for (const auto& m : q.Metrics) {
      auto it = series_.find(std::pair{r, m});
      // A pair without samples is left out, so the answer can hold fewer series than were asked
      // for.
      if (it == series_.end()) continue;
      data::Series s;
      s.Ref = {r, m};
      for (const auto& d : kMetricDefs) {
        if (d.Name == m) s.Unit = d.Unit;
      }
      std::vector<data::Point> pts = it->second.In(q.Window);
      if (q.Step > base::Duration()) {
        // The step becomes a number of buckets: a one-hour window with a 60 s step gives 60. A
        // step longer than the window gives 0 and so a series with no points. The cap also keeps
        // the count within int.
        int64_t n = q.Window.Span().Nanoseconds() / q.Step.Nanoseconds();
        pts = n > 0 ? data::Downsample(pts, q.Window, int(std::min<int64_t>(n, 1 << 20))) : std::vector<data::Point>{};
      }
      s.Points = std::move(pts);
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace vantrel::kubernetes
