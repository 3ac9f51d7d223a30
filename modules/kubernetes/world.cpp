/*
 * Sorts listed Kubernetes objects by resource, derives a status for each entity from its recorded
 * fields, and joins the entities with edges. buildWorld walks nodes, namespaces, deployments,
 * replica sets, pods and services in that order, because the builder can only link to something it
 * has already recorded. Services come last since their selectors are matched against an index of
 * pods gathered on the way. An identifier that cannot be formed ends the build with an error,
 * while a link to an absent object is left out silently.
 */
#include "modules/kubernetes/world.h"

#include <unordered_map>

#include "base/format.h"

namespace vantrel::kubernetes {

namespace {

using L = model::StatusLevel;
// Ten minutes in nanoseconds, the unit of now and lastFinished. The cast comes first so that the
// product is computed in 64 bits.
constexpr int64_t kRecent = int64_t(600) * 1'000'000'000;

// Waiting reasons that make a pod critical at once. They are compared exactly and become the
// status text unchanged.
const char* const kFailingWaits[] = {"CrashLoopBackOff", "ImagePullBackOff", "ErrImagePull",
                                     "CreateContainerConfigError", "CreateContainerError", "InvalidImageName"};

// An object "web" in namespace "shop" becomes "shop/web", and one without a namespace keeps its
// bare name. The owner look-up in add builds the same form by hand, so the two must stay alike.
std::string nativeOf(const meta& m) { return m.ns.empty() ? m.name : m.ns + "/" + m.name; }

model::Value strings(const std::vector<std::string>& v) {
  model::ValueList l;
  l.reserve(v.size());
  for (const auto& s : v) l.push_back(model::String(s));
  return model::List(std::move(l));
}

// Collects the world during one build. The module ID is held by reference and must outlive the
// builder.
struct builder {
  const model::ModuleID& src;
  int64_t now;
  world w;
  // Entities other entities link to, by kind and native identifier: filled
  // as they are added (each kind before those that link to it), so a link
  // needs neither a new reference nor a look-up in the entity map.
  std::unordered_map<std::string, model::EntityRef> targets[4];
  std::string key;  // reused for "namespace/name"

  // Gives the index into targets, or -1 for kinds that are not looked up by name. The same numbers
  // stand as literals in add and buildWorld, so renumbering means changing all three places.
  static int targetOf(std::string_view kind) {
    return kind == "k8s/namespace"    ? 0
           : kind == "node"           ? 1
           : kind == "k8s/deployment" ? 2
           : kind == "k8s/replicaset" ? 3
                                      : -1;
  }

  base::Result<model::EntityRef> ref(std::string_view kind, const std::string& native) {
    return model::NewEntityRef(src.str(), kind, native);
  }

  // Adding the same from, to and relation twice leaves one edge of weight 1: the second call
  // resets the stored edge and fills it again.
  void edge(const model::EntityRef& from, const model::EntityRef& to, const model::Relation& rel) {
    model::EdgeKey k{from, to, rel};
    auto [it, fresh] = w.edges.try_emplace(std::move(k));
    model::Edge& e = it->second;
    if (!fresh) e = model::Edge{};
    e.From = from;
    e.To = to;
    e.Rel = rel;
    e.Weight = 1;
    e.Source = src;
  }

  // Draws nothing when the target was not added earlier, so a pod on an unlisted node has no
  // runs_on edge and the build still succeeds.
  void link(const model::EntityRef& from, int target, const std::string& native, const model::Relation& rel) {
    auto it = targets[target].find(native);
    if (it != targets[target].end()) edge(from, it->second, rel);
  }

  // Stores one entity and draws the edges that follow from its metadata. A second object with the
  // same kind and identifier replaces the first. The reference is returned so that callers can
  // draw further edges from it.
  base::Result<model::EntityRef> add(std::string_view kind, const meta& m, model::Status st, model::AttrMap attrs) {
    static const model::Relation memberOf("member_of"), owns("owns");
    std::string native = nativeOf(m);
    if (!m.ns.empty()) attrs["namespace"] = model::String(m.ns);
    auto r = ref(kind, native);
    if (!r) return base::Fail(base::Errorf("%s %q: %w", kind, native, r.error()));
    model::Entity e;
    e.Ref = *r;
    e.Kind = model::Kind(std::string(kind));
    e.Name = m.name;
    e.Attrs = std::move(attrs);
    e.Status = std::move(st);
    e.Tags.reserve(m.labels.size());
    for (const auto& [k, v] : m.labels) e.Tags.push_back(k + "=" + v);
    e.Source = src;
    w.ents.insert_or_assign(*r, std::move(e));
    if (!m.ns.empty()) link(*r, 0, m.ns, memberOf);
    if (m.controller) {
      // Owners of other kinds get no edge. The owner is looked up in the object's own namespace,
      // and the edge runs from owner to owned, unlike member_of, which starts at the object.
      int owner = m.controller->kind == "Deployment" ? 2 : m.controller->kind == "ReplicaSet" ? 3 : -1;
      if (owner >= 0) {
        key.assign(m.ns).append("/").append(m.controller->name);
        if (auto it = targets[owner].find(key); it != targets[owner].end()) edge(it->second, *r, owns);
      }
    }
    // Recorded last because native is moved into the table and cannot be used afterwards.
    if (int t = targetOf(kind); t >= 0) targets[t].insert_or_assign(std::move(native), *r);
    return r;
  }
};

// Gives null both for an empty pointer and for a record of another type, so callers need a single
// check.
template <typename T>
const T* as(const objPtr& o) {
  return o ? std::get_if<T>(o.get()) : nullptr;
}

model::AttrMap replicaAttrs(const replicasObj& d) {
  model::AttrMap a;
  a["replicas"] = model::Number(double(d.desired));
  a["ready"] = model::Number(double(d.ready));
  a["available"] = model::Number(double(d.available));
  return a;
}

}  // namespace

void cluster::add(std::string_view resource, const std::vector<objPtr>& objs) {
  std::vector<objPtr>* into = resource == "nodes"         ? &nodes
                              : resource == "namespaces"  ? &namespaces
                              : resource == "pods"        ? &pods
                              : resource == "services"    ? &services
                              : resource == "deployments" ? &deployments
                              : resource == "replicasets" ? &replicaSets
                                                          : nullptr;
  if (into == nullptr) return;
  for (const auto& o : objs) {
    // Records whose type does not match the resource are dropped here. Deployments and replica
    // sets share replicasObj, so the last branch serves both and cannot tell one from the other.
    bool fits = resource == "nodes"        ? as<nodeObj>(o) != nullptr
                : resource == "namespaces" ? as<namespaceObj>(o) != nullptr
                : resource == "pods"       ? as<podObj>(o) != nullptr
                : resource == "services"   ? as<serviceObj>(o) != nullptr
                                           : as<replicasObj>(o) != nullptr;
    if (fits) into->push_back(o);
  }
}

// buildWorld passes the same kind strings as literals, so a changed name has to be changed there
// too.
std::string_view entityKind(std::string_view k) {
  if (k == "Node") return "node";
  if (k == "Pod") return "pod";
  if (k == "Service") return "service";
  if (k == "Deployment") return "k8s/deployment";
  if (k == "ReplicaSet") return "k8s/replicaset";
  if (k == "Namespace") return "k8s/namespace";
  return {};
}

// The first match wins, so readiness outranks pressure and pressure outranks a cordon. Any ready
// value other than "True" or "False", the empty one included, counts as not reporting.
model::Status nodeStatus(const nodeObj& n) {
  if (n.ready == "False") return {L::Down, "not ready"};
  if (n.ready != "True") return {L::Crit, "not reporting"};
  if (!n.pressure.empty()) return {L::Warn, n.pressure};
  if (n.unschedulable) return {L::Warn, "cordoned"};
  return {L::OK, ""};
}

// The order of checks decides the result. Deletion and the finished phases return before
// containers are looked at, so a completed pod is not marked down for having none ready.
model::Status podStatus(const podObj& p, int64_t now) {
  if (p.m.deleting) return {L::Warn, "terminating"};
  if (p.phase == "Succeeded") return {L::OK, "completed"};
  if (p.phase == "Failed") return {L::Crit, p.reason.empty() ? "failed" : p.reason};
  if (p.phase.empty() || p.phase == "Unknown") return {L::Unknown, ""};
  // Checked before the Pending phase, since a pod that cannot pull its image is still Pending and
  // would otherwise only warn.
  for (const auto& c : p.statuses) {
    for (const char* w : kFailingWaits) {
      if (c.waiting == w) return {L::Crit, c.waiting};
    }
  }
  if (p.phase == "Pending") return {L::Warn, "pending"};
  int ready = 0;
  for (const auto& c : p.statuses) ready += c.ready ? 1 : 0;
  if (ready < p.containers) return {L::Warn, base::Sprintf("%d of %d containers ready", ready, p.containers)};
  for (const auto& c : p.statuses) {
    // Zero means no earlier run has finished. A finish nine minutes ago warns, one exactly ten
    // minutes ago does not, so the status can change with time alone while the pod stays the same.
    if (c.lastFinished != 0 && c.lastFinished > now - kRecent) return {L::Warn, "restarted recently"};
  }
  return {L::OK, ""};
}

// With nothing desired, 0 >= 0 gives OK, and a surplus is OK too. One available of three warns,
// none of three is critical.
model::Status replicasStatus(int64_t available, int64_t desired) {
  if (available >= desired) return {L::OK, ""};
  if (available > 0) return {L::Warn, base::Sprintf("%d of %d available", available, desired)};
  return {L::Crit, base::Sprintf("0 of %d available", desired)};
}

// A stalled rollout is critical even while enough replicas are available.
model::Status deploymentStatus(const replicasObj& d) {
  if (d.stalled) return {L::Crit, d.stalledReason.empty() ? "rollout stalled" : d.stalledReason};
  return replicasStatus(d.available, d.desired);
}

base::Result<world> buildWorld(const model::ModuleID& src, const cluster& c, int64_t now) {
  builder b{src, now, {}};
  b.w.ents.reserve(c.nodes.size() + c.namespaces.size() + c.pods.size() + c.services.size() + c.deployments.size() +
                   c.replicaSets.size());
  // Edge keys hash no cached code: sparse buckets keep the chains an insert
  // rehashes short.
  b.w.edges.max_load_factor(0.5);
  // The room is an estimate, for instance five edges a pod: namespace, owner, node and two
  // services. It has to follow the load factor, from which the bucket count is worked out.
  b.w.edges.reserve(c.pods.size() * 5 + c.replicaSets.size() * 2 + c.deployments.size() + c.services.size() * 2);
  for (const auto& o : c.nodes) {
    const nodeObj* n = as<nodeObj>(o);
    if (n == nullptr) continue;
    model::AttrMap a;
    a["kubelet"] = model::String(n->kubelet);
    a["os"] = model::String(n->os);
    a["arch"] = model::String(n->arch);
    if (!n->hostname.empty()) a["hostname"] = model::String(n->hostname);
    if (!n->ips.empty()) a["ip"] = strings(n->ips);
    if (auto r = b.add("node", n->m, nodeStatus(*n), std::move(a)); !r) return base::Fail(r.error());
  }
  for (const auto& o : c.namespaces) {
    const namespaceObj* n = as<namespaceObj>(o);
    if (n == nullptr) continue;
    model::Status st = n->phase == "Active" ? model::Status{L::OK, ""}
                       : n->phase == "Terminating" ? model::Status{L::Warn, "terminating"}
                                                   : model::Status{L::Unknown, ""};
    if (auto r = b.add("k8s/namespace", n->m, st, {}); !r) return base::Fail(r.error());
  }
  for (const auto& o : c.deployments) {
    const replicasObj* d = as<replicasObj>(o);
    if (d == nullptr) continue;
    model::AttrMap a = replicaAttrs(*d);
    a["strategy"] = model::String(d->strategy);
    if (auto r = b.add("k8s/deployment", d->m, deploymentStatus(*d), std::move(a)); !r) return base::Fail(r.error());
  }
  for (const auto& o : c.replicaSets) {
    const replicasObj* d = as<replicasObj>(o);
    // Sets with nothing desired and nothing running are skipped, as old rollouts leave many
    // behind. One still scaling down has a current count above zero and stays.
    if (d == nullptr || (d->desired == 0 && d->current == 0)) continue;
    if (auto r = b.add("k8s/replicaset", d->m, replicasStatus(d->available, d->desired), replicaAttrs(*d)); !r) {
      return base::Fail(r.error());
    }
  }
  // Pods by namespace, for the services' selectors.
  std::unordered_map<std::string_view, std::vector<std::pair<const podObj*, model::EntityRef>>> byNS;
  for (const auto& o : c.pods) {
    const podObj* p = as<podObj>(o);
    if (p == nullptr) continue;
    model::AttrMap a;
    a["hostname"] = model::String(p->hostname.empty() ? p->m.name : p->hostname);
    a["phase"] = model::String(p->phase);
    int ready = 0;
    int64_t restarts = 0;
    for (const auto& s : p->statuses) {
      ready += s.ready ? 1 : 0;
      restarts += s.restarts;
    }
    a["ready"] = model::String(base::Sprintf("%d/%d", ready, p->containers));
    a["restarts"] = model::Number(double(restarts));
    if (!p->ips.empty()) a["ip"] = strings(p->ips);
    if (!p->node.empty()) a["node"] = model::String(p->node);
    // Kept as text even when the owner has no entity and so no owns edge.
    if (p->m.controller) a["owner"] = model::String(p->m.controller->kind + "/" + p->m.controller->name);
    auto r = b.add("pod", p->m, podStatus(*p, now), std::move(a));
    if (!r) return base::Fail(r.error());
    static const model::Relation runsOn("runs_on");
    if (!p->node.empty()) b.link(*r, 1, p->node, runsOn);
    // The key is a view of the namespace string inside the record, and the pod is a plain pointer,
    // so both rely on c staying alive and unchanged during the build.
    byNS[p->m.ns].emplace_back(p, *r);
  }
  for (const auto& o : c.services) {
    const serviceObj* s = as<serviceObj>(o);
    if (s == nullptr) continue;
    std::vector<const model::EntityRef*> chosen;
    bool anyReady = false;
    // A service without a selector chooses no pods rather than all of them, and its status stays
    // OK.
    if (!s->selector.empty()) {
      if (auto it = byNS.find(s->m.ns); it != byNS.end()) {
        for (const auto& [p, pref] : it->second) {
          bool all = true;
          for (const auto& [k, v] : s->selector) {
            // The binary search needs labels sorted by key. Only keys are compared, so the empty
            // value in the probe has no effect, and the label's value is tested afterwards.
            auto l = std::lower_bound(p->m.labels.begin(), p->m.labels.end(), std::pair{k, std::string()},
                                      [](const auto& x, const auto& y) { return x.first < y.first; });
            if (l == p->m.labels.end() || l->first != k || l->second != v) {
              all = false;
              break;
            }
          }
          if (all) {
            chosen.push_back(&pref);
            // One ready pod among those chosen is enough to keep the service from being critical.
            anyReady = anyReady || p->readyCondition;
          }
        }
      }
    }
    model::Status st{L::OK, ""};
    if (!s->selector.empty() && chosen.empty()) {
      st = {L::Warn, "selects no pods"};
    } else if (!chosen.empty() && !anyReady) {
      st = {L::Crit, "no ready pods"};
    }
    model::AttrMap a;
    a["type"] = model::String(s->type);
    // "None" marks a headless service, which has no address to show.
    if (!s->clusterIP.empty() && s->clusterIP != "None") a["cluster_ip"] = model::String(s->clusterIP);
    if (!s->ports.empty()) a["ports"] = strings(s->ports);
    auto r = b.add("service", s->m, st, std::move(a));
    if (!r) return base::Fail(r.error());
    static const model::Relation dependsOn("depends_on");
    // The pointers lead into byNS, which no longer changes once the pod loop is done.
    for (const auto* pref : chosen) b.edge(*r, *pref, dependsOn);
  }
  // The world is a member of b, so without the explicit move it would be copied.
  return std::move(b.w);
}

}  // namespace vantrel::kubernetes
