/*
 * Turns the decoded status and resource rows of one read into entities, edges, guest placement and
 * samples, and compares two reads for rates and moves. The decoders reject a reply with a member
 * of the wrong type. buildWorld then adds the cluster, nodes, guests and storage in that order,
 * because an edge is only made between entities already present. addRates and migrations work on
 * the samples and placement of an earlier and a later read.
 */
#include "modules/proxmox/world.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/format.h"
#include "modules/proxmox/client.h"

namespace vantrel::proxmox {

using json = nlohmann::json;

namespace {

// Members by type; an absent or null member leaves the default.
bool text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// Accepts whole numbers only: 2 passes, while 2.0 is a floating-point value in JSON and fails the
// row.
bool integer(const json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
// Takes integers as well as fractions, since a JSON zero may come as 0 or 0.0.
bool number(const json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// When no reference can be made from the parts, Ref stays empty. Callers must test for that before
// storing the entity, or it would be filed under an empty key.
model::Entity entity(const model::ModuleID& instance, const char* kind, const std::string& native, std::string name) {
  model::Entity e;
  auto ref = model::NewEntityRef(instance.str(), kind, native);
  if (ref) e.Ref = *ref;
  e.Kind = model::Kind(kind);
  e.Name = std::move(name);
  e.Source = instance;
  return e;
}

void edge(built& w, const model::EntityRef& from, const model::EntityRef& to, std::string_view rel,
          const model::ModuleID& instance) {
  // Drops the edge unless both ends exist, so callers may pass an empty clusterRef but must add
  // both entities first.
  if (from.empty() || to.empty() || !w.ents.contains(from) || !w.ents.contains(to)) return;
  model::Edge e;
  e.From = from;
  e.To = to;
  e.Rel = model::Relation(std::string(rel));
  e.Weight = 1;
  e.Source = instance;
  // Keyed by the edge itself, so adding the same one again replaces it. The key is built before
  // the assignment moves e.
  w.edges[e.Key()] = std::move(e);
}

// Empty when the name cannot be one path segment, as with "."; callers then store no sample, and
// no request is made for it.
std::string nodePath(const std::string& node) {
  auto seg = segment(node);
  return seg ? "nodes/" + *seg : std::string();
}

}  // namespace

// Null data is an empty list. One bad row fails the whole reply, and out may then hold the rows
// before it.
bool decodeStatus(const json& data, std::vector<statusEntry>& out) {
  if (data.is_null()) return true;
  if (!data.is_array()) return false;
  out.reserve(data.size());
  for (const json& r : data) {
    if (!r.is_object()) return false;
    statusEntry s;
    if (!text(r, "type", s.Type) || !text(r, "name", s.Name) || !text(r, "ip", s.IP) ||
        !integer(r, "quorate", s.Quorate) || !integer(r, "nodes", s.Nodes))
      return false;
    out.push_back(std::move(s));
  }
  return true;
}

// Nodes, guests and storage come in one list, and a row fills only the members it has. Members not
// named here are ignored, but one of the wrong type rejects the reply.
bool decodeResources(const json& data, std::vector<resource>& out) {
  if (data.is_null()) return true;
  if (!data.is_array()) return false;
  out.reserve(data.size());
  for (const json& r : data) {
    if (!r.is_object()) return false;
    resource x;
    bool ok = text(r, "type", x.Type) && text(r, "node", x.Node) && text(r, "status", x.Status) &&
              text(r, "name", x.Name) && text(r, "tags", x.Tags) && text(r, "pool", x.Pool) &&
              text(r, "storage", x.Storage) && text(r, "plugintype", x.Plugin) && text(r, "content", x.Content) &&
              integer(r, "vmid", x.VMID) && integer(r, "template", x.Template) && integer(r, "shared", x.Shared) &&
              number(r, "maxcpu", x.MaxCPU) && number(r, "maxmem", x.MaxMem) && number(r, "maxdisk", x.MaxDisk) &&
              number(r, "cpu", x.CPU) && number(r, "mem", x.Mem) && number(r, "netin", x.NetIn) &&
              number(r, "netout", x.NetOut) && number(r, "diskread", x.DiskRead) &&
              number(r, "diskwrite", x.DiskWrite);
    if (!ok) return false;
    out.push_back(std::move(x));
  }
  return true;
}

// The pointers refer into rows, which must outlive them and not be resized. The second value is
// how many guests were left out: 5003 guests with a limit of 5000 give 3.
std::pair<std::vector<const resource*>, int> bounded(const std::vector<resource>& rows, int limit) {
  std::vector<const resource*> guests;
  for (const resource& r : rows) {
    if (r.Type == "qemu" || r.Type == "lxc") guests.push_back(&r);
  }
  if (int(guests.size()) <= limit) return {std::move(guests), 0};
  // Keeping the lowest IDs makes the choice the same on each read, whatever order the rows arrive
  // in. Within the limit the order of rows is kept.
  std::stable_sort(guests.begin(), guests.end(), [](const resource* a, const resource* b) { return a->VMID < b->VMID; });
  int left = int(guests.size()) - limit;
  guests.resize(size_t(limit));
  return {std::move(guests), left};
}

std::vector<std::string> tags(std::string_view t) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last tag is also closed; the size test comes first so
  // that t[i] is not read there. "b;a,,b" gives a and b, as empty parts and duplicates are
  // dropped.
  for (size_t i = 0; i <= t.size(); i++) {
    if (i == t.size() || t[i] == ';' || t[i] == ',' || t[i] == ' ') {
      if (i > start) out.emplace_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The limit applies to guests alone; nodes and storage are not cut. Rows whose reference cannot be
// made are skipped, and the rest are still built.
built buildWorld(const model::ModuleID& instance, const std::vector<statusEntry>& status,
                 const std::vector<resource>& rows, int limit, const std::map<std::string, std::string>& zones) {
  built w;
  w.ents.reserve(rows.size() + 1);
  w.edges.reserve(rows.size());
  // The cluster, or the first node's name for a node outside any cluster.
  std::string cluster;
  model::EntityRef clusterRef;
  const statusEntry* crow = nullptr;
  for (const statusEntry& s : status) {
    if (s.Type == "cluster") {
      crow = &s;
      break;
    }
  }
  if (crow != nullptr) {
    cluster = crow->Name;
    model::Entity e = entity(instance, "cluster", cluster, cluster);
    e.Attrs["nodes"] = model::Number(double(crow->Nodes));
    e.Status = crow->Quorate == 0 ? model::Status{model::StatusLevel::Crit, "not quorate"}
                                  : model::Status{model::StatusLevel::OK, ""};
    // Stays empty without a cluster row, which later drops the member edges and makes shared
    // storage belong to its node.
    clusterRef = e.Ref;
    if (!e.Ref.empty()) w.ents[e.Ref] = std::move(e);
  } else {
    // The name still prefixes the native IDs: a lone node pve1 becomes "pve1/pve1" and its guest
    // 100 "pve1/100". No cluster entity is added.
    for (const resource& r : rows) {
      if (r.Type == "node") {
        cluster = r.Node;
        break;
      }
    }
  }
  std::map<std::string, std::string, std::less<>> ips;
  for (const statusEntry& s : status) {
    if (s.Type == "node") ips[s.Name] = s.IP;
  }

  // Nodes.
  std::map<std::string, model::EntityRef, std::less<>> nodes;
  for (const resource& r : rows) {
    if (r.Type != "node") continue;
    model::Entity e = entity(instance, "host", cluster + "/" + r.Node, r.Node);
    if (e.Ref.empty()) continue;
    e.Attrs["status"] = model::String(r.Status);
    e.Attrs["cpus"] = model::Number(r.MaxCPU);
    e.Attrs["memory"] = model::Number(r.MaxMem);
    if (auto ip = ips.find(r.Node); ip != ips.end() && !ip->second.empty()) e.Attrs["ip"] = model::String(ip->second);
    if (auto z = zones.find(r.Node); z != zones.end()) e.Attrs["zone"] = model::String(z->second);
    if (r.Status == "online") {
      e.Status = {model::StatusLevel::OK, ""};
    } else if (r.Status == "offline") {
      e.Status = {model::StatusLevel::Down, "offline"};
    } else {
      // A status not known here is kept as the reason instead of being taken for up or down.
      e.Status = {model::StatusLevel::Unknown, r.Status};
    }
    // Copied before e is moved into the map, because it is needed for the edge and the sample.
    model::EntityRef ref = e.Ref;
    nodes[r.Node] = ref;
    w.ents[ref] = std::move(e);
    edge(w, ref, clusterRef, model::kMemberOf, instance);
    sample s;
    s.path = nodePath(r.Node);
    // A node that is not online still gets a sample with its path, so its stored rows can be
    // queried, but without values there is no current point.
    if (r.Status == "online") {
      s.values["cpu.utilisation"] = 100 * r.CPU;
      s.values["memory.used"] = r.Mem;
    }
    if (!s.path.empty()) w.samples[ref] = std::move(s);
  }

  // Guests.
  auto [kept, left] = bounded(rows, limit);
  w.leftOut = left;
  for (const resource* g : kept) {
    bool ct = g->Type == "lxc";
    std::string vmid = base::Sprintf("%d", g->VMID);
    // A guest without a name is shown by type and ID, as "VM 100" or "CT 105".
    std::string name = g->Name.empty() ? std::string(ct ? "CT " : "VM ") + vmid : g->Name;
    model::Entity e = entity(instance, ct ? "container" : "proxmox/vm", cluster + "/" + vmid, std::move(name));
    if (e.Ref.empty()) continue;
    e.Attrs["vmid"] = model::Number(double(g->VMID));
    e.Attrs["status"] = model::String(g->Status);
    e.Attrs["cpus"] = model::Number(g->MaxCPU);
    e.Attrs["memory"] = model::Number(g->MaxMem);
    if (!g->Pool.empty()) e.Attrs["pool"] = model::String(g->Pool);
    if (g->Template == 1) e.Attrs["template"] = model::Bool(true);
    e.Tags = tags(g->Tags);
    if (g->Status == "running") {
      e.Status = {model::StatusLevel::OK, ""};
    } else if (g->Status == "paused" || g->Status == "suspended") {
      e.Status = {model::StatusLevel::Warn, g->Status};
    } else {
      e.Status = {model::StatusLevel::Unknown, g->Status};
    }
    model::EntityRef ref = e.Ref;
    w.ents[ref] = std::move(e);
    auto node = nodes.find(g->Node);
    // A guest whose node has no row is kept without an edge.
    if (node != nodes.end()) edge(w, ref, node->second, model::kRunsOn, instance);
    // Set before stopped guests are left, so a guest moved while stopped is still noticed by
    // migrations.
    w.placed[ref] = g->Node;
    // Without a sample a stopped guest is no target for series queries.
    if (g->Status == "stopped") continue;
    sample s;
    std::string np = nodePath(g->Node);
    if (np.empty()) continue;
    // The row's type is also the path's, as in "nodes/pve1/qemu/100".
    s.path = np + "/" + g->Type + "/" + vmid;
    if (g->Status == "running") {
      s.values["cpu.utilisation"] = 100 * g->CPU;
      s.values["memory.used"] = g->Mem;
      // Raw running totals; addRates turns them into rates once there is an earlier read. A paused
      // guest keeps its path but has neither values nor counts.
      s.counts = {g->NetIn, g->NetOut, g->DiskRead, g->DiskWrite};
    }
    w.samples[ref] = std::move(s);
  }

  // Storage.
  for (const resource& r : rows) {
    if (r.Type != "storage") continue;
    bool shared = r.Shared == 1 && !clusterRef.empty();
    // Shared storage has one ID for the cluster, such as "lab/backup", so the rows of several
    // nodes meet in one entity. Other storage has the node in its ID, "lab/pve1/local", because
    // the same name can exist on each node.
    std::string native = shared ? cluster + "/" + r.Storage : cluster + "/" + r.Node + "/" + r.Storage;
    model::Entity e = entity(instance, "proxmox/storage", native, r.Storage);
    if (e.Ref.empty()) continue;
    e.Status = r.Status == "available" ? model::Status{model::StatusLevel::OK, ""}
                                       : model::Status{model::StatusLevel::Warn, r.Status};
    // When several rows describe one storage, the worst status stays: a later row replaces the
    // entity only if it is strictly worse. If one node reports "available" and another does not,
    // the result is Warn in either order.
    if (auto it = w.ents.find(e.Ref); it != w.ents.end() && !model::Worse(e.Status.Level, it->second.Status.Level)) {
      continue;
    }
    e.Attrs["status"] = model::String(r.Status);
    e.Attrs["type"] = model::String(r.Plugin);
    e.Attrs["content"] = model::String(r.Content);
    e.Attrs["shared"] = model::Bool(r.Shared == 1);
    e.Attrs["size"] = model::Number(r.MaxDisk);
    model::EntityRef ref = e.Ref;
    w.ents[ref] = std::move(e);
    if (shared) {
      edge(w, ref, clusterRef, model::kMemberOf, instance);
    } else if (auto node = nodes.find(r.Node); node != nodes.end()) {
      edge(w, ref, node->second, model::kRunsOn, instance);
    }
  }
  return w;
}

// A counter that went down has started again from zero, so that metric is left out of this read
// instead of becoming negative. From 1000 to 4000 in 30 s gives 100 per second, and an unchanged
// counter gives 0.
void rates(std::map<std::string, double>& values, const counters& prev, const counters& cur, double seconds) {
  auto put = [&](const char* name, double p, double c) {
    if (p <= c) values[name] = (c - p) / seconds;
  };
  put("net.receive", prev.netIn, cur.netIn);
  put("net.transmit", prev.netOut, cur.netOut);
  put("disk.read", prev.diskRead, cur.diskRead);
  put("disk.write", prev.diskWrite, cur.diskWrite);
}

void addRates(sampleMap& now, const sampleMap& prev, double seconds) {
  // Avoids dividing by zero, or by a negative span after the clock was set back.
  if (seconds <= 0) return;
  for (auto& [ref, s] : now) {
    auto p = prev.find(ref);
    // Empty values mean the target was not running in that read and its counts were not filled in.
    // Comparing with those would turn the whole running total into one huge rate.
    if (p == prev.end() || s.values.empty() || p->second.values.empty()) continue;
    rates(s.values, p->second.counts, s.counts, seconds);
  }
}

// A guest is reported only if both reads have it on different nodes. New guests, guests that are
// gone and an empty earlier placement give no event.
std::vector<model::Event> migrations(const model::ModuleID& instance, const placement& prev, const placement& cur,
                                     model::TimePoint at) {
  std::vector<model::Event> out;
  for (const auto& [ref, node] : cur) {
    auto p = prev.find(ref);
    if (p == prev.end() || p->second == node) continue;
    model::Event e;
    // The time is part of the ID, so a guest that moves again in a later read gets a separate
    // event.
    e.ID = "migrated;" + ref.Native() + ";" + base::Sprintf("%d", at.time_since_epoch().count());
    e.Entity = ref;
    e.At = at;
    e.Severity = model::Severity::Info;
    e.Kind = "migrated";
    e.Message = "moved from " + p->second + " to " + node;
    e.Fields["from"] = model::String(p->second);
    e.Fields["to"] = model::String(node);
    e.Source = instance;
    out.push_back(std::move(e));
  }
  // Sorted so that the order does not depend on the placement map.
  std::sort(out.begin(), out.end(), [](const model::Event& a, const model::Event& b) { return a.Entity.str() < b.Entity.str(); });
  return out;
}

}  // namespace vantrel::proxmox
