/*
 * Runs a small invented machine through the world builder and compares the entities, edges, groups
 * and statuses that come out with fixed expectations. The first two tests build a whole world in
 * one call; the unit and group tests drive single builder steps by hand, because there the order
 * of steps and the exact number of processes matter. References are made again from kind and
 * native name under module "m", so a lookup fails if the builder names something differently. The
 * status tests call the rating functions directly with tables of border values.
 */
#include "modules/localhost/world.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel::localhost {
namespace {

using model::StatusLevel;

// The builder keeps only a reference to its input, so this lives at namespace scope and outlasts
// each builder made from it. With conns left null, no connection step is configured.
const buildInput kLive{"m", true, {}};

// The result is dereferenced without a check, so the parts passed must be ones NewEntityRef
// accepts. The "m" has to match the module name in the inputs.
model::EntityRef worldRefOf(std::string_view kind, std::string_view native) {
  return *model::NewEntityRef("m", kind, native);
}

process proc(int64_t pid, int64_t ppid, std::string comm, std::string cgroup = "") {
  process p;
  p.pid = pid;
  p.ppid = ppid;
  p.comm = std::move(comm);
  p.cgroup = std::move(cgroup);
  // Hundredths of a second after boot: the check on "started" expects 250 to become 2500 ms.
  p.start = 250;
  return p;
}

// Each entry is there for a branch: one filesystem with a disk and one without, one interface with
// addresses and one without, and a process whose parent 9 is not in the list.
sample smallSample() {
  sample s;
  s.host = {"box", "6.1.0", ""};
  s.stat.cpus = {{"cpu0", {}}, {"cpu1", {}}};
  s.stat.boot = timePoint(std::chrono::seconds(1'700'000'000));
  s.mem = {1000, 500, 0, 0};
  s.disks = {{"sda", "", 4096, true, false, {}}};
  filesystem root;
  root.id = "dm-0";
  root.name = "/";
  root.disk = "sda";
  root.mounts = {"/"};
  filesystem tmp;
  tmp.id = "tmpfs";
  tmp.name = "/tmp";
  s.fss = {root, tmp};
  nic eth;
  eth.name = "eth0";
  eth.state = "up";
  eth.addrs = {"192.0.2.7/24", "2001:db8::7/64"};
  nic wl;
  wl.name = "wlan0";
  wl.state = "dormant";
  s.nics = {eth, wl};
  s.procs = {proc(1, 0, "systemd"), proc(42, 1, "sshd", "/system.slice/sshd.service"), proc(77, 9, "orphan")};
  return s;
}

// The key holds both ends in order, so an edge stored the other way round is not found.
bool hasEdge(const world& w, const model::EntityRef& from, const model::EntityRef& to, std::string_view rel) {
  return w.edges.contains(model::EdgeKey{from, to, model::Relation(rel)});
}

TEST(World, MachineEntitiesAndEdges) {
  sample s = smallSample();
  world w = buildWorld(kLive, s);
  model::EntityRef host = worldRefOf("host", "box");
  ASSERT_EQ(w.host, host);

  const model::Entity& h = w.ents.at(host);
  EXPECT_EQ(h.Kind, "host");
  EXPECT_EQ(h.Status.Level, StatusLevel::OK);
  EXPECT_FALSE(h.Attrs.contains("os")) << "an empty text is left out";
  EXPECT_EQ(h.Attrs.at("cores").Num(), 2);
  EXPECT_EQ(h.Attrs.at("memory").UnitName(), "bytes");
  // Both addresses come from eth0, in sample order and with their prefix lengths; wlan0 has none
  // to add.
  ASSERT_EQ(h.Attrs.at("ip").List().size(), 2u);
  EXPECT_EQ(h.Attrs.at("ip").List()[1].Str(), "2001:db8::7/64");
  EXPECT_EQ(h.Attrs.at("group").Str(), "hardware");

  EXPECT_EQ(w.ents.at(worldRefOf("localhost/cpu", "cpu1")).Attrs.at("index").Num(), 1);
  EXPECT_TRUE(hasEdge(w, worldRefOf("localhost/cpu", "cpu0"), host, "member_of"));
  EXPECT_TRUE(hasEdge(w, worldRefOf("localhost/memory", "memory"), host, "member_of"));
  EXPECT_TRUE(hasEdge(w, worldRefOf("disk", "sda"), host, "member_of"));
  EXPECT_TRUE(hasEdge(w, worldRefOf("localhost/filesystem", "dm-0"), worldRefOf("disk", "sda"), "runs_on"));
  // A filesystem with a known disk hangs on that disk instead of the host; tmpfs names no disk and
  // so belongs to the host directly.
  EXPECT_FALSE(hasEdge(w, worldRefOf("localhost/filesystem", "dm-0"), host, "member_of"));
  EXPECT_TRUE(hasEdge(w, worldRefOf("localhost/filesystem", "tmpfs"), host, "member_of"));
  EXPECT_FALSE(w.ents.at(worldRefOf("disk", "sda")).Attrs.contains("model"));
  EXPECT_TRUE(w.ents.at(worldRefOf("disk", "sda")).Attrs.at("rotational").Bool());
  EXPECT_FALSE(w.ents.at(worldRefOf("interface", "wlan0")).Attrs.contains("address"));

  // Processes: runs_on host, parent_of only from a sampled parent.
  model::EntityRef init = worldRefOf("process", "1"), sshd = worldRefOf("process", "42"), orphan = worldRefOf("process", "77");
  EXPECT_TRUE(hasEdge(w, sshd, host, "runs_on"));
  EXPECT_TRUE(hasEdge(w, init, sshd, "parent_of"));
  EXPECT_FALSE(hasEdge(w, init, orphan, "parent_of"));
  // Counting all parent_of edges also catches one from a parent that was never sampled, which the
  // single lookups above could miss.
  size_t parents = 0;
  for (const auto& [k, e] : w.edges) parents += k.Rel == "parent_of";
  EXPECT_EQ(parents, 1u) << "pid 77's parent 9 and pid 1's parent 0 are not sampled";
  const model::Entity& p = w.ents.at(sshd);
  EXPECT_EQ(p.Name, "sshd");
  EXPECT_EQ(p.Attrs.at("local.pid").Num(), 42);
  EXPECT_FALSE(p.Attrs.contains("user"));
  // Boot at 1,700,000,000 s is turned into milliseconds, the 2500 ms of process start are added,
  // and the factor 1,000,000 gives nanoseconds.
  EXPECT_EQ(p.Attrs.at("started").UnixNano(), (1'700'000'000LL * 1000 + 2500) * 1'000'000);
  EXPECT_EQ(p.Attrs.at("group").Str(), "processes") << "no unit is in the world";

  for (const auto& [r, e] : w.ents) {
    EXPECT_TRUE(e.Validate().ok()) << r.str() << ": " << e.Validate().Text();
    EXPECT_EQ(e.Source, "m");
  }
  for (const auto& [k, e] : w.edges) EXPECT_TRUE(e.Validate().ok()) << k.String();

  // The same sample with live false: only the input differs, so a missing local.pid can come from
  // nothing else.
  world other = buildWorld(buildInput{"m", false, {}}, s);
  EXPECT_FALSE(other.ents.at(sshd).Attrs.contains("local.pid")) << "only the live machine carries local.pid";
}

TEST(World, PlaceOnHostAndProcesses) {
  model::Place at{48.1f, 11.5f, true, model::PlaceSource::Module};
  world w = buildWorld(buildInput{"m", true, at}, smallSample());
  EXPECT_TRUE(w.ents.at(worldRefOf("host", "box")).Place.Known);
  // Comparing floats exactly works because the same literal is passed through unchanged, with no
  // arithmetic on it.
  EXPECT_EQ(w.ents.at(worldRefOf("process", "42")).Place.Lat, 48.1f);
  EXPECT_FALSE(w.ents.at(worldRefOf("disk", "sda")).Place.Known);
}

// Tables around the limits. For memory, 49 of 1000 available (4.9%) is critical, 90 (9%) is a
// warning and exactly 100 (10%) is fine; a total of zero must raise no alarm.
TEST(World, Statuses) {
  struct {
    uint64_t total, avail;
    StatusLevel want;
    const char* reason;
  } mem[] = {{1000, 49, StatusLevel::Crit, "almost out of memory"},
             {1000, 90, StatusLevel::Warn, "low on memory"},
             {1000, 100, StatusLevel::OK, ""},
             {0, 0, StatusLevel::OK, ""}};
  for (const auto& c : mem) {
    model::Status st = memoryStatus(memInfo{c.total, c.avail, 0, 0});
    EXPECT_EQ(st.Level, c.want) << c.avail;
    EXPECT_EQ(st.Reason, c.reason) << c.avail;
  }

  struct {
    uint64_t used, avail;
    bool failed;
    StatusLevel want;
    const char* reason;
  } fss[] = {{90, 10, false, StatusLevel::Warn, "nearly full"},
             {95, 5, false, StatusLevel::Crit, "almost full"},
             {89, 11, false, StatusLevel::OK, ""},
             {0, 0, false, StatusLevel::OK, ""},
             {0, 0, true, StatusLevel::Unknown, "cannot read usage"}};
  for (const auto& c : fss) {
    filesystem f;
    // The total is the sum of the other two, so 90 used and 10 available is 90% and warns, 95 is
    // critical and 89 is still fine. Zero sizes are fine unless the reading itself failed.
    f.usage = {c.used + c.avail, c.used, c.avail};
    if (c.failed) f.usageErr = base::New("statfs failed");
    model::Status st = filesystemStatus(f);
    EXPECT_EQ(st.Level, c.want) << c.used;
    EXPECT_EQ(st.Reason, c.reason) << c.used;
  }

  // Only an interface that was brought up can lose its link.
  struct {
    const char* state;
    bool up;
    StatusLevel want;
    const char* reason;
  } nics[] = {{"up", true, StatusLevel::OK, ""},
              {"down", true, StatusLevel::Down, "link down"},
              {"notpresent", true, StatusLevel::Down, "link notpresent"},
              {"lowerlayerdown", true, StatusLevel::Down, "link lowerlayerdown"},
              {"dormant", true, StatusLevel::Unknown, ""},
              {"", true, StatusLevel::Unknown, ""},
              {"down", false, StatusLevel::Unknown, "not brought up"},
              {"lowerlayerdown", false, StatusLevel::Unknown, "not brought up"},
              {"up", false, StatusLevel::Unknown, "not brought up"}};
  // For an interface not brought up the state text is ignored, even "up". For one that was, the
  // reason repeats the state, and dormant or empty gives Unknown with no reason.
  for (const auto& c : nics) {
    model::Status st = nicStatus(c.state, c.up);
    EXPECT_EQ(st.Level, c.want) << c.state << " up " << c.up;
    EXPECT_EQ(st.Reason, c.reason) << c.state << " up " << c.up;
  }
}

// Units as the unit step will add them.
model::EntityRef addUnit(builder& b, std::string_view name) {
  model::AttrMap a{{"unit", model::String(name)}};
  return b.add(unitKind(name), name, std::string(name), std::move(a), {StatusLevel::OK, ""});
}

// Drives the steps one by one: the units must be in the world before processes runs, since
// control-group paths are matched only against units already built, and group comes last because
// it counts the members.
TEST(World, UnitsCgroupsAndGroups) {
  EXPECT_EQ(unitKind("sshd.service"), "service");
  EXPECT_EQ(unitKind("cron.timer"), "localhost/unit");
  EXPECT_EQ(unitKind("noext"), "localhost/unit");

  // Must outlive b, which holds a reference to it.
  buildInput in = kLive;
  builder b(in);
  sample s = smallSample();
  s.procs.clear();
  // Four processes for nginx and three for php sit on the two sides of the limit at which a unit
  // gets a group of its own.
  for (int pid = 10; pid < 14; pid++) s.procs.push_back(proc(pid, 1, "nginx", "/system.slice/nginx.service"));
  for (int pid = 20; pid < 23; pid++) s.procs.push_back(proc(pid, 1, "php", "/system.slice/php.service/worker"));
  // Its own unit is never added, so the search moves up the path to system.slice. The next process
  // has no known unit anywhere on its path.
  s.procs.push_back(proc(30, 1, "x", "/system.slice/gone.service"));
  s.procs.push_back(proc(31, 1, "y", "/user.slice/user-1000.slice"));
  b.hostEntity(s);
  model::EntityRef nginx = addUnit(b, "nginx.service");
  model::EntityRef php = addUnit(b, "php.service");
  model::EntityRef slice = addUnit(b, "system.slice");
  model::EntityRef timer = addUnit(b, "cron.timer");
  // The weights go 0.5, 1, 0.5: the second call raises the stored weight and the third must leave
  // it at 1.
  b.linkListed(nginx, php, "depends_on", 0.5);
  b.linkListed(nginx, php, "depends_on", 1);
  b.linkListed(nginx, php, "depends_on", 0.5);
  b.linkListed(nginx, worldRefOf("service", "missing.service"), "depends_on", 1);
  EXPECT_EQ(b.w.edges.at(model::EdgeKey{nginx, php, "depends_on"}).Weight, 1) << "never weakened";
  EXPECT_FALSE(b.w.edges.contains(model::EdgeKey{nginx, worldRefOf("service", "missing.service"), "depends_on"}));

  EXPECT_EQ(b.unitOfCgroup("/system.slice/nginx.service"), nginx);
  EXPECT_EQ(b.unitOfCgroup("/system.slice/gone.service"), slice) << "falls back towards the root";
  EXPECT_EQ(b.unitOfCgroup("/user.slice/user-1000.slice"), std::nullopt);
  EXPECT_EQ(b.unitOfCgroup(""), std::nullopt);

  b.processes(s);
  group(b.w);
  auto groupOf = [&](const model::EntityRef& r) { return std::string(b.w.ents.at(r).Attrs.at("group").Str()); };
  EXPECT_EQ(groupOf(nginx), "nginx.service") << "four members";
  EXPECT_EQ(groupOf(worldRefOf("process", "10")), "nginx.service");
  EXPECT_EQ(groupOf(php), "services") << "three members";
  EXPECT_EQ(groupOf(worldRefOf("process", "20")), "services");
  EXPECT_EQ(groupOf(slice), "services") << "pid 30 fell back to the slice";
  EXPECT_EQ(groupOf(timer), "systemd");
  EXPECT_EQ(groupOf(worldRefOf("process", "31")), "processes");
  EXPECT_EQ(groupOf(worldRefOf("host", "box")), "hardware");
}

TEST(World, WithoutProcessesEveryUnitIsSystemd) {
  builder b(kLive);
  sample s = smallSample();
  s.procs.clear();
  b.hostEntity(s);
  model::EntityRef u = addUnit(b, "nginx.service");
  b.processes(s);
  group(b.w);
  EXPECT_EQ(b.w.ents.at(u).Attrs.at("group").Str(), "systemd");
  // The hardware steps, which also make member_of edges, are not run here, so none may exist when
  // no process has joined a unit.
  for (const auto& [k, e] : b.w.edges) EXPECT_NE(k.Rel, "member_of");
}

}  // namespace
}  // namespace vantrel::localhost
