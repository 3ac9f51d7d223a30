/*
 * Checks the sizing, share and lookup functions on plain values, then the recorder on a fixture
 * tree of /proc files. Poller runs the chain from reader to world to recorder and keeps the store
 * and the last sample between polls. The fixture tests rewrite files between polls, so each
 * expected value follows from the difference between the old and new contents. Wall time and
 * steady time are set separately, which lets a test stop or reverse one while the other advances.
 */
#include "modules/localhost/series.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/format.h"
#include "modules/localhost/testtree_test.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;
using base::Duration;

// The first limits divide evenly: 3600 s / 2 s = 1800 and 300 s / 2 s = 150, both under their
// caps. The remote shares the process history, while the host takes the long one.
TEST(Series, RingCapacityAndCap) {
  seriesLimits defaults{2 * base::Second, base::Hour, 5 * base::Minute};
  EXPECT_EQ(ringCapacity(defaults, "host"), 1800);
  EXPECT_EQ(ringCapacity(defaults, "process"), 150);
  EXPECT_EQ(ringCapacity(defaults, "localhost/remote"), 150);
  EXPECT_EQ(capNote(defaults), "");

  // A history as long as one interval still keeps a point.
  seriesLimits one{2 * base::Second, base::Hour, 2 * base::Second};
  EXPECT_EQ(ringCapacity(one, "process"), 1);

  // 24 h at 100 ms would be 864,000 points a series.
  seriesLimits fast{100 * base::Millisecond, 24 * base::Hour, 24 * base::Hour};
  EXPECT_EQ(ringCapacity(fast, "disk"), kMachineRingCap);
  EXPECT_EQ(ringCapacity(fast, "process"), kProcessRingCap);
  // The note prints the cap as plain digits, without the separator used in the source.
  EXPECT_NE(capNote(fast).find("86400"), std::string::npos) << capNote(fast);
}

// Each reading is busy, then total, with the current one first. The last case has busy growing by
// 300 while total grows by 100, which would be 300 percent without the cap.
TEST(Series, CPUShare) {
  struct {
    cpuTimes now, before;
    double want;
  } cases[] = {
      {{50, 100}, {0, 0}, 50},     {{50, 100}, {50, 100}, 0},  // no progress: 0, not a gap
      {{40, 200}, {50, 100}, 0},                               // busy went down
      {{60, 90}, {50, 100}, 0},                                // total went down
      {{300, 200}, {0, 100}, 100},                             // never above 100
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpuShare(c.now, c.before), c.want) << c.now.busy << "/" << c.now.total;
}

TEST(Series, Applies) {
  EXPECT_TRUE(applies(metricTable(), "cpu.utilisation", "process"));
  EXPECT_FALSE(applies(metricTable(), "memory.rss", "host"));
  // An unknown name applies to no kind, so a recorder would drop it silently.
  EXPECT_FALSE(applies(metricTable(), "no.such", "host"));
  EXPECT_EQ(metricTable().size(), 13u);
  EXPECT_EQ(unitOf(metricTable(), "disk.read"), "bytes_per_second");
}

// Builds one line in the layout of /proc/<pid>/stat. System time is fixed at 0, so utime alone is
// the CPU used; utime and start are in ticks, rss in pages. The name stands in parentheses and may
// itself contain spaces and parentheses, as one caller tries.
std::string pidStat(int64_t pid, std::string_view comm, int64_t ppid, uint64_t utime, uint64_t start, uint64_t rss) {
  return base::Sprintf("%d (%s) S %d %d %d 0 -1 4194304 10 0 0 0 %d 0 0 0 20 0 1 0 %d 100000 %d 0 1 1 0\n", pid, comm,
                       ppid, pid, pid, utime, start, rss);
}

// Polls a fixture copy the way the module does: read, build, record.
struct Poller {
  testtree::Tree tree;
  reader rd = testtree::newReader(tree.root.string());
  seriesStore store;
  seriesLimits limits{2 * base::Second, base::Hour, 5 * base::Minute};
  std::shared_ptr<sample> last;
  world w;
  std::chrono::steady_clock::time_point steady{};

  // One poll at wall second sec and steady time advanced by step.
  void poll(int64_t sec, std::chrono::nanoseconds step = 2s) {
    // The sample's steady time is overwritten with this counter, so rates divide by exactly the
    // step given and not by the test's real running time.
    steady += step;
    auto s = rd.read(timePoint(std::chrono::seconds(sec)));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    (*s)->steady = steady;
    w = buildWorld(buildInput{"m", false, {}}, **s);
    // last is still the previous sample here, or null on the first poll; it is replaced only after
    // recording.
    recorder(store, metricTable(), limits, 4096, w, **s, last.get()).record();
    last = *s;
  }
  // Nothing returned means the series does not exist, which differs from an existing series with
  // no points. The window spans all time, so the whole ring comes back.
  std::optional<std::vector<data::Point>> points(std::string_view kind, std::string_view native, std::string_view m) {
    auto it = store.find(data::SeriesRef{*model::NewEntityRef("m", kind, native), std::string(m)});
    if (it == store.end()) return std::nullopt;
    return it->second.In(data::TimeWindow{{}, model::TimePoint::max()});
  }
  // Returns nothing both for a missing series and for an empty one, which is how the tests assert
  // that no value was recorded.
  std::optional<double> newest(std::string_view kind, std::string_view native, std::string_view m) {
    auto p = points(kind, native, m);
    if (!p || p->empty()) return std::nullopt;
    return p->back().V;
  }
};

TEST(Series, PollsOnRewrittenFixture) {
  Poller p;
  p.poll(100);
  // First poll: memory, swap, filesystems and resident memory only.
  EXPECT_EQ(p.newest("localhost/memory", "memory", "memory.available"), 8000000.0 * 1024);
  EXPECT_TRUE(p.newest("host", "box", "memory.utilisation").has_value());
  EXPECT_EQ(p.newest("localhost/memory", "memory", "swap.used"), 97148.0 * 1024);
  EXPECT_EQ(p.newest("localhost/filesystem", "dm-0", "fs.utilisation"), 40);
  EXPECT_EQ(p.newest("localhost/filesystem", "sda1", "fs.used"), std::nullopt) << "its usage failed";
  EXPECT_EQ(p.newest("process", "100", "memory.rss"), 200.0 * 4096);
  // The remaining checks of this poll cover metrics that need a previous sample, so not even a 0
  // may appear.
  EXPECT_EQ(p.newest("host", "box", "cpu.utilisation"), std::nullopt);
  EXPECT_EQ(p.newest("disk", "sda", "disk.read"), std::nullopt);
  EXPECT_EQ(p.newest("interface", "eth0", "net.receive"), std::nullopt);
  EXPECT_EQ(p.newest("process", "100", "cpu.utilisation"), std::nullopt);

  // Second poll, 2 s later: counters move, wlan0's receive counter resets,
  // pid 200 is a new process under a reused id, pid 1 claims more CPU than
  // there is.
  p.tree.write("proc/stat",
               "cpu  200 0 50 900 50 0 0 0 7 7\ncpu0 60 0 30 400 10 0 0 0 0 0\n"
               "cpu1 140 0 20 500 40 0 0 0 0 0\nbtime 1700000000\n");
  // The sectors read rise by 4000 and the busy time by 1000 ms, while the sectors written stay
  // put. The write rate is therefore a recorded 0, not a gap.
  p.tree.write("proc/diskstats", "   8       0 sda 100 0 6000 0 50 0 4000 0 0 1300 0 0 0 0 0\n");
  p.tree.write("proc/net/dev",
               "h1\nh2\n  eth0: 125456 1000 0 0 0 0 0 0 654321 900 0 0 0 0 0 0\n"
               " wlan0: 5 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n");
  // 9000 ticks is far beyond the 400 that two CPUs offer in 2 s, so the share must be held at 100.
  p.tree.write("proc/1/stat", pidStat(1, "systemd", 0, 9000, 10, 3000));
  p.tree.write("proc/100/stat", pidStat(100, "my (odd) cmd", 1, 110, 500, 300));
  // The start time 901 is what sets this process apart from the earlier holder of pid 200.
  p.tree.write("proc/200/stat", pidStat(200, "orphan", 1, 5, 901, 10));
  p.poll(102);

  EXPECT_EQ(p.newest("host", "box", "cpu.utilisation"), 50);           // busy +100 of total +200
  EXPECT_EQ(p.newest("localhost/cpu", "cpu0", "cpu.utilisation"), 0);  // no progress: a 0 point
  EXPECT_EQ(p.newest("localhost/cpu", "cpu1", "cpu.utilisation"), 50);
  EXPECT_EQ(p.newest("disk", "sda", "disk.read"), 4000.0 * 512 / 2);
  EXPECT_EQ(p.newest("disk", "sda", "disk.write"), 0);
  EXPECT_EQ(p.newest("disk", "sda", "disk.utilisation"), 50);  // 1 s busy of 2
  // eth0 received 2000 more bytes in 2 s.
  EXPECT_EQ(p.newest("interface", "eth0", "net.receive"), 1000);
  EXPECT_EQ(p.newest("interface", "wlan0", "net.receive"), std::nullopt) << "counter reset";
  EXPECT_EQ(p.newest("interface", "wlan0", "net.transmit"), 0);
  // Process 100: 100 ticks over 2 s on 2 CPUs is a quarter of the machine.
  EXPECT_EQ(p.newest("process", "100", "cpu.utilisation"), 25);
  EXPECT_EQ(p.newest("process", "1", "cpu.utilisation"), 100);
  EXPECT_EQ(p.newest("process", "200", "cpu.utilisation"), std::nullopt) << "reused process id";
  // Resident memory is a level and needs no earlier reading, so the new process has it at once.
  EXPECT_EQ(p.newest("process", "200", "memory.rss"), 10.0 * 4096);

  // Third poll: sda's counters reset; the fourth compares with the new values.
  p.tree.write("proc/diskstats", "   8       0 sda 1 0 2 0 5 0 40 0 0 3 0 0 0 0 0\n");
  p.poll(104);
  // The one point is from the second poll; the third added none, since each of these counters went
  // down.
  EXPECT_EQ(p.points("disk", "sda", "disk.read")->size(), 1u) << "no point across a reset";
  EXPECT_EQ(p.points("disk", "sda", "disk.utilisation")->size(), 1u);
  p.tree.write("proc/diskstats", "   8       0 sda 1 0 10 0 5 0 40 0 0 3 0 0 0 0 0\n");
  p.poll(106);
  // The reading taken after the reset is the new baseline: 10 - 2 = 8 sectors over 2 s.
  EXPECT_EQ(p.newest("disk", "sda", "disk.read"), 8.0 * 512 / 2);
  EXPECT_EQ(p.points("disk", "sda", "disk.read")->size(), 2u);
  // By now the previous sample holds the same pid and start time, so an idle process gets a 0.
  EXPECT_EQ(p.newest("process", "200", "cpu.utilisation"), 0);
  // One point from each of the four polls, the first included.
  EXPECT_EQ(p.points("process", "100", "memory.rss")->size(), 4u);

  // A process that exits loses its series.
  std::filesystem::remove_all(p.tree.root / "proc/100");
  p.poll(108);
  // The ring itself is gone, not just without a new point: pruning removes it once the world no
  // longer has the process.
  EXPECT_EQ(p.points("process", "100", "memory.rss"), std::nullopt);
}

// The counters move but the steady clock stands still, then runs backwards. Dividing would give an
// infinite or negative rate, so no rate may be recorded in either case.
TEST(Series, NoRatesWithoutElapsedSteadyTime) {
  Poller p;
  p.poll(100);
  p.tree.write("proc/net/dev", "h1\nh2\n  eth0: 200000 1000 0 0 0 0 0 0 654321 900 0 0 0 0 0 0\n");
  p.tree.write("proc/100/stat", pidStat(100, "cmd", 1, 500, 500, 200));
  p.poll(102, 0s);
  EXPECT_EQ(p.newest("interface", "eth0", "net.receive"), std::nullopt);
  EXPECT_EQ(p.newest("process", "100", "cpu.utilisation"), std::nullopt);
  EXPECT_TRUE(p.newest("host", "box", "cpu.utilisation").has_value()) << "counter shares need no time";
  p.poll(103, -1s);
  EXPECT_EQ(p.newest("interface", "eth0", "net.receive"), std::nullopt);
}

// Both polls carry wall second 100 although steady time moves on. The second reading of 999 pages
// must neither add a point nor replace the first.
TEST(Series, SameSampleTimeKeepsTheFirstPoint) {
  Poller p;
  p.poll(100);
  p.tree.write("proc/100/stat", pidStat(100, "cmd", 1, 10, 500, 999));
  p.poll(100);
  auto pts = p.points("process", "100", "memory.rss");
  ASSERT_EQ(pts->size(), 1u);
  EXPECT_EQ(pts->front().V, 200.0 * 4096);
}

}  // namespace
}  // namespace vantrel::localhost
