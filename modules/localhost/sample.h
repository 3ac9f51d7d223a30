#pragma once
// One reading of the machine and its records. Integers are 64-bit; counters
// are cumulative since boot.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "modules/localhost/conns.h"
#include "modules/localhost/units.h"

namespace vantrel::localhost {

using timePoint = std::chrono::system_clock::time_point;

struct hostInfo {
  std::string name;    // host name
  std::string kernel;  // kernel release
  std::string os;      // operating-system name
};

// Clock ticks.
struct cpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  bool operator==(const cpuTimes&) const = default;
};

struct namedCPU {
  std::string name;  // as in the stat file, such as cpu0
  cpuTimes times;
};

struct procStat {
  cpuTimes total;  // all CPUs together
  std::vector<namedCPU> cpus;
  timePoint boot;
};

// Bytes.
struct memInfo {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t swapTotal = 0;
  uint64_t swapFree = 0;
  bool operator==(const memInfo&) const = default;
};

struct ioCounters {
  uint64_t read = 0;     // bytes
  uint64_t written = 0;  // bytes
  base::Duration busy;  // time spent doing I/O
  bool operator==(const ioCounters&) const = default;
};

struct disk {
  std::string name;  // block device name, such as sda or nvme0n1
  std::string model;
  uint64_t size = 0;  // bytes
  bool rotational = false;
  bool removable = false;
  ioCounters io;
};

// Bytes.
struct fsUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t avail = 0;
  // used / (used + avail), 0 when that is 0.
  double share() const {
    uint64_t sum = used + avail;
    return sum == 0 ? 0 : double(used) / double(sum);
  }
};

struct filesystem {
  std::string id;      // the device's last path element
  std::string name;    // its shortest mount point
  std::string fstype;
  std::string disk;    // the disk it lies on, empty when none is known
  std::vector<std::string> mounts;  // shortest first, ties in byte order
  fsUsage usage;
  base::Error usageErr;
};

// One line of the mount table.
struct mount {
  std::string point;
  std::string fstype;
  std::string device;
  bool operator==(const mount&) const = default;
};

struct netCounters {
  uint64_t rx = 0;  // bytes received
  uint64_t tx = 0;  // bytes sent
  bool operator==(const netCounters&) const = default;
};

struct nic {
  std::string name;
  std::string mac;
  std::string state;  // operational state, such as up or down
  bool up = true;     // brought up (IFF_UP); true when its flags are unreadable
  int64_t mtu = 0;    // 0 when unreadable
  netCounters io;
  std::vector<std::string> addrs;
};

struct pidStat {
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string comm;      // short command name
  bool kernel = false;   // a kernel thread
  uint64_t cpu = 0;      // user plus system time, clock ticks
  uint64_t start = 0;    // clock ticks after boot
  uint64_t rss = 0;      // resident pages
  uint64_t threads = 0;  // live threads
  bool operator==(const pidStat&) const = default;
};

struct process : pidStat {
  std::string command;
  std::string user;
  std::string cgroup;
};

// A process identity that survives process ID reuse.
struct procKey {
  int64_t pid = 0;
  uint64_t start = 0;
  auto operator<=>(const procKey&) const = default;
};

struct procDetail {
  std::string command;
  std::string user;
  std::string cgroup;
};

struct sample {
  timePoint at;
  std::chrono::steady_clock::time_point steady{};  // when it was read; rates are taken over this clock
  hostInfo host;
  procStat stat;
  memInfo mem;
  std::vector<disk> disks;        // ascending name
  std::vector<filesystem> fss;    // in the order their device first occurs in the mount table
  std::vector<nic> nics;          // all but lo, ascending name
  std::vector<process> procs;     // user-space processes, ascending pid; empty when off
  std::vector<unit> units;        // systemd units, as the unit watcher lists them
  std::optional<std::vector<socket>> socks;      // none when sockets are not read; empty after a failure
  bool sockFailed = false;                       // the listing failed
  std::unordered_map<uint32_t, int64_t> owners;  // socket inode to the pid holding it
  std::string sockNote;                          // "connections: ..." or empty
  std::optional<connView> view;                  // made from socks before the build
};

}  // namespace vantrel::localhost
