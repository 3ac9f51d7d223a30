/*
 * Tests the rooted file view and the machine reading built on it. RootFSModes runs its cases under
 * both ways of resolving paths, on small trees of files and links. The Reader tests take readings
 * from a stored fixture machine, from trees they change or damage, and from the machine they run
 * on. Where one reader is read several times the order matters, since it keeps process details
 * between readings.
 */
#include "modules/localhost/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/alloc_counter.h"
#include "modules/localhost/testtree_test.h"
#include "modules/localhost/world.h"

namespace vantrel::localhost {
namespace {

namespace fs = std::filesystem;

using testtree::TempDir;
using testtree::Tree;
using testtree::writeFile;

using testtree::newReader;

// The parameter is the way RootFS resolves paths, so one set of expectations has to hold for the
// kernel's lookup and for the walk.
class RootFSModes : public testing::TestWithParam<RootFS::Resolve> {};

TEST_P(RootFSModes, StaysInsideTheRoot) {
  TempDir d;
  fs::path root = d.path / "root";
  // Three files named secret with different content, so that what was read tells where a path led;
  // "outside" must never come back.
  writeFile(d.path / "secret", "outside");
  writeFile(root / "inside/secret", "inside");
  writeFile(root / "secret", "root secret");
  // From the root both ".." stay at the root, so up ends at root/secret.
  fs::create_symlink("../../secret", root / "up");
  fs::create_symlink("/inside/secret", root / "abs");
  fs::create_symlink("/inside", root / "dir");
  // inside/.. is the root, and no folder named after the temporary one exists there, hence the
  // missing-file error expected below.
  fs::create_symlink("../" + d.path.filename().string() + "/secret", root / "inside/sneaky");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  fs::create_symlink("/nowhere", root / "dangling");
  auto view = RootFS::Open(root.string(), GetParam());
  ASSERT_TRUE(view.has_value()) << view.error().Text();

  struct Case {
    const char* path;
    std::string want;  // content, or the error text
    bool ok;
  };
  // dir/../secret steps out of /inside, where the link led, and lands in the root. inside/secret/x
  // asks a plain file for a child, which must stay ENOTDIR although the walk also checks that
  // element for being a link.
  const Case cases[] = {
      {"inside/secret", "inside", true},
      {"/inside/secret", "inside", true},
      {"abs", "inside", true},
      {"dir/secret", "inside", true},
      {"dir/../secret", "root secret", true},
      {"../secret", "root secret", true},
      {"../../../secret", "root secret", true},
      {"up", "root secret", true},
      {"inside/../../secret", "root secret", true},
      {"inside/sneaky", "open inside/sneaky: no such file or directory", false},
      {"loop1", "open loop1: too many levels of symbolic links", false},
      {"dangling", "open dangling: no such file or directory", false},
      {"inside/secret/x", "open inside/secret/x: not a directory", false},
  };
  for (const auto& c : cases) {
    auto got = view->ReadFile(c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path << " read " << *got;
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_NE(base::As<PathError>(got.error()), nullptr);
    }
  }
  EXPECT_TRUE(view->Exists("dir/secret"));
  EXPECT_FALSE(view->Exists("dangling"));
  EXPECT_FALSE(view->Exists("inside/sneaky"));
  auto names = view->ReadDir("dir");
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"secret", "sneaky"}));
  // "root secret" has 11 bytes, over the limit of 4.
  EXPECT_EQ(view->ReadFile("secret", 4).error().Text(), "read secret: file too large");
}

TEST_P(RootFSModes, WarmReadsIntoABufferAllocateNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  TempDir d;
  fs::path root = d.path / "root";
  writeFile(root / "proc/12345/stat", "12345 (worker) S 1 2 3\n");
  writeFile(root / "sys/devices/virtual/net/eth0/mtu", "1500\n");
  fs::create_directories(root / "sys/class/net");
  fs::create_symlink("../../devices/virtual/net/eth0", root / "sys/class/net/eth0");
  auto view = RootFS::Open(root.string(), GetParam());
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  const char* paths[] = {"proc/12345/stat", "sys/class/net/eth0/mtu"};
  std::string buf;
  // The first round grows buf and the walk's per-thread storage; only the second round is counted.
  for (const char* p : paths) ASSERT_FALSE(view->ReadInto(p, buf)) << p;
  base::AllocCounter allocs;
  for (const char* p : paths) ASSERT_FALSE(view->ReadInto(p, buf)) << p;
  EXPECT_EQ(allocs.Count(), 0u);
  // The longer stat text was in the same buffer just before, so leftovers of it would show here.
  EXPECT_EQ(buf, "1500\n");
  ASSERT_FALSE(view->ReadInto("proc/12345/stat", buf));
  EXPECT_EQ(buf, "12345 (worker) S 1 2 3\n");
  // An error leaves the buffer empty.
  EXPECT_EQ(view->ReadInto("proc/1/stat", buf).Text(), "open proc/1/stat: no such file or directory");
  EXPECT_EQ(buf, "");
}

// Where the kernel cannot confine the lookup, Auto falls back to the walk and both runs take the
// same code.
INSTANTIATE_TEST_SUITE_P(Both, RootFSModes, testing::Values(RootFS::Resolve::Auto, RootFS::Resolve::Walk));

TEST(Reader, FixtureMachine) {
  for (auto how : {RootFS::Resolve::Auto, RootFS::Resolve::Walk}) {
    SCOPED_TRACE(how == RootFS::Resolve::Auto ? "auto" : "walk");
    std::string root = std::string(VANTREL_TESTDATA) + "/machine";
    reader r = newReader(root, how);
    timePoint at = timePoint(std::chrono::seconds(1800000000));
    auto got = r.read(at);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const sample& s = **got;
    EXPECT_EQ(s.at, at);
    EXPECT_EQ(s.host.name, "box");
    EXPECT_EQ(s.host.kernel, "6.1.0-test");
    EXPECT_EQ(s.host.os, "Test Linux 12");

    EXPECT_EQ(s.stat.total, (cpuTimes{150, 1000})) << "guest columns are not counted";
    ASSERT_EQ(s.stat.cpus.size(), 2u);
    EXPECT_EQ(s.stat.cpus[1].name, "cpu1");
    EXPECT_EQ(s.stat.boot, timePoint(std::chrono::seconds(1700000000)));
    EXPECT_EQ(s.mem, (memInfo{16318412ull * 1024, 8000000ull * 1024, 2097148ull * 1024, 2000000ull * 1024}));

    // One disk: loop0, sr0, dm-0 and the empty sdb are not disks.
    ASSERT_EQ(s.disks.size(), 1u);
    const disk& sda = s.disks[0];
    EXPECT_EQ(sda.name, "sda");
    EXPECT_EQ(sda.model, "TEST SSD 1TB");
    // The device's size is counted in units of 512 bytes: 1953525168 of them make about 1 TB.
    EXPECT_EQ(sda.size, 1953525168ull * 512);
    EXPECT_FALSE(sda.rotational);
    EXPECT_FALSE(sda.removable);
    EXPECT_EQ(sda.io, (ioCounters{2000 * 512, 4000 * 512, base::Millisecond * 300}));

    // The device-mapper volume over sda2 and its bind of /home make one filesystem.
    ASSERT_EQ(s.fss.size(), 4u);
    EXPECT_EQ(s.fss[0].id, "dm-0");
    EXPECT_EQ(s.fss[0].name, "/");
    EXPECT_EQ(s.fss[0].mounts, (std::vector<std::string>{"/", "/home"}));
    EXPECT_EQ(s.fss[0].disk, "sda");
    EXPECT_EQ(s.fss[0].fstype, "ext4");
    EXPECT_EQ(s.fss[0].usage.used, 40u);
    // 40 used and a share of 0.4 mean 60 available: 40 / (40 + 60). The total plays no part.
    EXPECT_DOUBLE_EQ(s.fss[0].usage.share(), 0.4);
    EXPECT_EQ(s.fss[1].id, "sda1");
    EXPECT_EQ(s.fss[1].name, "/boot");
    EXPECT_EQ(s.fss[1].disk, "sda");
    // A failed usage query stays with its filesystem; the entry and the rest of the reading
    // remain.
    EXPECT_EQ(s.fss[1].usageErr.Text(), "statfs failed");
    EXPECT_EQ(s.fss[2].id, "vg-data");
    EXPECT_EQ(s.fss[2].disk, "");
    EXPECT_EQ(s.fss[3].name, "/mnt/my disk");
    EXPECT_EQ(s.fss[3].id, "sdc1");

    // lo is left out; an unreadable mtu is 0. ifb1 was never brought up
    // (its flags lack IFF_UP); wlan0 is up and has lost its link.
    ASSERT_EQ(s.nics.size(), 3u);
    EXPECT_EQ(s.nics[0].name, "eth0");
    EXPECT_EQ(s.nics[0].mtu, 1500);
    EXPECT_EQ(s.nics[0].mac, "52:54:00:12:34:56");
    EXPECT_EQ(s.nics[0].state, "up");
    EXPECT_TRUE(s.nics[0].up);
    EXPECT_EQ(s.nics[0].io, (netCounters{123456, 654321}));
    EXPECT_EQ(s.nics[0].addrs, (std::vector<std::string>{"192.0.2.7/24"}));
    EXPECT_EQ(s.nics[1].name, "ifb1");
    EXPECT_EQ(s.nics[1].state, "down");
    EXPECT_FALSE(s.nics[1].up);
    EXPECT_EQ(s.nics[2].name, "wlan0");
    EXPECT_EQ(s.nics[2].mtu, 0);
    EXPECT_TRUE(s.nics[2].up);

    // In the world the one not brought up is no outage.
    world w = buildWorld(buildInput{"m", true, {}}, s);
    struct {
      const char* name;
      model::StatusLevel level;
      const char* reason;
    } want[] = {{"eth0", model::StatusLevel::OK, ""},
                {"ifb1", model::StatusLevel::Unknown, "not brought up"},
                {"wlan0", model::StatusLevel::Down, "link down"}};
    for (const auto& c : want) {
      const model::Entity& e = w.ents.at(*model::NewEntityRef("m", "interface", c.name));
      EXPECT_EQ(e.Status.Level, c.level) << c.name;
      EXPECT_EQ(e.Status.Reason, c.reason) << c.name;
    }

    // No kernel thread (2), and the malformed 300 passed over.
    ASSERT_EQ(s.procs.size(), 3u);
    const process& init = s.procs[0];
    EXPECT_EQ(init.pid, 1);
    EXPECT_EQ(init.comm, "systemd");
    EXPECT_EQ(init.command, "/sbin/init splash");
    EXPECT_EQ(init.user, "root");
    EXPECT_EQ(init.cgroup, "/init.scope");
    EXPECT_EQ(init.cpu, 80u);
    EXPECT_EQ(init.rss, 3000u);
    const process& odd = s.procs[1];
    EXPECT_EQ(odd.pid, 100);
    EXPECT_EQ(odd.comm, "my (odd) cmd");
    EXPECT_EQ(odd.ppid, 1);
    EXPECT_EQ(odd.user, "alice");
    EXPECT_EQ(odd.cgroup, "/user.slice/user-1000.slice/session-2.scope");
    // 510 letters leave 2 of the 512 bytes, too few for the 3-byte euro sign. It goes whole, so no
    // broken UTF-8 stands before the ellipsis.
    EXPECT_EQ(odd.command, std::string(510, 'a') + "…") << "the euro sign cut at byte 512 is dropped";
    // A user ID without a name in etc/passwd is shown as its number.
    EXPECT_EQ(s.procs[2].user, "4242");
    EXPECT_EQ(s.procs[2].command, "orphan --flag x");
  }
}

// Details are kept under pid and start time, so a command line is read again only when that pair
// is new. The readings have to come from one reader for this to show.
TEST(Reader, DetailsFollowProcessIdentity) {
  Tree t;
  reader r = newReader(t.root.string());
  ASSERT_TRUE(r.read({}).has_value());
  // A changed command line under the same identity is not read again.
  writeFile(t.root / "proc/200/cmdline", std::string("renamed\0", 8));
  auto second = r.read({});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->procs[2].command, "orphan --flag x");
  EXPECT_EQ(r.details.size(), 3u);
  // Process ID 200 reused by a process with another start time.
  std::string stat = "200 (fresh) S 1 200 200 0 -1 4194304 0 0 0 0 1 1 0 0 20 0 1 0 901 100 10 0\n";
  // The start time, field 22, is now 901 where it was 900. The key {200, 901} is new, so the
  // command line written above is read at last.
  writeFile(t.root / "proc/200/stat", stat);
  auto third = r.read({});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)->procs[2].comm, "fresh");
  EXPECT_EQ((*third)->procs[2].command, "renamed");
  EXPECT_EQ(r.details.size(), 3u) << "the old identity is forgotten";
  EXPECT_EQ(r.details.count(procKey{200, 900}), 0u);

  // Commands off: no command lines.
  r.cmds = false;
  // Without this, command lines kept from earlier readings could still show up.
  r.details.clear();
  EXPECT_EQ((*r.read({}))->procs[0].command, "");
  r.procs = false;
  EXPECT_TRUE((*r.read({}))->procs.empty());
}

// The blocks go from missing files to unparsable ones to losses that a reading survives, each on a
// new tree.
TEST(Reader, FailuresAndFallbacks) {
  {
    Tree t;
    fs::remove(t.root / "proc/stat");
    auto got = newReader(t.root.string()).read({});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "open /proc/stat: no such file or directory");
    // With both files gone the errors are joined, one to a line, so neither hides the other.
    fs::remove(t.root / "proc/meminfo");
    EXPECT_EQ(newReader(t.root.string()).read({}).error().Text(),
              "open /proc/stat: no such file or directory\nopen /proc/meminfo: no such file or directory");
  }
  {
    Tree t;
    writeFile(t.root / "proc/stat", "cpu0 1 2 3 4\n");
    writeFile(t.root / "proc/meminfo", "MemFree: 1 kB\n");
    // Parse errors name the path as readParsed got it, without the leading "/" that unwrapPath
    // puts before the path of a failed open.
    EXPECT_EQ(newReader(t.root.string()).read({}).error().Text(), "proc/stat: no cpu line\nproc/meminfo: no MemTotal");
  }
  {
    // Everything past stat and meminfo only leaves its part empty.
    Tree t;
    writeFile(t.root / "proc/sys/kernel/hostname", "\n");
    writeFile(t.root / "proc/diskstats", "8 0 sda 1 2 3\n");
    writeFile(t.root / "proc/net/dev", "eth0: 1 2\n");
    writeFile(t.root / "proc/1/mountinfo", "garbage\n");
    fs::remove(t.root / "etc/passwd");
    fs::remove(t.root / "etc/os-release");
    auto got = newReader(t.root.string()).read({});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const sample& s = **got;
    EXPECT_EQ(s.host.name, "localhost");
    EXPECT_EQ(s.host.os, "");
    ASSERT_EQ(s.disks.size(), 1u);
    EXPECT_EQ(s.disks[0].io, ioCounters{});
    EXPECT_TRUE(s.fss.empty());
    EXPECT_TRUE(s.nics.empty());
    ASSERT_EQ(s.procs.size(), 3u);
    // Without etc/passwd, user ID 0 is shown as a number and not as root.
    EXPECT_EQ(s.procs[0].user, "0");
  }
}

TEST(Reader, UnwrapPath) {
  base::Error plain = base::New("plain");
  // An error without a path comes back as the very same one.
  EXPECT_TRUE(unwrapPath(plain).Same(plain));
  base::Error rewritten = unwrapPath(pathError("open", "proc/x", ENOENT));
  EXPECT_EQ(rewritten.Text(), "open /proc/x: no such file or directory");
  // The rewritten error still carries the number, so a caller can test for ENOENT without matching
  // text.
  ASSERT_NE(base::As<Errno>(rewritten), nullptr);
  EXPECT_EQ(base::As<Errno>(rewritten)->value, ENOENT);
}

// Values differ between machines, so only bounds and facts about the test's own process are
// checked. It needs a mounted procfs.
TEST(Reader, LiveMachine) {
  for (auto how : {RootFS::Resolve::Auto, RootFS::Resolve::Walk}) {
    SCOPED_TRACE(how == RootFS::Resolve::Auto ? "auto" : "walk");
    auto fsys = RootFS::Open("/", how);
    ASSERT_TRUE(fsys.has_value());
    reader r(std::move(*fsys), "/", statfs, nullptr, true, true);
    auto got = r.read(std::chrono::system_clock::now());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const sample& s = **got;
    EXPECT_GE(s.stat.cpus.size(), 1u);
    EXPECT_GT(s.stat.total.total, 0u);
    EXPECT_GT(s.mem.total, 0u);
    EXPECT_FALSE(s.host.name.empty());
    bool self = false;
    for (const auto& p : s.procs) {
      if (p.pid == ::getpid()) {
        self = true;
        EXPECT_EQ(p.ppid, ::getppid());
        // The command line that starts the test has to contain localhost_test for this to hold.
        EXPECT_NE(p.command.find("localhost_test"), std::string::npos) << p.command;
        EXPECT_FALSE(p.user.empty());
      }
      EXPECT_FALSE(p.kernel);
    }
    EXPECT_TRUE(self) << "the test's own process is listed";
    for (const auto& f : s.fss) EXPECT_EQ(f.name, f.mounts.front());
  }
}

}  // namespace
}  // namespace vantrel::localhost
