/*
 * Turns the JSON of one API object into the slim record kept for its resource. decode reads the
 * metadata first through metaFrom, then picks a branch by resource name and copies the few fields
 * it needs with small readers that give an empty value for a missing or wrongly typed field. A
 * lenient read therefore never stops a decode; what does is a value that is not an object, an
 * object without a name, an unknown resource or an event of another kind. The finished record is
 * wrapped as a shared const object, which metaOf can read whatever its type.
 */
#include "modules/kubernetes/objects.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/timemath.h"
#include "base/timefmt.h"

namespace vantrel::kubernetes {

using json = nlohmann::json;

// The last two values are apps and namespaced. Nodes and namespaces are cluster-wide, so they
// switch off the namespaced default that the other resources keep.
const resource kNodes{"nodes", "nodes", false, false};
const resource kNamespaces{"namespaces", "namespaces", false, false};
const resource kPods{"pods", "pods"};
const resource kServices{"services", "services"};
const resource kDeployments{"deployments", "deployments", true};
const resource kReplicaSets{"replicasets", "replica sets", true};
const resource kEvents{"events", "events"};
const resource* const kWorkloads[4] = {&kPods, &kServices, &kDeployments, &kReplicaSets};

namespace {

// The readers return references, so a missing key needs a value that outlives the call. A null
// also fails each later type test, which lets lookups be chained.
const json kNull;

// Uses find because operator[] on a const object must not be given a missing key. The result
// refers into o, so o has to outlive it. Chains such as state, waiting, reason need no checks
// between steps: once one is missing, null is passed on.
const json& at(const json& o, std::string_view key) {
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it != o.end() ? *it : kNull;
}
std::string str(const json& o, std::string_view key) {
  const json& v = at(o, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// A float is converted only if Int64Of accepts it; otherwise, as for a missing field or a string,
// def is returned.
int64_t num(const json& o, std::string_view key, int64_t def = 0) {
  const json& v = at(o, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return base::Int64Of(v.get<double>()).value_or(def);
  return def;
}
const json& arr(const json& o, std::string_view key) {
  const json& v = at(o, key);
  return v.is_array() ? v : kNull;
}
template <typename F>
void each(const json& a, F f) {
  if (!a.is_array()) return;
  for (const json& x : a) f(x);
}

// Entries whose value is not a string are dropped. The sort keeps labelList's promise of key order
// without relying on how the JSON type iterates.
labelList mapOf(const json& m) {
  labelList out;
  if (!m.is_object()) return out;
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->is_string()) out.emplace_back(it.key(), it->get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only the name is required. Other fields stay empty or 0 when absent, so a cluster-wide object
// simply has an empty ns.
base::Result<meta> metaFrom(const json& j) {
  if (!j.is_object()) return base::Fail(base::New("the object is not a JSON object"));
  const json& md = at(j, "metadata");
  meta m;
  m.name = str(md, "name");
  if (m.name.empty()) return base::Fail(base::New("the object has no name"));
  m.ns = str(md, "namespace");
  m.uid = str(md, "uid");
  m.resourceVersion = str(md, "resourceVersion");
  m.labels = mapOf(at(md, "labels"));
  each(arr(md, "ownerReferences"), [&](const json& o) {
    // The first owner marked as controller wins and plain owners are passed over: with A unmarked
    // and B marked, the record names B.
    if (!m.controller && at(o, "controller").is_boolean() && at(o, "controller").get<bool>()) {
      m.controller = ownerRef{str(o, "kind"), str(o, "name")};
    }
  });
  // The presence of the timestamp is what counts, so even one that timeOf could not read marks the
  // object as being deleted.
  m.deleting = !str(md, "deletionTimestamp").empty();
  m.created = timeOf(str(md, "creationTimestamp"));
  return m;
}

// Quantities usually arrive as strings such as "3920m", but a bare JSON number is taken as it is.
// Unreadable text counts as 0 and does not fail the node.
double quantityAt(const json& o, std::string_view key) {
  const json& v = at(o, key);
  if (v.is_string()) return parseQuantity(v.get<std::string>()).value_or(0);
  if (v.is_number()) return v.get<double>();
  return 0;
}

}  // namespace

const meta& metaOf(const object& o) {
  // Every alternative of the variant needs a member m, or this does not compile. The reference is
  // valid only while the object lives.
  return std::visit([](const auto& x) -> const meta& { return x.m; }, o);
}

int64_t timeOf(std::string_view s) {
  if (s.empty()) return 0;
  auto t = base::ParseRFC3339(s);
  return t ? *t : 0;
}

std::optional<double> parseQuantity(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  // The number ends at the first letter, so an exponent falls into the suffix: "1e3" splits into
  // "1" and "e3".
  size_t end = 0;
  while (end < s.size() && (std::isdigit((unsigned char)s[end]) || s[end] == '.' || s[end] == '+' || s[end] == '-')) end++;
  std::string_view number = s.substr(0, end), suffix = s.substr(end);
  if (number.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // The whole run must parse. "1.2.3" is collected as one run, but from_chars stops after "1.2",
  // so the text is refused.
  if (ec != std::errc() || p != number.data() + number.size()) return std::nullopt;
  double mul = 1;
  static const std::pair<std::string_view, double> units[] = {
      {"", 1},        {"n", 1e-9},  {"u", 1e-6},  {"m", 1e-3},  {"k", 1e3},   {"M", 1e6},   {"G", 1e9},
      {"T", 1e12},    {"P", 1e15},  {"E", 1e18},  {"Ki", 1024.0}, {"Mi", 1048576.0}, {"Gi", 1073741824.0},
      {"Ti", 1099511627776.0}, {"Pi", 1125899906842624.0}, {"Ei", 1152921504606846976.0}};
  bool found = false;
  for (auto [u, m] : units) {
    if (suffix == u) {
      mul = m;
      found = true;
      break;
    }
  }
  // Exponents are tried only after the unit table, so a lone "E" keeps its meaning of 1e18: "2E"
  // is 2e18 while "2E3" is 2000. The plus sign is removed first because from_chars does not accept
  // one.
  if (!found) {
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return std::nullopt;
    int exp = 0;
    std::string_view e = suffix.substr(1);
    if (e.starts_with('+')) e.remove_prefix(1);
    auto [q, ec2] = std::from_chars(e.data(), e.data() + e.size(), exp);
    if (ec2 != std::errc() || q != e.data() + e.size() || exp < -30 || exp > 30) return std::nullopt;
    mul = std::pow(10.0, exp);
  }
  double out = v * mul;
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

base::Result<objPtr> decode(const resource& r, const json& j) {
  auto m = metaFrom(j);
  if (!m) return base::Fail(m.error());
  const json& spec = at(j, "spec");
  const json& st = at(j, "status");
  // Comparing the name as well means that a copy of kNodes at another address decodes the same
  // way.
  if (&r == &kNodes || r.name == "nodes") {
    nodeObj n;
    n.m = std::move(*m);
    const json& info = at(st, "nodeInfo");
    n.kubelet = str(info, "kubeletVersion");
    n.os = str(info, "osImage");
    n.arch = str(info, "architecture");
    // Internal and external addresses go into one list in the order the API gives them, without a
    // mark of which is which.
    each(arr(st, "addresses"), [&](const json& a) {
      std::string t = str(a, "type");
      if (t == "Hostname") n.hostname = str(a, "address");
      if (t == "InternalIP" || t == "ExternalIP") n.ips.push_back(str(a, "address"));
    });
    each(arr(st, "conditions"), [&](const json& c) {
      std::string t = str(c, "type"), s = str(c, "status");
      if (t == "Ready") {
        // Keeps the status text, not a bool, so "Unknown" stays distinct from "False". With no
        // Ready condition the record's default "Unknown" remains.
        n.ready = s;
      } else if (s == "True" && n.pressure.empty()) {
        // Only the first one is kept: MemoryPressure followed by DiskPressure, both True, leaves
        // MemoryPressure.
        n.pressure = t;
      }
    });
    n.unschedulable = at(spec, "unschedulable").is_boolean() && at(spec, "unschedulable").get<bool>();
    const json& alloc = at(st, "allocatable");
    // "3920m" becomes 3.92 cores, and a memory of "16384Ki" becomes 16384 * 1024 = 16777216 bytes.
    n.cpu = quantityAt(alloc, "cpu");
    n.memory = quantityAt(alloc, "memory");
    return std::make_shared<const object>(std::move(n));
  }
  if (r.name == "namespaces") {
    namespaceObj n;
    n.m = std::move(*m);
    n.phase = str(st, "phase");
    return std::make_shared<const object>(std::move(n));
  }
  if (r.name == "pods") {
    podObj p;
    p.m = std::move(*m);
    p.hostname = str(spec, "hostname");
    p.node = str(spec, "nodeName");
    // Counted from the spec and not from the statuses, so a pod whose containers have not reported
    // yet still has its full total.
    p.containers = int(arr(spec, "containers").is_array() ? arr(spec, "containers").size() : 0);
    p.phase = str(st, "phase");
    p.reason = str(st, "reason");
    each(arr(st, "podIPs"), [&](const json& a) { p.ips.push_back(str(a, "ip")); });
    bool seenReady = false;
    each(arr(st, "conditions"), [&](const json& c) {
      // The first Ready condition decides even when it is not True; a later one cannot override
      // it.
      if (!seenReady && str(c, "type") == "Ready") {
        seenReady = true;
        p.readyCondition = str(c, "status") == "True";
      }
    });
    each(arr(st, "containerStatuses"), [&](const json& c) {
      containerState cs;
      cs.ready = at(c, "ready").is_boolean() && at(c, "ready").get<bool>();
      cs.restarts = num(c, "restartCount");
      cs.waiting = str(at(at(c, "state"), "waiting"), "reason");
      if (cs.waiting.empty() && at(at(c, "state"), "waiting").is_object()) cs.waiting = "";
      // lastState describes the run before the current one, so this stays 0 for a container that
      // has not terminated before.
      cs.lastFinished = timeOf(str(at(at(c, "lastState"), "terminated"), "finishedAt"));
      p.statuses.push_back(std::move(cs));
    });
    return std::make_shared<const object>(std::move(p));
  }
  if (r.name == "services") {
    serviceObj s;
    s.m = std::move(*m);
    s.type = str(spec, "type");
    s.clusterIP = str(spec, "clusterIP");
    each(arr(spec, "ports"), [&](const json& p) {
      std::string proto = str(p, "protocol");
      // A port without a protocol is TCP, the API's default, so port 80 alone reads "80/TCP".
      s.ports.push_back(base::Sprintf("%d/%s", num(p, "port"), proto.empty() ? "TCP" : proto));
    });
    s.selector = mapOf(at(spec, "selector"));
    return std::make_shared<const object>(std::move(s));
  }
  if (r.name == "deployments" || r.name == "replicasets") {
    replicasObj d;
    d.m = std::move(*m);
    // An absent replicas field means 1, the API's default, while an explicit 0 stays 0. The status
    // counts below default to 0, because the API leaves out zero counts.
    d.desired = num(spec, "replicas", 1);
    d.current = num(st, "replicas");
    d.ready = num(st, "readyReplicas");
    d.available = num(st, "availableReplicas");
    d.strategy = str(at(spec, "strategy"), "type");
    each(arr(st, "conditions"), [&](const json& c) {
      if (!d.stalled && str(c, "type") == "Progressing" && str(c, "status") == "False") {
        d.stalled = true;
        d.stalledReason = str(c, "reason");
      }
    });
    return std::make_shared<const object>(std::move(d));
  }
  if (r.name == "events") {
    eventObj e;
    e.m = std::move(*m);
    // Items inside a list response often carry no kind, so an empty one passes and only a
    // different kind is refused.
    if (str(j, "kind") != "" && str(j, "kind") != "Event") return base::Fail(base::New("the object is not an Event"));
    e.type = str(j, "type");
    e.reason = str(j, "reason");
    e.message = str(j, "message");
    const json& io = at(j, "involvedObject");
    e.objKind = str(io, "kind");
    e.objNamespace = str(io, "namespace");
    e.objName = str(io, "name");
    e.count = num(j, "count");
    const json& series = at(j, "series");
    if (series.is_object()) {
      // seriesCount is set only when a series exists, so a series with count 0 can be told from an
      // event without one.
      e.seriesCount = num(series, "count");
      e.seriesLast = timeOf(str(series, "lastObservedTime"));
    }
    // Any of these times may be missing and is then 0. They are stored side by side and no
    // preferred one is picked here.
    e.last = timeOf(str(j, "lastTimestamp"));
    e.eventTime = timeOf(str(j, "eventTime"));
    e.first = timeOf(str(j, "firstTimestamp"));
    return std::make_shared<const object>(std::move(e));
  }
  return base::Fail(base::Errorf("unknown resource %s", r.name));
}

}  // namespace vantrel::kubernetes
