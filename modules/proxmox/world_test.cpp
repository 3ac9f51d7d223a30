/*
 * Checks how the rows of one cluster read become entities, edges, samples and placements, and how
 * two reads give rates and migration events. The builders below make one row each; most tests pass
 * such rows with a status list to buildWorld and look the results up by reference. The last test
 * feeds addRates and migrations hand-made maps instead.
 */
#include "modules/proxmox/world.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vantrel::proxmox {
namespace {

const model::ModuleID kName("pve");

model::EntityRef worldRef(const char* kind, const std::string& native) { return *model::NewEntityRef("pve", kind, native); }

// CPU is a fraction of one here: 0.25 comes out as 25 in cpu.utilisation.
resource node(const std::string& n, const std::string& status = "online") {
  resource r;
  r.Type = "node";
  r.Node = n;
  r.Status = status;
  r.CPU = 0.25;
  r.Mem = 1000;
  return r;
}
resource guest(int vmid, const std::string& type, const std::string& n, const std::string& status = "running") {
  resource r;
  r.Type = type;
  r.VMID = vmid;
  r.Node = n;
  r.Status = status;
  return r;
}
// The shared flag decides the key: in the cluster lab, shared storage becomes lab/ceph once for
// both nodes, other storage lab/pve1/local with its node.
resource storage(const std::string& name, const std::string& n, bool shared, const std::string& status = "available") {
  resource r;
  r.Type = "storage";
  r.Storage = name;
  r.Node = n;
  r.Shared = shared ? 1 : 0;
  r.Status = status;
  return r;
}

// Only pve1 has a status row, so pve2 must end up without an ip. The cluster's name, lab, leads
// the native IDs of hosts, guests and storage.
const std::vector<statusEntry> kCluster = {{"cluster", "lab", "", 1, 2}, {"node", "pve1", "10.0.0.1", 0, 0}};

TEST(ProxmoxWorld, ClusterNodesGuestsStorage) {
  std::vector<resource> rows = {node("pve1"), node("pve2", "offline"), guest(100, "qemu", "pve1"),
                                guest(101, "lxc", "pve2", "paused"), guest(102, "qemu", "pve1", "stopped"),
                                storage("ceph", "pve1", true), storage("ceph", "pve2", true, "unknown"),
                                storage("local", "pve1", false)};
  // Mixed separators, wrong order and a duplicate: the tags must come out as a, b, c.
  rows[2].Tags = "b;a,a c";
  rows[2].Name = "web01";
  built w = buildWorld(kName, kCluster, rows, 5000, {{"pve1", "rack-a"}});
  const model::Entity& c = w.ents.at(worldRef("cluster", "lab"));
  EXPECT_EQ(c.Status.Level, model::StatusLevel::OK);
  EXPECT_EQ(c.Attrs.at("nodes").Num(), 2);
  const model::Entity& n1 = w.ents.at(worldRef("host", "lab/pve1"));
  EXPECT_EQ(n1.Attrs.at("ip").Str(), "10.0.0.1");
  EXPECT_EQ(n1.Attrs.at("zone").Str(), "rack-a");
  EXPECT_EQ(w.ents.at(worldRef("host", "lab/pve2")).Status, (model::Status{model::StatusLevel::Down, "offline"}));
  EXPECT_FALSE(w.ents.at(worldRef("host", "lab/pve2")).Attrs.contains("ip"));

  const model::Entity& vm = w.ents.at(worldRef("proxmox/vm", "lab/100"));
  EXPECT_EQ(vm.Name, "web01");
  EXPECT_EQ(vm.Tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(w.ents.at(worldRef("container", "lab/101")).Name, "CT 101");
  EXPECT_EQ(w.ents.at(worldRef("container", "lab/101")).Status, (model::Status{model::StatusLevel::Warn, "paused"}));
  EXPECT_EQ(w.ents.at(worldRef("proxmox/vm", "lab/102")).Name, "VM 102");
  EXPECT_EQ(w.ents.at(worldRef("proxmox/vm", "lab/102")).Status, (model::Status{model::StatusLevel::Unknown, "stopped"}));

  // Samples: running has values and counters, paused none, stopped no sample.
  EXPECT_EQ(w.samples.at(worldRef("proxmox/vm", "lab/100")).path, "nodes/pve1/qemu/100");
  EXPECT_EQ(w.samples.at(worldRef("host", "lab/pve1")).values.at("cpu.utilisation"), 25);
  EXPECT_TRUE(w.samples.at(worldRef("container", "lab/101")).values.empty());
  EXPECT_FALSE(w.samples.contains(worldRef("proxmox/vm", "lab/102")));
  EXPECT_TRUE(w.samples.at(worldRef("host", "lab/pve2")).values.empty());

  // Shared storage: one entity, the worse status wins.
  const model::Entity& ceph = w.ents.at(worldRef("proxmox/storage", "lab/ceph"));
  EXPECT_EQ(ceph.Status, (model::Status{model::StatusLevel::Warn, "unknown"}));
  EXPECT_TRUE(w.edges.contains({ceph.Ref, c.Ref, model::Relation(std::string(model::kMemberOf))}));
  EXPECT_TRUE(w.ents.contains(worldRef("proxmox/storage", "lab/pve1/local")));
  EXPECT_TRUE(w.edges.contains({vm.Ref, n1.Ref, model::Relation(std::string(model::kRunsOn))}));
  EXPECT_EQ(w.placed.at(worldRef("container", "lab/101")), "pve2");
}

// Without a cluster row the node's own name takes the cluster's place in the IDs, hence pve/pve,
// and shared storage is keyed by node as pve/pve/nfs.
TEST(ProxmoxWorld, SingleNodeQuorumAndLimit) {
  std::vector<statusEntry> single = {{"node", "pve", "10.0.0.9", 0, 0}};
  built s = buildWorld(kName, single, {node("pve"), storage("nfs", "pve", true)}, 5000, {});
  EXPECT_EQ(s.ents.size(), 2u);
  EXPECT_TRUE(s.ents.contains(worldRef("host", "pve/pve")));
  EXPECT_TRUE(s.ents.contains(worldRef("proxmox/storage", "pve/pve/nfs")));
  for (const auto& [k, e] : s.edges) EXPECT_NE(e.Rel, model::kMemberOf);

  std::vector<statusEntry> lost = {{"cluster", "lab", "", 0, 3}};
  EXPECT_EQ(buildWorld(kName, lost, {}, 5000, {}).ents.at(worldRef("cluster", "lab")).Status,
            (model::Status{model::StatusLevel::Crit, "not quorate"}));

  std::vector<resource> rows = {node("pve1")};
  // VMIDs run from 5101 down to 101, so keeping the first 5000 rows would keep the wrong ones. The
  // lowest must stay, which leaves out 5101 alone. Odd i gives a qemu guest, so 5101 and 5099 are
  // looked up as proxmox/vm.
  for (int i = 5001; i >= 1; i--) rows.push_back(guest(100 + i, i % 2 ? "qemu" : "lxc", "pve1"));
  built w = buildWorld(kName, kCluster, rows, 5000, {});
  EXPECT_EQ(w.leftOut, 1);
  EXPECT_EQ(w.placed.size(), 5000u);
  EXPECT_FALSE(w.ents.contains(worldRef("proxmox/vm", "lab/5101")));
  EXPECT_FALSE(w.samples.contains(worldRef("proxmox/vm", "lab/5101")));
  EXPECT_TRUE(w.ents.contains(worldRef("proxmox/vm", "lab/5099")));
}

// A node called .. would climb a level in an API path, so neither it nor its guest gets a sample.
// A slash is escaped to %2F instead, which keeps a/b a single path segment.
TEST(ProxmoxWorld, UnusableNodeNamesNeverEnterPaths) {
  built w = buildWorld(kName, kCluster, {node(".."), guest(100, "qemu", ".."), guest(101, "qemu", "a/b")}, 10, {});
  EXPECT_FALSE(w.samples.contains(worldRef("host", "lab/..")));
  EXPECT_FALSE(w.samples.contains(worldRef("proxmox/vm", "lab/100")));
  EXPECT_EQ(w.samples.at(worldRef("proxmox/vm", "lab/101")).path, "nodes/a%2Fb/qemu/101");
}

TEST(ProxmoxWorld, RatesAndMigrations) {
  sampleMap prev, now;
  model::EntityRef g = worldRef("proxmox/vm", "lab/100");
  // Over 30 seconds, receive is (4000 - 1000) / 30 = 100 and transmit (6500 - 5000) / 30 = 50.
  // Disk reads stay at 0, which is a rate of 0 and not a missing value.
  prev[g] = {"nodes/pve1/qemu/100", {{"cpu.utilisation", 1}}, {1000, 5000, 0, 100}};
  now[g] = {"nodes/pve1/qemu/100", {{"cpu.utilisation", 1}}, {4000, 6500, 0, 50}};
  addRates(now, prev, 30);
  EXPECT_EQ(now[g].values.at("net.receive"), 100);
  EXPECT_EQ(now[g].values.at("net.transmit"), 50);
  EXPECT_EQ(now[g].values.at("disk.read"), 0);
  EXPECT_FALSE(now[g].values.contains("disk.write"));  // the counter went down

  // The copy already holds the rates from above; a zero interval must neither divide by zero nor
  // alter them.
  sampleMap none = now;
  addRates(none, prev, 0);
  EXPECT_EQ(none, now) << "no rates without elapsed time";

  // Guest 100 changes node, 101 stays, and 102 is new in the second read; a new guest has no
  // earlier node, so one event is expected.
  placement before = {{g, "pve1"}, {worldRef("container", "lab/101"), "pve2"}};
  placement after = {{g, "pve2"}, {worldRef("container", "lab/101"), "pve2"}, {worldRef("container", "lab/102"), "pve1"}};
  model::TimePoint at(std::chrono::seconds(1'700'000'000));
  auto ev = migrations(kName, before, after, at);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ID, "migrated;lab/100;1700000000000000000");
  EXPECT_EQ(ev[0].Message, "moved from pve1 to pve2");
  EXPECT_EQ(ev[0].Fields.at("from").Str(), "pve1");
  EXPECT_EQ(ev[0].Fields.at("to").Str(), "pve2");
  EXPECT_EQ(ev[0].Kind, "migrated");
  // An empty earlier placement, as on a first read, reports nothing as moved.
  EXPECT_TRUE(migrations(kName, {}, after, at).empty());
}

}  // namespace
}  // namespace vantrel::proxmox
