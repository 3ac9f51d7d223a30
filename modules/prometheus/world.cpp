/*
 * Turns a list of scrape targets into a graph of entities and edges: the server, the targets, the
 * hosts they run on and their jobs. A builder collects it in one pass over the targets, then adds
 * the job entities and their edges, and last derives the status of hosts known just from what runs
 * on them. The scraped map it fills links an entity back to its job and instance, which is how
 * series queries find their targets. The free functions work out host names, statuses and
 * attributes from the values passed to them.
 */
#include "modules/prometheus/world.h"

#include "base/format.h"
#include "base/url.h"
#include "base/utf8.h"
#include "modules/prometheus/reason.h"

namespace vantrel::prometheus {

namespace {

constexpr size_t kLastError = 300;

std::string label(const target& t, const char* name) {
  auto it = t.labels.find(name);
  return it == t.labels.end() ? std::string() : it->second;
}

// Good for a single build, since build moves the world out. It refers to the caller's kinds and
// names and keeps pointers into the target list, so all three must outlive the call.
class builder {
 public:
  builder(const model::ModuleID& id, const std::map<std::string, model::Kind>& kinds, const nodeNames& names)
      : kinds_(kinds), names_(names) {
    w_.src = id;
  }

  world build(const std::string& serverHost, const std::vector<target>& targets) {
    model::AttrMap serverAttrs{{"url", model::String(serverHost)}};
    w_.server = add("service", "server", serverHost, std::move(serverAttrs), {model::StatusLevel::OK, ""});
    // Must come before the targets, because adding a target looks its host's name up here.
    for (const auto& [key, name] : names_) w_.hostNames[hostOf(key.instance)] = name;

    std::map<std::string, std::vector<std::string>> jobs;
    for (const target& t : targets) {
      std::string job = label(t, "job"), instance = label(t, "instance");
      // Both labels are needed to identify a target, so one without either gets no entity and does
      // not count in its job.
      if (job.empty() || instance.empty()) continue;
      add(job, instance, t);
      jobs[job].push_back(t.health);
    }
    std::map<std::string, model::EntityRef> jobRefs;
    for (const auto& [job, health] : jobs) {
      model::AttrMap attrs{{"targets", model::Number(double(health.size()))}};
      model::EntityRef ref = add("prometheus/job", job, job, std::move(attrs), jobStatus(health));
      // A job whose name cannot form a reference is left out, and its targets then get no
      // membership edge.
      if (ref.empty()) continue;
      jobRefs[job] = ref;
      edge(ref, w_.server, "member_of");
    }
    for (const auto& [ref, key] : w_.scraped) {
      auto it = jobRefs.find(key.job);
      if (it != jobRefs.end()) edge(ref, it->second, "member_of");
    }
    for (const auto& [hostRef, on] : onHost_) {
      // A host that is itself a target keeps the status of its own scrape; the others take theirs
      // from the targets running on them.
      if (w_.scraped.contains(hostRef)) continue;
      auto it = w_.ents.find(hostRef);
      if (it != w_.ents.end()) it->second.Status = hostStatus(on);
    }
    return std::move(w_);
  }

 private:
  model::EntityRef ref(std::string_view kind, std::string_view native) const {
    auto r = model::NewEntityRef(w_.src.str(), kind, native);
    return r ? *r : model::EntityRef();
  }

  // Puts the entity under its reference; an empty reference when it cannot
  // be made, and then nothing is stored.
  model::EntityRef add(std::string_view kind, const std::string& native, const std::string& name,
                       model::AttrMap attrs, model::Status status) {
    model::EntityRef r = ref(kind, native);
    if (r.empty()) return r;
    model::Entity& e = w_.ents[r];
    // Clears what an earlier entity under the same reference held, so no old field survives.
    e = model::Entity{};
    e.Ref = r;
    e.Kind = model::Kind(std::string(kind));
    e.Name = name;
    e.Attrs = std::move(attrs);
    e.Status = std::move(status);
    e.Source = w_.src;
    return r;
  }

  void edge(const model::EntityRef& from, const model::EntityRef& to, const char* rel) {
    model::Edge e;
    e.From = from;
    e.To = to;
    e.Rel = model::Relation(rel);
    e.Source = w_.src;
    // The key is taken before the edge is moved from. Adding the same edge again replaces it, so
    // repeated targets leave one edge.
    model::EdgeKey k = e.Key();
    w_.edges[k] = std::move(e);
  }

  // Several targets can share one host. The stored entity stays if its status is worse; otherwise
  // the new target replaces it whole, attributes included, without blending the two.
  model::EntityRef merge(const std::string& host, model::Status status, model::AttrMap attrs) {
    model::EntityRef r = ref("host", host);
    if (r.empty()) return r;
    auto it = w_.ents.find(r);
    if (it != w_.ents.end() && model::Worse(it->second.Status.Level, status.Level)) return r;
    return add("host", host, host, std::move(attrs), std::move(status));
  }

  // A kind configured for the job decides first; without one, a target with a known node name is a
  // host and any other a service. So api/svc-3:8080 without either becomes a service of that name
  // with a runs_on edge to host svc-3, while a node target named web1 becomes host web1.
  void add(const std::string& job, const std::string& instance, const target& t) {
    std::string part = hostOf(instance);
    std::string host = part;
    if (auto it = w_.hostNames.find(part); it != w_.hostNames.end() && !it->second.empty()) host = it->second;

    std::string kind;
    if (auto it = kinds_.find(job); it != kinds_.end()) {
      kind = it->second.str();
    } else {
      auto n = names_.find(scrapeKey{job, instance});
      kind = n != names_.end() && !n->second.empty() ? "host" : "service";
    }
    model::EntityRef r;
    if (kind == "host") {
      r = merge(host, targetStatus(t), targetAttrs(t));
    } else {
      std::string native = job + "/" + instance;
      r = add(kind, native, native, targetAttrs(t), targetStatus(t));
      if (!r.empty()) {
        model::EntityRef h = ref("host", host);
        if (!h.empty()) {
          // Adds a bare host just when none exists, so the status and attributes from a host's own
          // scrape are not wiped.
          if (!w_.ents.contains(h)) add("host", host, host, {}, {});
          edge(r, h, "runs_on");
          onHost_[h].push_back(&t);
        }
      }
    }
    if (!r.empty()) w_.scraped[r] = scrapeKey{job, instance};
    // Keeps the longest scrape interval, from which the rate window of the series queries is
    // worked out. An interval that cannot be parsed is ignored.
    if (auto d = base::ParseDuration(t.scrapeInterval); d && *d > w_.interval) w_.interval = *d;
  }

  const std::map<std::string, model::Kind>& kinds_;
  const nodeNames& names_;
  world w_;
  std::map<model::EntityRef, std::vector<const target*>> onHost_;
};

}  // namespace

std::string hostOf(std::string_view instance) {
  if (auto hp = base::SplitHostPort(instance)) return hp->first;
  while (!instance.empty() && (instance.front() == '[' || instance.front() == ']')) instance.remove_prefix(1);
  while (!instance.empty() && (instance.back() == '[' || instance.back() == ']')) instance.remove_suffix(1);
  return std::string(instance);
}

// Any health other than up or down, an empty one included, counts as not scraped yet.
model::Status targetStatus(const target& t) {
  if (t.health == "up") return {model::StatusLevel::OK, ""};
  if (t.health == "down") return {model::StatusLevel::Down, base::CutBytes(firstLine(t.lastError), kReason)};
  return {model::StatusLevel::Unknown, "not scraped yet"};
}

model::AttrMap targetAttrs(const target& t) {
  model::AttrMap a;
  for (const auto& [k, v] : t.labels) {
    if (k == "job" || k == "instance") continue;
    // The prefix keeps a label such as scrape_url from colliding with the attribute of that name
    // set below.
    a["label." + k] = model::String(v);
  }
  a["job"] = model::String(label(t, "job"));
  a["instance"] = model::String(label(t, "instance"));
  a["scrape_url"] = model::String(t.scrapeUrl);
  a["scrape_interval"] = model::String(t.scrapeInterval);
  a["scrape_duration"] = model::Number(t.lastScrapeDuration).In("seconds");
  // Keeps further lines of the error, up to 300 bytes, where the status shows just the first line.
  if (!t.lastError.empty()) a["last_error"] = model::String(base::CutBytes(t.lastError, kLastError));
  return a;
}

// One target that is up makes the host OK, whatever the others say. Failing that, the first target
// that is down gives the cause.
model::Status hostStatus(const std::vector<const target*>& on) {
  for (const target* t : on) {
    if (t->health == "up") return {model::StatusLevel::OK, ""};
  }
  for (const target* t : on) {
    if (t->health != "down") continue;
    std::string cause = firstLine(t->lastError);
    if (cause.empty()) cause = "down";
    // Cuts after the prefix is added, so the whole text stays within the limit.
    return {model::StatusLevel::Down, base::CutBytes("no target on it answers: " + cause, kReason)};
  }
  return {model::StatusLevel::Unknown, "not scraped yet"};
}

// Counts just the targets reported down, so unscraped ones do not worsen the job: one down of
// three gives "1 of 3 targets down". Testing for zero first makes an empty list OK instead of
// critical.
model::Status jobStatus(const std::vector<std::string>& health) {
  size_t down = 0;
  for (const std::string& h : health) down += h == "down";
  if (down == 0) return {model::StatusLevel::OK, ""};
  if (down == health.size()) return {model::StatusLevel::Crit, "every target is down"};
  return {model::StatusLevel::Warn, base::Sprintf("%d of %d targets down", down, health.size())};
}

// Empty texts leave no stray separator: "a", "" and "b" give "a; b".
std::string notes(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

world buildWorld(const model::ModuleID& id, const std::string& serverHost,
                 const std::map<std::string, model::Kind>& kinds, const nodeNames& names,
                 const std::vector<target>& targets) {
  return builder(id, kinds, names).build(serverHost, targets);
}

}  // namespace vantrel::prometheus
