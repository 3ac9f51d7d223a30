/*
 * Turns two successive samples of the machine into points, kept in one ring per entity and metric.
 * A recorder serves one poll: record() runs steps that compute values from the current sample,
 * from its change since the previous one or from the world's flows, and put() files them in the
 * store. The metric table gates that path, because put() drops a name the table does not list for
 * the entity's kind. Without a previous sample only levels such as memory and disk space are
 * recorded; rates also need steady time to have passed.
 */
#include "modules/localhost/series.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::localhost {
namespace {

int64_t unixNano(timePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Built on the first call and shared by reference afterwards, so a recorder can keep its
// reference. Lookups stop at the first row of a name, so names must stay unique here.
const std::vector<metric>& metricTable() {
  static const std::vector<metric> table{
      {"cpu.utilisation",
       "percent",
       "share of CPU time spent busy; for a process, its share of the whole host",
       {"host", "localhost/cpu", "process"},
       "/proc/stat, /proc/<pid>/stat"},
      {"memory.utilisation",
       "percent",
       "share of memory not available to new work",
       {"host", "localhost/memory"},
       "/proc/meminfo MemAvailable"},
      {"memory.used", "bytes", "memory not available to new work", {"localhost/memory"}, "MemTotal - MemAvailable"},
      {"memory.available",
       "bytes",
       "memory available to new work without swapping",
       {"localhost/memory"},
       "MemAvailable"},
      {"swap.used", "bytes", "swap in use", {"localhost/memory"}, "SwapTotal - SwapFree"},
      {"disk.read", "bytes_per_second", "bytes read", {"disk"}, "/proc/diskstats sectors read"},
      {"disk.write", "bytes_per_second", "bytes written", {"disk"}, "/proc/diskstats sectors written"},
      {"disk.utilisation", "percent", "share of time with I/O in flight", {"disk"}, "/proc/diskstats io ticks"},
      {"fs.used", "bytes", "space used", {"localhost/filesystem"}, "statfs"},
      {"fs.utilisation", "percent", "share of space used, as df reports it", {"localhost/filesystem"}, "statfs"},
      {"net.receive", "bytes_per_second", "bytes received", {"interface"}, "/proc/net/dev"},
      {"net.transmit", "bytes_per_second", "bytes sent", {"interface"}, "/proc/net/dev"},
      {"memory.rss", "bytes", "resident memory", {"process"}, "/proc/<pid>/stat rss"},
  };
  return table;
}

std::vector<metric> connectionMetrics() {
  // Works on a copy: the shared table keeps its narrower kinds, and put() goes on dropping these
  // two metrics for processes and remotes wherever that table is in use.
  std::vector<metric> out = metricTable();
  for (metric& m : out) {
    if (m.Name != "net.receive" && m.Name != "net.transmit") continue;
    m.Kinds = {"interface", "process", "localhost/remote"};
    m.Native += "; sock_diag tcp_info for processes and remotes";
  }
  return out;
}

// The first row of that name decides, even if a later one would list the kind. put() asks this for
// each value, so the recording steps can offer values without knowing which table is in force.
bool applies(const std::vector<metric>& metrics, std::string_view name, std::string_view kind) {
  for (const metric& m : metrics) {
    if (m.Name != name) continue;
    return std::any_of(m.Kinds.begin(), m.Kinds.end(), [&](const model::Kind& k) { return k == kind; });
  }
  return false;
}

model::Unit unitOf(const std::vector<metric>& metrics, std::string_view name) {
  for (const metric& m : metrics) {
    if (m.Name == name) return m.Unit;
  }
  return {};
}

// Divides the history by the interval and drops the remainder: 7 s at 2 s gives 3 points. A
// history shorter than the interval gives 0, which the clamp raises to 1, and an interval of zero
// or less gives 1 without dividing. The clamp works on 64 bits, so the value already fits when it
// is narrowed to int.
int ringCapacity(const seriesLimits& l, std::string_view kind) {
  bool short_ = kind == "process" || kind == "localhost/remote";
  base::Duration span = short_ ? l.processHistory : l.history;
  int64_t n = l.interval.Nanoseconds() > 0 ? span / l.interval : 1;
  return int(std::clamp<int64_t>(n, 1, short_ ? kProcessRingCap : kMachineRingCap));
}

std::string capNote(const seriesLimits& l) {
  if (l.interval.Nanoseconds() <= 0) return {};
  // Strictly greater: 24 h at 1 s is exactly 86,400 points, loses nothing and needs no note. One
  // exceeded cap is enough for the note, which then names both.
  bool machine = l.history / l.interval > kMachineRingCap;
  bool procs = l.processHistory / l.interval > kProcessRingCap;
  if (!machine && !procs) return {};
  return base::Sprintf(
      "series keep at most %d points for the machine and %d per process, less than the history asks for",
      kMachineRingCap, kProcessRingCap);
}

double cpuShare(const cpuTimes& now, const cpuTimes& before) {
  // Both counters are compared before anything is subtracted, so no difference is taken across a
  // reset and the divisor is above zero. Busy growing by 30 while total grows by 120 gives 25.
  if (now.total <= before.total || now.busy < before.busy) return 0;
  return std::min(100.0, double(now.busy - before.busy) * 100 / double(now.total - before.total));
}

// Only references are kept, so the store, table, limits, world and samples must outlive the
// recorder. On a first poll before is null and elapsed_ stays 0, which switches the rates off.
// Elapsed time comes from the steady clock, so setting the wall clock cannot distort a rate, while
// points are stamped with wall time.
recorder::recorder(seriesStore& store, const std::vector<metric>& metrics, const seriesLimits& limits,
                   uint64_t pageSize, const world& w, const sample& now, const sample* before)
    : store_(store), metrics_(metrics), limits_(limits), pageSize_(pageSize), w_(w), now_(now), before_(before) {
  at_ = unixNano(now.at);
  source_ = std::string(w.host.ModuleView());
  if (before != nullptr) elapsed_ = std::chrono::duration<double>(now.steady - before->steady).count();
}

// A reference that cannot be built comes back empty, and put() ignores empty entities, so callers
// need no check of their own.
model::EntityRef recorder::ref(std::string_view kind, std::string_view native) const {
  auto r = model::NewEntityRef(source_, kind, native);
  return r ? *r : model::EntityRef();
}

void recorder::record() {
  machine();
  processes();
  connections();
  // Last, so that a series just written for an entity outside the world goes too instead of
  // staying until the next poll.
  prune();
}

void recorder::connections() {
  if (!w_.flows || before_ == nullptr || !(elapsed_ > 0)) return;
  struct rates {
    double receive = 0, transmit = 0;
  };
  // Sums per entity first, because a process or remote may take part in many flows but gets one
  // point per metric and poll.
  std::map<model::EntityRef, rates> by;
  for (const auto& [k, f] : *w_.flows) {
    if (!f.counted) continue;
    const endpoint& owner = k.owner();
    // Compares addresses, not values: owner() has to return a reference to one of the key's own
    // two ends for this to find the other.
    const endpoint& other = &owner == &k.from ? k.to : k.from;
    model::EntityRef o = endpointRef(w_, source_, owner), p = endpointRef(w_, source_, other);
    // The host is left out on either side, since its traffic is not a series of its own here. For
    // a flow with 300 sent and 50 received, the owner gains 300 transmit and 50 receive; a local
    // peer gains the reverse, a remote the same as the owner.
    if (o != w_.host) {
      by[o].receive += f.received;
      by[o].transmit += f.sent;
    }
    if (p != w_.host) {
      // A local peer receives what the owner sent; a remote's series count
      // what this machine received from and sent to it.
      by[p].receive += other.local() ? f.sent : f.received;
      by[p].transmit += other.local() ? f.received : f.sent;
    }
  }
  for (const auto& [r, v] : by) {
    put(r, "net.receive", v.receive);
    put(r, "net.transmit", v.transmit);
  }
}

void recorder::put(const model::EntityRef& entity, std::string_view name, double v) {
  if (entity.empty()) return;
  model::Kind kind = entity.Kind();
  put(entity, kind.view(), name, v);
}

void recorder::put(const model::EntityRef& entity, std::string_view kind, std::string_view name, double v) {
  if (entity.empty()) return;
  if (!applies(metrics_, name, kind)) return;
  data::SeriesRef key{entity, std::string(name)};
  auto it = store_.find(key);
  // Capacity is worked out only when a ring is created; a ring already in the store keeps its size
  // even if the limits differ by then.
  if (it == store_.end()) it = store_.emplace(std::move(key), data::Ring(ringCapacity(limits_, kind))).first;
  it->second.Add(data::Point{at_, v});
}

void recorder::machine() {
  // A CPU share is a ratio of two counter differences, so it needs a previous sample but no
  // elapsed time. CPUs are paired by name, and one that was absent last time gets no point yet.
  if (before_ != nullptr) {
    put(w_.host, "cpu.utilisation", cpuShare(now_.stat.total, before_->stat.total));
    std::unordered_map<std::string_view, const cpuTimes*> prev;
    for (const namedCPU& c : before_->stat.cpus) prev.emplace(c.name, &c.times);
    for (const namedCPU& c : now_.stat.cpus) {
      auto it = prev.find(c.name);
      if (it != prev.end()) put(ref("localhost/cpu", c.name), "cpu.utilisation", cpuShare(c.times, *it->second));
    }
  }

  const memInfo& m = now_.mem;
  // Capping at the total keeps the unsigned subtraction from wrapping when more is reported
  // available than exists; used is then 0. Swap below is treated the same way.
  uint64_t used = m.total - std::min(m.total, m.available);
  if (m.total > 0) {
    double share = double(used) * 100 / double(m.total);
    put(w_.host, "memory.utilisation", share);
    put(ref("localhost/memory", "memory"), "memory.utilisation", share);
  }
  model::EntityRef mem = ref("localhost/memory", "memory");
  put(mem, "memory.used", double(used));
  put(mem, "memory.available", double(m.available));
  put(mem, "swap.used", double(m.swapTotal - std::min(m.swapTotal, m.swapFree)));

  for (const filesystem& f : now_.fss) {
    if (f.usageErr) continue;
    model::EntityRef r = ref("localhost/filesystem", f.id);
    put(r, "fs.used", double(f.usage.used));
    // The divisor is used plus available, not the size of the filesystem, so space held back from
    // ordinary users does not count. With 30 used and 70 available the share is 30 percent.
    uint64_t sum = f.usage.used + f.usage.avail;
    put(r, "fs.utilisation", sum == 0 ? 0 : double(f.usage.used) * 100 / double(sum));
  }
  devices();
}

void recorder::devices() {
  if (before_ == nullptr || !(elapsed_ > 0)) return;
  auto rate = [&](const model::EntityRef& r, std::string_view name, uint64_t now, uint64_t before) {
    // A counter that went down leaves a gap instead of a negative rate; an unchanged one records
    // 0.
    if (now >= before) put(r, name, double(now - before) / elapsed_);
  };
  std::unordered_map<std::string_view, const ioCounters*> disks;
  for (const disk& d : before_->disks) disks.emplace(d.name, &d.io);
  for (const disk& d : now_.disks) {
    auto it = disks.find(d.name);
    if (it == disks.end()) continue;
    const ioCounters& was = *it->second;
    model::EntityRef r = ref("disk", d.name);
    rate(r, "disk.read", d.io.read, was.read);
    rate(r, "disk.write", d.io.written, was.written);
    if (d.io.busy >= was.busy) {
      put(r, "disk.utilisation", std::min(100.0, (d.io.busy - was.busy).Seconds() * 100 / elapsed_));
    }
  }
  std::unordered_map<std::string_view, const netCounters*> nics;
  for (const nic& n : before_->nics) nics.emplace(n.name, &n.io);
  for (const nic& n : now_.nics) {
    auto it = nics.find(n.name);
    if (it == nics.end()) continue;
    model::EntityRef r = ref("interface", n.name);
    rate(r, "net.receive", n.io.rx, it->second->rx);
    rate(r, "net.transmit", n.io.tx, it->second->tx);
  }
}

void recorder::processes() {
  // Keyed by pid and start time, so a new process under a reused pid is not measured against its
  // predecessor. The entity reference holds the pid alone, so its points still go into the same
  // ring.
  std::map<procKey, uint64_t> prev;
  if (before_ != nullptr) {
    for (const process& p : before_->procs) prev.emplace(procKey{p.pid, p.start}, p.cpu);
  }
  double n = now_.stat.cpus.empty() ? 1 : double(now_.stat.cpus.size());
  // The ticks the whole machine could have spent, at 100 a second per CPU. Over 2 s on 4 CPUs that
  // is 800, so a process that used 200 gets 25 percent. With no CPUs listed, one is assumed.
  double d = 100 * elapsed_ * n;
  for (const process& p : now_.procs) {
    model::EntityRef r = ref("process", base::Itoa(p.pid));
    put(r, "process", "memory.rss", double(p.rss) * double(pageSize_));
    if (before_ == nullptr || !(d > 0)) continue;
    auto it = prev.find(procKey{p.pid, p.start});
    if (it == prev.end() || p.cpu < it->second) continue;
    put(r, "process", "cpu.utilisation", std::min(100.0, double(p.cpu - it->second) * 100 / d));
  }
}

void recorder::prune() {
  // The whole ring goes with the entity, so one that returns later starts with an empty history.
  std::erase_if(store_, [&](const auto& kv) { return !w_.ents.contains(kv.first.Entity); });
}

}  // namespace vantrel::localhost
