/*
 * Builds one sample per call of read from the files below a root. proc/stat and proc/meminfo must
 * parse; any other source that fails leaves its part empty or marked, and the reading goes on. Two
 * caches live from one reading to the next: details, by process, and ownerCache_, by socket inode,
 * and both drop what the latest reading did not use. The methods also share the buffers scratch_
 * and path_, so calls on one reader must not overlap.
 */
#include "modules/localhost/reader.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "modules/localhost/parse.h"

namespace vantrel::localhost {
namespace {

constexpr uint64_t kIffUp = 0x1;  // IFF_UP of the interface flags

// Longest command line kept for a process, in bytes.
constexpr size_t kMaxCommand = 512;
// Bounds the walk from a mapped device down to its disk, so that links forming a ring cannot hold
// it for ever.
constexpr int kMaxSlaveSteps = 8;
// Name prefixes, not whole names: "loop" covers loop0, loop1 and so on.
constexpr std::string_view kSkippedDevices[] = {"loop", "ram", "zram", "sr", "fd"};

std::string shortened(const std::string& s) { return base::CutBytes(s, kMaxCommand); }

// Go's path.Base: the last element, trailing slashes ignored; "." for "".
std::string lastElement(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return ".";
  // A path of slashes alone has been cut down to this one; the split below would make it an empty
  // name.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// root joined with an absolute mount point.
std::string under(const std::string& root, const std::string& point) {
  if (root == "/" || root.empty()) return point;
  std::string r = root;
  while (r.size() > 1 && r.ends_with('/')) r.pop_back();
  // With root "/host/", "/var" becomes "/host/var", and "/" becomes "/host" without a trailing
  // slash.
  return point == "/" ? r : r + point;
}

bool isDecimal(std::string_view s) {
  // all_of is true for an empty range, so the empty name has to be refused first.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<fsUsage> statfs(const std::string& path) {
  // The struct keyword and the leading :: are needed because the system's type and function share
  // this function's name.
  struct ::statfs st;
  if (::statfs(path.c_str(), &st) != 0) return base::Fail(pathError("statfs", path, errno));
  uint64_t bs = uint64_t(st.f_bsize);
  // Total, used and available bytes. Available leaves out blocks reserved for root, so the last
  // two may add up to less than the first: with 4096-byte blocks, 100 in all, 30 free and 25
  // available, they are 409600, 286720 and 102400.
  return fsUsage{bs * st.f_blocks, bs * (st.f_blocks - st.f_bfree), bs * st.f_bavail};
}

// Rewrites an error that carries a PathError as "op /path: reason"; any other error comes back
// unchanged.
base::Error unwrapPath(const base::Error& err) {
  const PathError* pe = base::As<PathError>(err);
  if (pe == nullptr) return err;
  // The cause keeps the system's identity for callers that test for it.
  base::Error cause = base::NewTyped(Errno{pe->errnum}, pe->reason);
  return base::Errorf("%s /%s: %w", pe->op, pe->path, cause);
}

// sockets is not set here, and read leaves connections out for as long as it is unset.
reader::reader(RootFS fs, std::string r, statfsFunc sf, addrsFunc ad, bool p, bool c)
    : fsys(std::move(fs)), root(std::move(r)), statfs(std::move(sf)), addrs(std::move(ad)), procs(p), cmds(c) {}

// A file that cannot be read gives the same empty string as an empty file. The result is a copy,
// since the next read overwrites scratch_.
std::string reader::text(std::string_view path) const {
  if (fsys.ReadInto(path, scratch_)) return {};
  return std::string(trimSpace(scratch_));
}

// Missing or malformed files give 0, which callers cannot tell from a real 0.
uint64_t reader::number(std::string_view path) const {
  auto v = base::ParseUint(text(path), 10, 64);
  return v ? *v : 0;
}

std::vector<std::string> reader::partitions(std::string_view path) const {
  std::vector<std::string> out;
  auto names = fsys.ReadDir(path);
  if (!names) return out;
  for (auto& n : *names) {
    // Only a partition's folder holds a file named "partition"; that sets sda1 apart from folders
    // such as queue.
    if (fsys.Exists(std::string(path) + "/" + n + "/partition")) out.push_back(n);
  }
  return out;
}

std::map<int64_t, std::string> reader::users() const {
  auto b = fsys.ReadFile("etc/passwd");
  // Without the file no name is known, and detailsOf falls back to the numeric ID.
  if (!b) return {};
  return parsePasswd(*b);
}

base::Result<std::shared_ptr<sample>> reader::read(timePoint t) {
  auto st = readParsed("proc/stat", parseStat);
  auto mem = readParsed("proc/meminfo", parseMeminfo);
  // Both files are read before this test, so one error can report both failures.
  if (!st || !mem) {
    return base::Fail(base::Join({st ? base::Error() : st.error(), mem ? base::Error() : mem.error()}));
  }
  auto s = std::make_shared<sample>();
  s->at = t;
  s->stat = std::move(*st);
  s->mem = *mem;
  s->host.name = text("proc/sys/kernel/hostname");
  if (s->host.name.empty()) s->host.name = "localhost";
  s->host.kernel = text("proc/sys/kernel/osrelease");
  if (auto os = fsys.ReadFile("etc/os-release")) s->host.os = parseOSRelease(*os);
  storage(*s);
  interfaces(*s);
  if (procs) processes(*s);
  if (sockets) readSockets(*s);
  return s;
}

void reader::readSockets(sample& s) {
  auto l = sockets();
  std::string note;
  if (l) {
    s.socks = std::move(l->sockets);
    note = std::move(l->note);
  } else {
    // The loop below dereferences s.socks, so it must hold a list, if an empty one, even after a
    // failure.
    s.socks.emplace();
    s.sockFailed = true;
    note = l.error().Text();
  }
  if (!note.empty()) s.sockNote = "connections: " + note;
  std::vector<uint32_t> inodes;
  inodes.reserve(s.socks->size());
  for (const socket& k : *s.socks) {
    // A socket with inode 0 stays in the sample but gets no owner.
    if (k.inode != 0) inodes.push_back(k.inode);
  }
  s.owners = socketOwners(inodes);
}

// Maps the given inodes to process IDs and leaves out those without a known owner. Finding owners
// means listing the open files of every process, so a scan is made only when some inode is not in
// the cache yet.
std::unordered_map<uint32_t, int64_t> reader::socketOwners(const std::vector<uint32_t>& inodes) {
  bool fresh = std::any_of(inodes.begin(), inodes.end(), [&](uint32_t i) { return !ownerCache_.contains(i); });
  if (fresh) {
    ownerCache_ = scanOwners();
    scans++;
  }
  std::unordered_map<uint32_t, int64_t> out;
  std::unordered_set<uint32_t> set(inodes.begin(), inodes.end());
  for (uint32_t i : set) {
    // Stores 0 for an inode the scan did not find. If 5 has an owner and 7 has none, 7 is cached
    // as 0 and left out of the result, and the next call with 5 and 7 needs no scan.
    auto [it, added] = ownerCache_.try_emplace(i, 0);
    if (it->second > 0) out.emplace(i, it->second);
  }
  // Keeps the cache to the inodes now in use. A number that vanishes and later returns is thus
  // looked up afresh.
  std::erase_if(ownerCache_, [&](const auto& kv) { return !set.contains(kv.first); });
  return out;
}

std::unordered_map<uint32_t, int64_t> reader::scanOwners() const {
  std::unordered_map<uint32_t, int64_t> out;
  auto names = fsys.ReadDir("proc");
  if (!names) return out;
  std::string folder, link;
  for (const std::string& name : *names) {
    if (!isDecimal(name)) continue;
    auto pid = base::ParseInt(name, 10, 64);
    if (!pid) continue;
    folder.assign("proc/").append(name).append("/fd");
    auto fds = fsys.ReadDir(folder);
    // A process may have ended since the listing, or its folder may be closed to this user; it is
    // passed over.
    if (!fds) continue;
    for (const std::string& fd : *fds) {
      link.assign(folder).append("/").append(fd);
      auto text = fsys.ReadLink(link);
      if (!text) continue;
      // When several processes hold the same socket, the last one listed is taken.
      if (auto inode = socketInode(*text)) out.insert_or_assign(*inode, *pid);
    }
  }
  return out;
}

void reader::storage(sample& s) const {
  std::vector<std::string> names;
  if (auto n = fsys.ReadDir("sys/block")) names = std::move(*n);
  std::map<std::string, ioCounters> io;
  if (auto d = readParsed("proc/diskstats", parseDiskstats)) io = std::move(*d);

  std::map<std::string, std::string> diskOf, dmName, slaveOf;
  for (const auto& n : names) {
    std::string p = "sys/block/" + n;
    if (n.starts_with("dm-")) {
      dmName[text(p + "/dm/name")] = n;
      // Only the first lower device is followed, so a volume spread over several disks is tied to
      // one of them.
      if (auto lower = fsys.ReadDir(p + "/slaves"); lower && !lower->empty()) slaveOf[n] = lower->front();
      continue;
    }
    uint64_t size = number(p + "/size") * 512;
    bool skipped = size == 0 || std::any_of(std::begin(kSkippedDevices), std::end(kSkippedDevices),
                                            [&](std::string_view pre) { return n.starts_with(pre); });
    // Skipped devices do not enter diskOf either, so a filesystem on one has no disk name.
    if (skipped) continue;
    diskOf[n] = n;
    // The disk and its partitions all lead to the disk's name: sda and sda1 both give sda.
    for (const auto& part : partitions(p)) diskOf[part] = n;
    disk d;
    d.name = n;
    d.model = text(p + "/device/model");
    d.size = size;
    d.rotational = text(p + "/queue/rotational") == "1";
    d.removable = text(p + "/removable") == "1";
    if (auto it = io.find(n); it != io.end()) d.io = it->second;
    s.disks.push_back(std::move(d));
  }

  auto mounts = readParsed("proc/self/mountinfo", parseMountinfo);
  if (!mounts) return;
  std::map<std::string, size_t> bySource;
  for (const auto& m : *mounts) {
    // Drops sources that are not device files, such as proc or tmpfs.
    if (!m.device.starts_with("/dev/")) continue;
    // One filesystem per device, however often it is mounted. The stored index is the size before
    // the push_back below, so each fresh entry must be followed by exactly one push.
    auto [it, fresh] = bySource.try_emplace(m.device, s.fss.size());
    if (fresh) {
      std::string dev = m.device.substr(5);
      if (dev.starts_with("mapper/")) {
        // Mounts name a mapped device by its label, sys/block by its dm- name. With label vg-root
        // on dm-0 above sda2, dev becomes dm-0, cur becomes sda2, and diskOf gives sda.
        if (auto dm = dmName.find(dev.substr(7)); dm != dmName.end()) dev = dm->second;
      }
      std::string cur = dev;
      for (int step = 0; step < kMaxSlaveSteps; step++) {
        auto lower = slaveOf.find(cur);
        if (lower == slaveOf.end()) break;
        cur = lower->second;
      }
      filesystem f;
      f.id = lastElement(dev);
      f.fstype = m.fstype;
      if (auto d = diskOf.find(cur); d != diskOf.end()) f.disk = d->second;
      s.fss.push_back(std::move(f));
    }
    s.fss[it->second].mounts.push_back(m.point);
  }
  for (auto& f : s.fss) {
    // Shortest mount point first, ties in byte order, so the order of the mounts file does not
    // affect the name: "/" comes before "/var/lib".
    std::sort(f.mounts.begin(), f.mounts.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // front is valid because each entry got a mount point in the pass that made it.
    f.name = f.mounts.front();
    if (statfs) {
      auto u = statfs(under(root, f.name));
      if (u) {
        f.usage = *u;
      } else {
        // The error stays with its own filesystem; the others are still measured.
        f.usageErr = u.error();
      }
    }
  }
}

void reader::interfaces(sample& s) const {
  auto counters = readParsed("proc/net/dev", parseNetDev);
  if (!counters) return;
  std::map<std::string, std::vector<std::string>> addrOf;
  if (addrs) addrOf = addrs();
  for (const auto& [name, io] : *counters) {
    if (name == "lo") continue;
    std::string p = "sys/class/net/" + name;
    nic n;
    n.name = name;
    auto mtu = base::ParseInt(text(p + "/mtu"), 10, 64);
    n.mtu = mtu ? *mtu : 0;
    n.mac = text(p + "/address");
    n.state = text(p + "/operstate");
    // Base 0 takes the base from the prefix, as the file holds text like "0x1003". That value has
    // bit 0 set, so the interface is up.
    if (auto flags = base::ParseUint(text(p + "/flags"), 0, 64)) n.up = (*flags & kIffUp) != 0;
    n.io = io;
    if (auto a = addrOf.find(name); a != addrOf.end()) n.addrs = a->second;
    s.nics.push_back(std::move(n));
  }
  // The counters' map is already in byte order of the names.
}

// Reads up to three files into the same scratch_, so each must be parsed into strings of its own
// before the next read. A file that fails leaves its field empty.
procDetail reader::detailsOf(const std::string& p, const std::map<int64_t, std::string>& userMap) const {
  procDetail d;
  if (cmds) {
    if (!fsys.ReadInto(p + "/cmdline", scratch_)) d.command = shortened(parseCmdline(scratch_));
  }
  if (!fsys.ReadInto(p + "/cgroup", scratch_)) d.cgroup = parseCgroup(scratch_);
  if (!fsys.ReadInto(p + "/status", scratch_)) {
    if (auto id = parseUID(scratch_); id.found) {
      auto it = userMap.find(id.uid);
      d.user = it != userMap.end() ? it->second : base::Itoa(id.uid);
    }
  }
  return d;
}

void reader::processes(sample& s) {
  std::vector<std::string> names;
  if (auto n = fsys.ReadDir("proc")) names = std::move(*n);
  // Filled when the first unknown process turns up, so etc/passwd is read at most once per
  // reading, and not at all when every process is known.
  std::optional<std::map<int64_t, std::string>> userMap;
  std::map<procKey, procDetail> seen;
  for (const auto& name : names) {
    if (!isDecimal(name)) continue;
    path_.assign("proc/").append(name).append("/stat");
    auto st = readParsed(path_, parsePidStat);
    // Passes over kernel threads and processes that ended after the listing.
    if (!st || st->kernel) continue;
    // The start time is part of the key because process IDs are reused: a new process under an old
    // number does not get the old one's details.
    procKey key{st->pid, st->start};
    process pr;
    static_cast<pidStat&>(pr) = *st;
    // Details read once are moved (node and all) into this reading's map.
    auto node = details.extract(key);
    if (node.empty()) {
      if (!userMap) userMap = users();
      // Cuts "proc/123/stat" back to "proc/123", the folder that detailsOf expects.
      path_.resize(path_.size() - std::string_view("/stat").size());
      auto d = detailsOf(path_, *userMap);
      pr.command = d.command;
      pr.user = d.user;
      pr.cgroup = d.cgroup;
      // d is moved from here, so its fields have to be copied into pr first.
      seen.emplace(key, std::move(d));
    } else {
      pr.command = node.mapped().command;
      pr.user = node.mapped().user;
      pr.cgroup = node.mapped().cgroup;
      seen.insert(std::move(node));
    }
    s.procs.push_back(std::move(pr));
  }
  // What is left in details belongs to processes not seen this time and is dropped here.
  details = std::move(seen);
  // The folder listing need not be in numeric order; as text, "10" sorts before "9".
  std::sort(s.procs.begin(), s.procs.end(), [](const process& a, const process& b) { return a.pid < b.pid; });
}

}  // namespace vantrel::localhost
