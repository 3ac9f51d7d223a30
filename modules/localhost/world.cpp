/*
 * Turns one sample of the machine into a world of entities and weighted edges, keyed by reference.
 * The steps run in a fixed order because later ones look up what earlier ones stored: the host
 * comes first as the target of many links, units come before processes so that control groups can
 * be matched to them, and listening addresses are attached to entities already present. Grouping
 * comes last, since it counts process memberships and reads finished attributes. An invalid
 * reference is empty, and adding or linking with one does nothing, so a bad name costs its own
 * entity and edges but not the build.
 */
#include "modules/localhost/world.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/timemath.h"
#include "base/strconv.h"
#include "modules/localhost/geoip.h"

namespace vantrel::localhost {
namespace {

// These texts go into references and are compared again in group(), so storing and looking up must
// use the same ones. The two unit kinds come from unitKind() instead.
constexpr std::string_view kHost = "host";
constexpr std::string_view kCPU = "localhost/cpu";
constexpr std::string_view kMemory = "localhost/memory";
constexpr std::string_view kDisk = "disk";
constexpr std::string_view kFilesystem = "localhost/filesystem";
constexpr std::string_view kInterface = "interface";
constexpr std::string_view kProcess = "process";
constexpr std::string_view kRemote = "localhost/remote";

const model::Status kOK{model::StatusLevel::OK, ""};

// An empty list gives an empty list value, which pruned() then removes.
model::Value texts(const std::vector<std::string>& list) {
  model::ValueList items;
  items.reserve(list.size());
  for (const auto& s : list) items.push_back(model::String(s));
  return model::List(std::move(items));
}

model::Value timeOf(timePoint t) { return model::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)); }

// The unit's text attribute, empty when it has none.
std::string unitName(const model::Entity& e) {
  auto it = e.Attrs.find("unit");
  if (it == e.Attrs.end() || it->second.Type() != model::Type::String) return {};
  return std::string(it->second.Str());
}

}  // namespace

// Built on the first call and shared from then on; group() puts entities of these kinds under
// "hardware".
const std::unordered_set<std::string>& hardwareKinds() {
  static const std::unordered_set<std::string> kinds{std::string(kHost),       std::string(kCPU),
                                                     std::string(kMemory),     std::string(kDisk),
                                                     std::string(kFilesystem), std::string(kInterface)};
  return kinds;
}

// A double holds whole byte counts exactly up to 2^53 (8 PiB); larger ones are rounded.
model::Value inBytes(uint64_t n) { return model::Number(double(n)).In("bytes"); }

// Removes empty texts and lists in place. Numbers and booleans stay, so a size of 0 or a false
// flag is still shown.
void pruned(model::AttrMap& attrs) {
  erase_if(attrs, [](const auto& kv) {
    const model::Value& v = kv.second;
    return (v.Type() == model::Type::String && v.Str().empty()) || (v.Type() == model::Type::List && v.List().empty());
  });
}

model::Status memoryStatus(const memInfo& m) {
  // Without this a missing total would divide by zero.
  if (m.total == 0) return kOK;
  double r = double(m.available) / double(m.total);
  // The stricter limit has to come first, as a share below 0.05 is also below 0.1. With 16 GB in
  // total, 0.7 GB available (0.044) is Crit and 1.2 GB (0.075) is Warn; exactly a tenth is still
  // OK.
  if (r < 0.05) return {model::StatusLevel::Crit, "almost out of memory"};
  if (r < 0.1) return {model::StatusLevel::Warn, "low on memory"};
  return kOK;
}

model::Status filesystemStatus(const filesystem& f) {
  // Tested before the share, which says nothing when the usage could not be read.
  if (f.usageErr) return {model::StatusLevel::Unknown, "cannot read usage"};
  double share = f.usage.share();
  // Both limits are inclusive: 0.95 is already Crit, and 0.93 is Warn.
  if (share >= 0.95) return {model::StatusLevel::Crit, "almost full"};
  if (share >= 0.9) return {model::StatusLevel::Warn, "nearly full"};
  return kOK;
}

model::Status nicStatus(std::string_view state, bool up) {
  // The up flag outranks the link state: an interface nobody brought up is Unknown, not Down,
  // whatever its link reports.
  if (!up) return {model::StatusLevel::Unknown, "not brought up"};
  if (state == "up") return kOK;
  if (state == "down" || state == "notpresent" || state == "lowerlayerdown") {
    return {model::StatusLevel::Down, "link " + std::string(state)};
  }
  // Other states, such as the "unknown" Linux reports for loopback, give no verdict and no text.
  return {model::StatusLevel::Unknown, ""};
}

// Decided by the text after the last dot: "a.service" gives "service", "c.timer" gives
// "localhost/unit". A name without a dot is also "localhost/unit", even if it reads "service".
std::string_view unitKind(std::string_view unit) {
  size_t dot = unit.rfind('.');
  if (dot != std::string_view::npos && unit.substr(dot + 1) == "service") return "service";
  return "localhost/unit";
}

// A failure becomes the empty reference, which add() and linkWeighted() test for, so callers can
// pass the result on unchecked.
model::EntityRef builder::ref(std::string_view kind, std::string_view native) const {
  auto r = model::NewEntityRef(in_.name.view(), kind, native);
  return r ? *r : model::EntityRef();
}

// Stores the entity under its reference and returns that, or returns the empty one and stores
// nothing. Adding the same kind and native name again replaces the earlier entity whole,
// attributes included.
model::EntityRef builder::add(std::string_view kind, std::string_view native, std::string name, model::AttrMap attrs,
                              model::Status status) {
  model::EntityRef r = ref(kind, native);
  if (r.empty()) return r;
  model::Entity e;
  e.Ref = r;
  e.Kind = model::Kind(kind);
  e.Name = std::move(name);
  e.Attrs = std::move(attrs);
  e.Status = std::move(status);
  e.Source = in_.name;
  w.ents.insert_or_assign(r, std::move(e));
  return r;
}

model::EntityRef builder::addPlaced(std::string_view kind, std::string_view native, std::string name,
                                    model::AttrMap attrs) {
  model::EntityRef r = add(kind, native, std::move(name), std::move(attrs), kOK);
  // The check keeps operator[] from creating an entity under the empty reference.
  if (!r.empty()) w.ents[r].Place = in_.place;
  return r;
}

void builder::linkWeighted(const model::EntityRef& from, const model::EntityRef& to, std::string_view rel,
                           double weight) {
  if (from.empty() || to.empty()) return;
  model::Edge e;
  e.From = from;
  e.To = to;
  e.Rel = model::Relation(rel);
  e.Weight = weight;
  e.Source = in_.name;
  // One edge exists for a given from, to and relation. Writing it again replaces the old one with
  // its attributes, so attributes must be set after this call.
  w.edges.insert_or_assign(e.Key(), std::move(e));
}

// Links only to an entity already in the world, so the targets must be added first. Between the
// same ends the larger weight wins: 0.5 after 1 is ignored, 1 after 0.5 replaces it.
void builder::linkListed(const model::EntityRef& from, const model::EntityRef& to, std::string_view rel,
                         double weight) {
  if (!w.ents.contains(to)) return;
  auto it = w.edges.find(model::EdgeKey{from, to, model::Relation(rel)});
  if (it != w.edges.end() && weight <= it->second.Weight) return;
  linkWeighted(from, to, rel, weight);
}

// The kind follows from the name, so a bare dependency name leads to the same reference units()
// stored the unit under.
model::EntityRef builder::unitRef(std::string_view unit) const { return ref(unitKind(unit), unit); }

// Walks the path from its deepest segment upwards and returns the first that is a unit of this
// world. In "/system.slice/a.service/worker", "worker" has no dot and is passed over, then
// a.service matches. Were a.service not in the world, system.slice would be tried next, and then
// the result is nullopt.
std::optional<model::EntityRef> builder::unitOfCgroup(std::string_view path) const {
  while (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (seg.find('.') != std::string_view::npos) {
      model::EntityRef r = unitRef(seg);
      if (!r.empty() && w.ents.contains(r)) return r;
    }
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

void builder::hostEntity(const sample& s) {
  std::vector<std::string> ips;
  for (const nic& n : s.nics) ips.insert(ips.end(), n.addrs.begin(), n.addrs.end());
  model::AttrMap a{
      {"hostname", model::String(s.host.name)},
      {"kernel", model::String(s.host.kernel)},
      {"os", model::String(s.host.os)},
      {"cores", model::Number(double(s.stat.cpus.size()))},
      {"memory", inBytes(s.mem.total)},
      {"booted", timeOf(s.stat.boot)},
      {"ip", texts(ips)},
  };
  pruned(a);
  // Must be set before the other steps, which link to it. Were it empty, linkWeighted() would drop
  // those edges.
  w.host = addPlaced(kHost, s.host.name, s.host.name, std::move(a));
}

void builder::cpus(const sample& s) {
  for (size_t i = 0; i < s.stat.cpus.size(); i++) {
    const namedCPU& c = s.stat.cpus[i];
    // The index is the position in the sample's list; the reference uses the name.
    link(add(kCPU, c.name, c.name, {{"index", model::Number(double(i))}}, kOK), w.host, "member_of");
  }
}

void builder::memory(const sample& s) {
  model::AttrMap a{{"total", inBytes(s.mem.total)}, {"swap_total", inBytes(s.mem.swapTotal)}};
  link(add(kMemory, "memory", "memory", std::move(a), memoryStatus(s.mem)), w.host, "member_of");
}

void builder::disks(const sample& s) {
  for (const disk& d : s.disks) {
    model::AttrMap a{{"size", inBytes(d.size)},
                     {"model", model::String(d.model)},
                     {"rotational", model::Bool(d.rotational)},
                     {"removable", model::Bool(d.removable)}};
    pruned(a);
    link(add(kDisk, d.name, d.name, std::move(a), kOK), w.host, "member_of");
  }
}

void builder::filesystems(const sample& s) {
  for (const filesystem& f : s.fss) {
    model::AttrMap a{{"type", model::String(f.fstype)}, {"mounts", texts(f.mounts)}, {"size", inBytes(f.usage.total)}};
    model::EntityRef r = add(kFilesystem, f.id, f.name, std::move(a), filesystemStatus(f));
    if (!f.disk.empty()) {
      // The reference is rebuilt from the disk's name, so f.disk has to be spelled as in the disk
      // list to meet the entity stored by disks().
      link(r, ref(kDisk, f.disk), "runs_on");
    } else {
      link(r, w.host, "member_of");
    }
  }
}

void builder::interfaces(const sample& s) {
  for (const nic& n : s.nics) {
    model::AttrMap a{{"mac", model::String(n.mac)}, {"mtu", model::Number(double(n.mtu))}, {"address", texts(n.addrs)}};
    pruned(a);
    link(add(kInterface, n.name, n.name, std::move(a), nicStatus(n.state, n.up)), w.host, "member_of");
  }
}

void builder::units(const sample& s) {
  for (const unit& u : s.units) {
    std::string name = u.Name;
    // Shortens the display name alone: "a.service" shows as "a", while "c.timer" keeps its ending.
    // The reference and the "unit" attribute keep the full name.
    if (name.ends_with(".service")) name.resize(name.size() - std::string_view(".service").size());
    model::AttrMap attrs{
        {"unit", model::String(u.Name)},          {"type", model::String(unitType(u.Name))},
        {"description", model::String(u.Description)}, {"state", model::String(u.ActiveState)},
        {"sub_state", model::String(u.SubState)}, {"file_state", model::String(u.props.fileState)},
        {"result", model::String(u.props.result)},
    };
    pruned(attrs);
    model::EntityRef r = add(unitKind(u.Name), u.Name, std::move(name), std::move(attrs), unitStatus(u));
    link(r, w.host, "runs_on");
  }
  // A second pass, because a dependency may stand further down the list and linkListed() skips
  // targets not yet stored.
  for (const unit& u : s.units) {
    model::EntityRef from = unitRef(u.Name);
    for (const std::string& d : u.props.deps.hard) linkListed(from, unitRef(d), "depends_on", 1);
    for (const std::string& d : u.props.deps.soft) linkListed(from, unitRef(d), "depends_on", 0.5);
  }
}

void builder::processes(const sample& s) {
  std::unordered_set<int64_t> pids;
  pids.reserve(s.procs.size());
  // Collected up front so that a parent is recognised even when it comes later in the list than
  // its child.
  for (const process& p : s.procs) pids.insert(p.pid);
  // Without a unit in the world no control group can name one: skip the lookups.
  bool anyUnit = std::any_of(w.ents.begin(), w.ents.end(), [](const auto& kv) {
    // The same two kinds that unitKind() returns; a new unit kind would have to be added here too.
    std::string_view k = kv.second.Kind.view();
    return k == "service" || k == "localhost/unit";
  });
  std::string native;
  for (const process& p : s.procs) {
    model::AttrMap a{{"pid", model::Number(double(p.pid))},
                     {"ppid", model::Number(double(p.ppid))},
                     {"user", model::String(p.user)},
                     {"command", model::String(p.command)}};
    pruned(a);
    if (in_.live) a.emplace("local.pid", model::Number(double(p.pid)));
    // start counts clock ticks (100 a second) since boot.
    const int64_t ticks = p.start > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(p.start);
    // A tick is 10,000,000 ns, so a start of 250 lies 2.5 s after boot. The clamp above keeps a
    // huge start from turning negative in the cast, but its product with ten million would still
    // not fit an int64_t, hence no plain multiplication and addition.
    const auto started = base::AddSat(std::chrono::time_point_cast<std::chrono::nanoseconds>(s.stat.boot),
                                      std::chrono::nanoseconds(base::MulSat(ticks, 10'000'000)));
    a.emplace("started", timeOf(std::chrono::time_point_cast<timePoint::duration>(started)));
    native = base::Itoa(p.pid);
    model::EntityRef r = addPlaced(kProcess, native, p.comm, std::move(a));
    link(r, w.host, "runs_on");
    if (anyUnit) {
      // This membership comes on top of the link to the host, and group() counts it.
      if (auto u = unitOfCgroup(p.cgroup)) link(r, *u, "member_of");
    }
    // Runs from parent to child. A parent outside the sample, such as pid 0, gets no edge.
    if (pids.contains(p.ppid)) link(ref(kProcess, base::Itoa(p.ppid)), r, "parent_of");
  }
}

model::EntityRef builder::endpointRef(const endpoint& e) const {
  // The qualified name is needed: unqualified, it would find this method itself and not the free
  // function.
  return localhost::endpointRef(w, in_.name.view(), e);
}

namespace {

model::Value numbers(const std::vector<uint16_t>& list) {
  model::ValueList items;
  items.reserve(list.size());
  for (uint16_t p : list) items.push_back(model::Number(double(p)));
  return model::List(std::move(items));
}

// The texts of a list attribute; empty for anything else.
std::vector<std::string> listsOf(const model::Value& v) {
  std::vector<std::string> out;
  if (v.Type() != model::Type::List) return out;
  for (const model::Value& item : v.List()) {
    if (item.Type() == model::Type::String) out.emplace_back(item.Str());
  }
  return out;
}

// Sums of the flows between one pair of entities. out is what flows from the first to the second,
// in the way back; counted tells whether at least one flow had byte counts.
struct edgeSum {
  double out = 0, in = 0;
  bool counted = false;
  int64_t conns = 0;
  std::vector<uint16_t> ports;
  std::vector<std::string> protos;
};

struct remoteSum {
  int64_t conns = 0;
  std::vector<uint16_t> ports;
  std::vector<std::string> protos;
};

}  // namespace

void builder::connections(const sample& s) {
  // Without a connection table or a view the world's flows stay unset, which differs from an empty
  // set.
  if (in_.conns == nullptr || !s.view) return;
  const auto now = s.at;
  w.flows = in_.conns->shown(s.view->flows, now, in_.keep, in_.limit);

  std::map<std::pair<model::EntityRef, model::EntityRef>, edgeSum> edges;
  std::map<base::Addr, remoteSum> remotes;
  for (const auto& [k, f] : *w.flows) {
    model::EntityRef from = endpointRef(k.from), to = endpointRef(k.to);
    // Traffic an entity has with itself is dropped. With a valid remote address the flow goes on,
    // as it still counts towards that address below.
    if (!k.remote().IsValid() && from == to) continue;
    if (from != to) {
      edgeSum& e = edges[{from, to}];
      e.counted = e.counted || f.counted;
      // The counts are as the local side saw them, so they swap when the first end is not local.
      // With 300 sent and 50 received, a local first end gives out 300 and in 50, a remote one out
      // 50 and in 300.
      e.out += k.from.local() ? f.sent : f.received;
      e.in += k.from.local() ? f.received : f.sent;
      e.conns += f.conns;
      mergeSorted(e.ports, f.ports);
      mergeSorted(e.protos, f.protos);
    }
    if (k.remote().IsValid()) {
      remoteSum& r = remotes[k.remote()];
      // Summed over the flows to this address: two processes with 2 and 3 connections give one
      // entity with 5, beside two separate edges.
      r.conns += f.conns;
      mergeSorted(r.ports, f.ports);
      mergeSorted(r.protos, f.protos);
    }
  }
  for (const auto& [addr, r] : remotes) {
    std::string text = addr.String();
    model::AttrMap a{{"address", model::String(text)},
                     {"scope", model::String(std::string(scope(addr)))},
                     {"ports", numbers(r.ports)},
                     {"protocols", texts(r.protos)},
                     {"connections", model::Number(double(r.conns))}};
    model::Place place;
    if (in_.geo != nullptr) {
      location l = in_.geo->locate(addr);
      // A located attribute replaces one of the same name set above.
      for (auto& [key, v] : l.attrs()) a.insert_or_assign(key, std::move(v));
      place = l.place;
    }
    model::EntityRef ref = add(kRemote, text, text, std::move(a), kOK);
    if (!ref.empty()) w.ents[ref].Place = place;
  }
  for (auto& [ends, e] : edges) {
    linkWeighted(ends.first, ends.second, "talks_to", 1);
    auto it = w.edges.find(model::EdgeKey{ends.first, ends.second, model::Relation("talks_to")});
    // The edge is absent when one end had an empty reference and linkWeighted() dropped it.
    if (it == w.edges.end()) continue;
    model::Edge& edge = it->second;
    edge.Attrs.insert_or_assign("connections", model::Number(double(e.conns)));
    edge.Attrs.insert_or_assign("ports", numbers(e.ports));
    edge.Attrs.insert_or_assign("protocols", texts(e.protos));
    // Rates are set just when something was counted, so that uncounted traffic does not look like
    // zero. The total adds both directions: 300 out and 50 in make 350.
    if (e.counted) {
      edge.Traffic = model::Traffic{e.out + e.in, model::TrafficUnit::Bytes};
      edge.Attrs.insert_or_assign("bytes_out", model::Number(e.out).In("bytes_per_second"));
      edge.Attrs.insert_or_assign("bytes_in", model::Number(e.in).In("bytes_per_second"));
    }
  }
  for (const auto& [pid, list] : s.view->listens) {
    model::EntityRef r = endpointRef(endpoint{pid, {}});
    auto it = w.ents.find(r);
    if (it == w.ents.end()) continue;
    std::vector<std::string> have;
    // Starts from what the entity already has, so a further pid that leads to the same entity adds
    // its addresses and does not replace the earlier ones.
    if (auto a = it->second.Attrs.find("listens"); a != it->second.Attrs.end()) have = listsOf(a->second);
    appendAllCapped(have, list);
    it->second.Attrs.insert_or_assign("listens", texts(have));
  }
}

world buildWorld(const buildInput& in, const sample& s) {
  builder b(in);
  // The 2 stands for the host and the memory entity. This is just a size hint; the map grows past
  // it when needed.
  b.w.ents.reserve(s.procs.size() + s.stat.cpus.size() + s.disks.size() + s.fss.size() + s.nics.size() + 2);
  b.hostEntity(s);
  b.cpus(s);
  b.memory(s);
  b.disks(s);
  b.filesystems(s);
  b.interfaces(s);
  b.units(s);
  b.processes(s);
  b.connections(s);
  group(b.w);
  // b.w is a member, not a local variable, so without the explicit move the whole world would be
  // copied.
  return std::move(b.w);
}

// Gives the entities their "group" attribute. A first pass over the edges finds the unit of each
// process and counts processes per unit; the second uses those counts, so the edges must be
// complete by then.
void group(world& w) {
  std::unordered_map<model::EntityRef, const model::EntityRef*> unitOf;
  std::unordered_map<model::EntityRef, int> members;
  for (const auto& [key, e] : w.edges) {
    if (key.Rel != "member_of") continue;
    auto from = w.ents.find(key.From);
    // CPUs, memory, disks and interfaces are members of the host under the same relation and must
    // not be counted.
    if (from == w.ents.end() || from->second.Kind != kProcess) continue;
    // Points into the edge's key, which holds because no edge is added or removed in this
    // function.
    unitOf[key.From] = &key.To;
    members[key.To]++;
  }
  auto byMembers = [&](const model::EntityRef& unit) -> std::string {
    auto m = members.find(unit);
    int n = m == members.end() ? 0 : m->second;
    // From four processes on, a unit forms a group of its own, named by its "unit" attribute and
    // shared with its processes. One to three processes put it under "services", none under
    // "systemd".
    if (n >= 4) {
      auto it = w.ents.find(unit);
      return it == w.ents.end() ? std::string() : unitName(it->second);
    }
    return n >= 1 ? "services" : "systemd";
  };
  for (auto& [r, e] : w.ents) {
    std::string g;
    if (hardwareKinds().contains(e.Kind.str())) {
      g = "hardware";
    } else if (e.Kind == kRemote) {
      auto it = e.Attrs.find("organization");
      bool named = it != e.Attrs.end() && it->second.Type() == model::Type::String && !it->second.Str().empty();
      g = named ? std::string(it->second.Str()) : "network";
    } else if (e.Kind == kProcess) {
      auto u = unitOf.find(r);
      g = u == unitOf.end() ? "processes" : byMembers(*u->second);
    } else {
      // What remains are the units, grouped by their own count so that they land beside their
      // processes.
      g = byMembers(r);
    }
    e.Attrs.insert_or_assign("group", model::String(g));
  }
}

}  // namespace vantrel::localhost
