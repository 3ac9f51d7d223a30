/*
 * Reads the engine's lists and builds from them a graph of entities and edges: the host, networks,
 * volumes, images, containers, and the compose projects and services that container labels reveal.
 * readInventory fetches the raw JSON and buildWorld hands it to a builder that serves one build.
 * The order inside matters, since an edge is drawn just when both ends exist: the host comes
 * first, then what containers use, then the containers. The result also carries the running
 * containers with their full identifiers and the number of containers the limit left out.
 */
#include "modules/docker/world.h"

#include <algorithm>
#include <unordered_map>

#include "base/format.h"
#include "base/timemath.h"
#include "base/utf8.h"
#include "modules/docker/client.h"

namespace vantrel::docker {

using json = nlohmann::json;

namespace {

// Limits per container: at most this many labels are copied, and a value longer than kLabelValue
// bytes is cut, so heavily labelled containers cannot bloat the world.
constexpr size_t kLabels = 64;
constexpr size_t kLabelValue = 256;
// Labels with this prefix are not copied as label attributes; the project and service among them
// get attributes and entities of their own.
constexpr std::string_view kComposePrefix = "com.docker.compose.";

const json kNull;

const json& at(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v != nullptr ? *v : kNull;
}

// Anything but an array becomes null, which has size 0 and iterates zero times, so callers can
// loop without a check and do not walk an object's members by mistake.
const json& listOf(const json& v) { return v.is_array() ? v : kNull; }

// A whole number: 0 when absent or not a number, nothing when a number
// outside the range of int64.
std::optional<int64_t> wholeOf(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_unsigned()) {
    // A larger unsigned value would turn negative in the cast below.
    if (v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v->get<uint64_t>());
  }
  if (!v->is_number_float()) return v->get<int64_t>();
  return base::Int64Of(v->get<double>());
}

int64_t intOf(const json& o, std::string_view key) { return wholeOf(o, key).value_or(0); }

// A time of seconds since the epoch; nothing when it is outside the range
// of nanosecond times.
std::optional<model::Value> unixTime(std::optional<int64_t> seconds) {
  // 1,700,000,000 seconds become 1.7e18 nanoseconds, which fits in an int64; 10,000,000,000
  // seconds would need 1e19 and give nothing.
  auto ns = seconds ? base::MulChecked(*seconds, 1'000'000'000) : std::nullopt;
  if (!ns) return std::nullopt;
  return model::Time(model::TimePoint(std::chrono::nanoseconds(*ns)));
}

// The engine lists names with a leading slash, so /web becomes web. A container without a usable
// name goes by its short identifier.
std::string nameOf(const json& c) {
  const json& names = at(c, "Names");
  if (names.is_array() && !names.empty() && names[0].is_string()) {
    std::string n = names[0].get<std::string>();
    if (n.starts_with('/')) n.erase(0, 1);
    return n;
  }
  return shortID(textOf(c, "Id"));
}

// The container list gives the exit code just inside the status text: "Exited (137) 2 hours ago"
// gives 137. Other states and text that does not fit give nothing, which is not the same as a code
// of 0.
std::optional<int> exitCode(const json& c) {
  std::string status = textOf(c, "Status");
  if (textOf(c, "State") != "exited" || !status.starts_with("Exited (")) return std::nullopt;
  // 8 is the length of "Exited (", which the check above has made sure is there.
  std::string_view rest = std::string_view(status).substr(8);
  rest = rest.substr(0, rest.find(')'));
  if (rest.empty()) return std::nullopt;
  bool neg = rest.front() == '-';
  if (neg) rest.remove_prefix(1);
  // Nine digits are at most 999,999,999, which fits in an int, so the loop below cannot overflow.
  if (rest.empty() || rest.size() > 9) return std::nullopt;
  int n = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return neg ? -n : n;
}

// The engine's state decides first, and health counts just for a running container, where no
// health check at all means OK. A clean exit or one with an unknown code is Unknown and not a
// warning, as a finished job is no fault. States not named here, such as created, are Unknown with
// the state as text.
model::Status containerStatus(const std::string& state, const std::string& health, std::optional<int> code) {
  using L = model::StatusLevel;
  if (state == "dead") return {L::Crit, "dead"};
  if (state == "exited") {
    if (code && *code != 0) return {L::Warn, base::Sprintf("exited (%d)", *code)};
    return {L::Unknown, "exited"};
  }
  if (state == "paused") return {L::Warn, "paused"};
  if (state == "running") {
    if (health == "starting") return {L::Warn, "health: starting"};
    if (health == "unhealthy") return {L::Crit, "unhealthy"};
    return {L::OK, ""};
  }
  if (state == "restarting") return {L::Warn, "restarting"};
  return {L::Unknown, state};
}

std::vector<std::string> ports(const json& list) {
  std::vector<std::string> out;
  for (const json& p : listOf(list)) {
    std::string priv = base::Sprintf("%d/%s", intOf(p, "PrivatePort"), textOf(p, "Type"));
    int64_t pub = intOf(p, "PublicPort");
    if (pub == 0) {
      out.push_back(priv);
      continue;
    }
    std::string ip = textOf(p, "IP");
    std::string e = base::Sprintf("%d->%s", pub, priv);
    // Addresses that mean every interface are left out, so the IPv4 and IPv6 entries of one
    // published port give the same text and merge below.
    if (!ip.empty() && ip != "0.0.0.0" && ip != "::") e = ip + ":" + e;
    out.push_back(std::move(e));
  }
  // std::unique removes just neighbouring duplicates, so the list must be sorted first; sorting
  // also makes the result independent of the engine's order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

model::Value textList(const std::vector<std::string>& items) {
  model::ValueList l;
  for (const std::string& s : items) l.push_back(model::String(s));
  return model::List(std::move(l));
}

// Gathers one world in w_, which build moves out at the end, so each build needs a new builder.
class builder {
 public:
  explicit builder(const model::ModuleID& id) { w_.running.clear(), src_ = id; }

  // max limits each kind of listed object separately and must not be negative, as it is cast to
  // size_t. Networks, volumes and images over the limit are dropped in the engine's order without
  // being counted.
  builtWorld build(const inventory& inv, const std::string& engine, const std::string& version, int max) {
    size_t cap = size_t(max);
    auto count = [](const json& l) { return l.is_array() ? l.size() : 0; };
    size_t n = 1 + std::min(cap, count(inv.networks)) + std::min(cap, count(at(inv.volumes, "Volumes"))) +
               std::min(cap, count(inv.images)) + std::min(cap, count(inv.containers));
    // These sizes just save rehashing. The extra quarter leaves room for compose projects and
    // services, whose number is not known until the containers are read.
    w_.ents.reserve(n + n / 4);
    w_.edges.reserve(2 * n);
    addHost(inv.info, engine, version);
    const json& nets = listOf(inv.networks);
    for (size_t i = 0; i < nets.size() && i < cap; i++) addNetwork(nets[i]);
    const json& vols = listOf(at(inv.volumes, "Volumes"));
    for (size_t i = 0; i < vols.size() && i < cap; i++) {
      const json& v = vols[i];
      std::string name = textOf(v, "Name");
      addOwned("docker/volume", name, name,
               {{"driver", model::String(textOf(v, "Driver"))}, {"mountpoint", model::String(textOf(v, "Mountpoint"))}});
    }
    const json& imgs = listOf(inv.images);
    for (size_t i = 0; i < imgs.size() && i < cap; i++) addImage(imgs[i]);

    // Each row points into inv, which outlives this call, so the containers' JSON is not copied
    // for sorting.
    struct row {
      const json* c;
      bool running;
      std::string name;
    };
    std::vector<row> rows;
    const json& cs = listOf(inv.containers);
    rows.reserve(cs.size());
    for (const json& c : cs) rows.push_back({&c, textOf(c, "State") == "running", nameOf(c)});
    // Running containers sort first, so the limit cuts stopped ones before them. With a limit of
    // 2, running b and c and stopped a, the world shows b and c and leftOut is 1.
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
      if (a.running != b.running) return a.running;
      return a.name < b.name;
    });
    size_t shown = std::min(rows.size(), cap);
    for (size_t i = 0; i < shown; i++) addContainer(*rows[i].c, rows[i].name);
    w_.leftOut = int(rows.size() - shown);
    return std::move(w_);
  }

 private:
  // An identifier that NewEntityRef refuses gives an empty reference, which add and edge take as a
  // sign to store nothing.
  model::EntityRef ref(std::string_view kind, std::string_view native) const {
    auto r = model::NewEntityRef(src_.str(), kind, native);
    return r ? *r : model::EntityRef();
  }

  model::EntityRef add(std::string_view kind, std::string_view native, std::string name, model::AttrMap attrs,
                       model::Status st) {
    model::EntityRef r = ref(kind, native);
    if (r.empty()) return r;
    // An entity already stored under this reference is replaced whole, so no attribute of the
    // earlier one survives.
    model::Entity& e = w_.ents[r];
    e = model::Entity{};
    e.Ref = r;
    e.Kind = model::Kind(std::string(kind));
    e.Name = std::move(name);
    e.Attrs = std::move(attrs);
    e.Status = std::move(st);
    e.Source = src_;
    return r;
  }

  // An edge between two entities of this build; from is known to be one
  // when fromKnown is set.
  void edge(const model::EntityRef& from, const model::EntityRef& to, const char* rel, bool fromKnown = false) {
    // An edge with a missing end is dropped quietly. This is how a container whose image fell over
    // the limit simply goes without its image edge.
    if (from.empty() || to.empty() || (!fromKnown && !w_.ents.contains(from)) || !w_.ents.contains(to)) return;
    model::Edge e;
    e.From = from;
    e.To = to;
    e.Rel = model::Relation(rel);
    e.Weight = 1;
    e.Source = src_;
    // The key is taken before e is moved from. Storing by key means that drawing the same edge
    // twice leaves one, which addContainer relies on for projects and services.
    model::EdgeKey k = e.Key();
    w_.edges[k] = std::move(e);
  }

  // Adds an entity that sits directly on the host and remembers its reference, so it needs host_
  // to be set and must run before the containers that look it up.
  void addOwned(std::string_view kind, std::string_view native, std::string name, model::AttrMap attrs) {
    model::EntityRef r = add(kind, native, std::move(name), std::move(attrs), {model::StatusLevel::OK, ""});
    if (r.empty()) return;
    edge(r, host_, "runs_on", true);
    owned_[ownedIndex(kind)].insert_or_assign(std::string(native), r);
  }

  // Networks, volumes and images as they were added, by identifier, so a
  // container's edges to them need no new reference.
  static int ownedIndex(std::string_view kind) { return kind == "docker/network" ? 0 : kind == "docker/volume" ? 1 : 2; }
  model::EntityRef owned(std::string_view kind, const std::string& native) const {
    const auto& m = owned_[ownedIndex(kind)];
    auto it = m.find(native);
    return it == m.end() ? model::EntityRef() : it->second;
  }

  void addHost(const json& info, const std::string& engine, const std::string& version) {
    std::string name = textOf(info, "Name");
    // The engine's label stands in when the host reports no name.
    if (name.empty()) name = engine;
    model::AttrMap a{{"engine", model::String(engine)},
                     {"version", model::String(textOf(info, "ServerVersion"))},
                     {"api_version", model::String(version)},
                     {"os", model::String(textOf(info, "OperatingSystem"))},
                     {"kernel", model::String(textOf(info, "KernelVersion"))},
                     {"arch", model::String(textOf(info, "Architecture"))},
                     {"cpus", model::Number(double(intOf(info, "NCPU")))},
                     {"memory", model::Number(numberOf(info, "MemTotal")).In("bytes")}};
    // The native part is a constant, so there is one host per module instance and its reference
    // stays the same when the machine is renamed.
    host_ = add("host", "engine", name, std::move(a), {model::StatusLevel::OK, ""});
  }

  void addNetwork(const json& n) {
    model::AttrMap a{{"driver", model::String(textOf(n, "Driver"))},
                     {"scope", model::String(textOf(n, "Scope"))},
                     {"internal", model::Bool(at(n, "Internal").is_boolean() && at(n, "Internal").get<bool>())}};
    const json& cfg = listOf(at(at(n, "IPAM"), "Config"));
    if (!cfg.empty()) {
      // Just the first address range is shown; further ones, such as an IPv6 subnet, are not.
      std::string subnet = textOf(cfg[0], "Subnet");
      if (!subnet.empty()) a["subnet"] = model::String(subnet);
    }
    addOwned("docker/network", textOf(n, "Id"), textOf(n, "Name"), std::move(a));
  }

  void addImage(const json& img) {
    std::string id = textOf(img, "Id");
    std::vector<std::string> tags;
    for (const json& t : listOf(at(img, "RepoTags"))) {
      if (t.is_string() && t.get<std::string>() != "<none>:<none>") tags.push_back(t.get<std::string>());
    }
    model::AttrMap a{{"id", model::String(shortID(id))},
                     {"size", model::Number(numberOf(img, "Size")).In("bytes")}};
    if (auto t = unixTime(wholeOf(img, "Created"))) a["created"] = *t;
    std::string name = tags.empty() ? shortID(id) : tags.front();
    if (!tags.empty()) a["tags"] = textList(tags);
    // The full identifier is the key here, because a container's ImageID is looked up against it;
    // the short form is for display.
    addOwned("docker/image", id, std::move(name), std::move(a));
  }

  static void addLabels(model::AttrMap& a, const json& labels) {
    if (!labels.is_object()) return;
    std::vector<std::pair<std::string, std::string>> kv;
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      if (it->is_string()) kv.emplace_back(it.key(), it->get<std::string>());
    }
    // Sorting before the cut makes the keys alone decide which labels are kept, so the same ones
    // appear after each refresh.
    std::sort(kv.begin(), kv.end());
    size_t n = 0;
    for (const auto& [k, v] : kv) {
      // Compose labels are passed over before the count is tested, so they do not use up the
      // limit.
      if (k.starts_with(kComposePrefix)) continue;
      if (n == kLabels) break;
      a["label." + k] = model::String(v.size() > kLabelValue ? base::CutBytes(v, kLabelValue) : v);
      n++;
    }
  }

  void addContainer(const json& c, const std::string& name) {
    std::string id = textOf(c, "Id"), state = textOf(c, "State");
    std::string health = healthOf(textOf(c, "Status"));
    std::optional<int> code = exitCode(c);
    model::AttrMap a{{"id", model::String(shortID(id))},
                     {"image", model::String(textOf(c, "Image"))},
                     {"state", model::String(state)}};
    if (auto t = unixTime(wholeOf(c, "Created"))) a["created"] = *t;
    if (auto p = ports(at(c, "Ports")); !p.empty()) a["ports"] = textList(p);
    if (!health.empty()) a["health"] = model::String(health);
    if (code) a["exit_code"] = model::Number(*code);
    const json& labels = at(c, "Labels");
    addLabels(a, labels);
    std::string project = labels.is_object() ? textOf(labels, "com.docker.compose.project") : std::string();
    std::string service = labels.is_object() ? textOf(labels, "com.docker.compose.service") : std::string();
    // Both labels are needed. A container with just one of them is shown as an ordinary container
    // without compose attributes, and the check further down skips its project and service as
    // well.
    if (!project.empty() && !service.empty()) {
      a["compose.project"] = model::String(project);
      a["compose.service"] = model::String(service);
    }
    model::Status st = containerStatus(state, health, code);
    model::EntityRef r = add("container", id, name, std::move(a), st);
    if (r.empty()) return;
    // The map holds the full identifier, as the id attribute has just the short form.
    if (state == "running") w_.running[r] = id;
    edge(r, host_, "runs_on", true);
    // The lookup goes by ImageID and not by the Image text, since a tag may have moved to another
    // image after the container was created.
    edge(r, owned("docker/image", textOf(c, "ImageID")), "depends_on", true);
    const json& nets = at(at(c, "NetworkSettings"), "Networks");
    if (nets.is_object()) {
      for (auto it = nets.begin(); it != nets.end(); ++it) edge(r, owned("docker/network", textOf(*it, "NetworkID")), "member_of", true);
    }
    for (const json& m : listOf(at(c, "Mounts"))) {
      // Bind mounts and other types have no volume entity to point to.
      if (textOf(m, "Type") == "volume") edge(r, owned("docker/volume", textOf(m, "Name")), "depends_on", true);
    }
    if (project.empty() || service.empty()) return;
    std::string workdir = textOf(labels, "com.docker.compose.project.working_dir");
    model::EntityRef& pr = projects_[project];
    // The reference is made once per project and kept in projects_, so the project's further
    // containers reuse it.
    if (pr.empty()) pr = ref("docker/project", project);
    // The first container of a project finds no entity, so worsen returns false and the project is
    // added with that container's status and working folder. Later containers can just worsen the
    // status.
    if (!worsen(pr, st)) {
      pr = add("docker/project", project, project, {{"working_dir", model::String(workdir)}}, st);
      edge(pr, host_, "runs_on");
    }
    // With the project in front, the web services of two projects stay apart, as shop/web and
    // blog/web.
    std::string native = project + "/" + service;
    model::EntityRef& sr = services_[native];
    if (sr.empty()) sr = ref("service", native);
    if (!worsen(sr, st)) sr = add("service", native, service, {{"compose.project", model::String(project)}}, st);
    edge(pr, sr, "owns");
    edge(sr, r, "owns", true);
  }

  // Tells whether the entity exists, not whether its status changed. A project or service thus
  // ends with the worst status among its shown containers: OK followed by an unhealthy one gives
  // Crit, and a later OK does not lift it again.
  bool worsen(const model::EntityRef& r, const model::Status& st) {
    if (r.empty()) return false;
    auto it = w_.ents.find(r);
    if (it == w_.ents.end()) return false;
    if (model::Worse(st.Level, it->second.Status.Level)) it->second.Status = st;
    return true;
  }

  model::ModuleID src_;
  model::EntityRef host_;
  builtWorld w_;
  // Indexed by ownedIndex. Networks and images are keyed by their full identifier, volumes by
  // their name.
  std::unordered_map<std::string, model::EntityRef> owned_[3];
  std::unordered_map<std::string, model::EntityRef> projects_, services_;  // compose references made so far
};

}  // namespace

// sha256:0123456789abcdef becomes 0123456789ab, the twelve characters the docker command shows. A
// shorter identifier is returned whole.
std::string shortID(std::string_view id) {
  if (id.starts_with("sha256:")) id.remove_prefix(7);
  return std::string(id.substr(0, 12));
}

// Health appears just as text in the first brackets of the status: "Up 2 hours (healthy)" gives
// healthy and "Up 3 seconds (health: starting)" gives starting. Other brackets, such as the code
// in "Exited (0)", give an empty string.
std::string healthOf(std::string_view status) {
  size_t open = status.find('(');
  if (open == std::string_view::npos) return {};
  std::string_view in = status.substr(open + 1);
  in = in.substr(0, in.find(')'));
  if (in == "healthy" || in == "unhealthy") return std::string(in);
  if (in.starts_with("health: ")) return std::string(in.substr(8));
  return {};
}

// The first failing request ends the reading with its error, so a caller gets a full inventory or
// none and cannot mistake a failed list for an empty one.
base::Result<inventory> readInventory(const base::Context& ctx, client& c) {
  inventory inv;
  if (base::Error err = c.ping(ctx)) return base::Fail(err);
  if (base::Error err = c.get(ctx, "/info", &inv.info)) return base::Fail(err);
  // Without all=1 the engine lists running containers alone, and stopped ones would be missing
  // from the world.
  if (base::Error err = c.get(ctx, "/containers/json?all=1", &inv.containers)) return base::Fail(err);
  if (base::Error err = c.get(ctx, "/images/json", &inv.images)) return base::Fail(err);
  if (base::Error err = c.get(ctx, "/networks", &inv.networks)) return base::Fail(err);
  if (base::Error err = c.get(ctx, "/volumes", &inv.volumes)) return base::Fail(err);
  return inv;
}

builtWorld buildWorld(const model::ModuleID& instance, const inventory& inv, const std::string& engine,
                      const std::string& version, int max) {
  return builder(instance).build(inv, engine, version, max);
}

}  // namespace vantrel::docker
