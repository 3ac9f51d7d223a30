// The localhost module's systemd units and journal: listing over a private
// bus against the fake manager, the judgement, and journal lines to events.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/format.h"
#include "base/testing/session_bus.h"
#include "base/yaml.h"
#include "modules/localhost/fake_manager_test.h"
#include "modules/localhost/module.h"
#include "modules/localhost/systemd_bus.h"

namespace {

using namespace vantrel;
using namespace vantrel::localhost;
using base::Sprintf;

const timePoint t0 = timePoint(std::chrono::seconds(1'700'000'000));

// A private bus with the fake manager listing n units, half of them services.
struct managed {
  std::unique_ptr<base::SessionBus> bus;
  std::unique_ptr<base::BusPeer> peer;
  fake::manager mgr;
  std::shared_ptr<localhost::system> sys;
  // The units are in mgr before the peer starts, so the first request already finds all n of them.
  // The peer's handler keeps this, so a managed must stay where it was built.
  explicit managed(int n) {
    bus = std::move(*base::SessionBus::StartSystem({"org.freedesktop.systemd1"}));
    std::filesystem::create_directories(bus->Dir() + "/marker");
    for (int i = 0; i < n; i++) {
      std::string name = Sprintf(i % 2 ? "unit%d.socket" : "unit%d.service", i);
      mgr.units.push_back(unitReply{name, "bench", "loaded", "active", "running", "", Sprintf("/unit/u%d", i), 0, "", ""});
    }
    peer = std::move(*base::BusPeer::Start(bus->Address(), "org.freedesktop.systemd1",
                                           [this](sd_bus_message* m) { return mgr.handle(m); }));
    sys = liveSystem({bus->Dir() + "/marker", bus->Address()});
  }
};

// Each iteration makes a new watcher, so no read can draw on an earlier one; building and
// destroying it is timed too.
void BM_UnitsFirstPoll(benchmark::State& state) {
  managed m(1000);
  for (auto _ : state) {
    unitWatcher w(m.sys.get(), {"service", "socket"}, base::Hour);
    auto list = w.read(base::Background(), t0);
    if (list.size() != 1000) state.SkipWithError(w.note().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_UnitsFirstPoll)->Unit(benchmark::kMillisecond);

// One watcher serves the whole run, and its first read comes before the loop, untimed. Each poll
// in the loop passes a time one second later than the last.
void BM_UnitsSteadyPoll(benchmark::State& state) {
  managed m(1000);
  unitWatcher w(m.sys.get(), {"service", "socket"}, base::Hour);
  (void)w.read(base::Background(), t0);
  int calls = 0;
  for (auto _ : state) {
    auto list = w.read(base::Background(), t0 + std::chrono::seconds(++calls));
    benchmark::DoNotOptimize(list);
  }
  std::lock_guard g(m.mgr.mu);
  // The counts cover the whole run, the untimed first read included, so one call more than 1500
  // from a steady poll fails the run.
  int getAll = 0;
  for (const auto& [k, v] : m.mgr.getAll) getAll += v;
  if (getAll != 1500) state.SkipWithError("steady polls fetched properties");
}
BENCHMARK(BM_UnitsSteadyPoll)->Unit(benchmark::kMillisecond);

void BM_Judge(benchmark::State& state) {
  std::vector<unit> list;
  for (int t = 0; t < 100; t++) {
    unit u;
    u.Name = Sprintf("t%d.target", t);
    u.ActiveState = "active";
    // The names wrap at 1900, the number of services added below, so each one is in the list: t18
    // ends at s1899.service and t19 starts again at s0.service.
    for (int w = 0; w < 100; w++) u.props.deps.soft.push_back(Sprintf("s%d.service", (t * 100 + w) % 1900));
    list.push_back(std::move(u));
  }
  for (int s = 0; list.size() < 2000; s++) {
    unit u;
    u.Name = Sprintf("s%d.service", s);
    u.ActiveState = s % 3 ? "active" : "inactive";
    u.props.triggeredBy = {"none.timer"};
    list.push_back(std::move(u));
  }
  stopNotes stops{{"s5.service", t0}};
  for (auto _ : state) {
    judgeAll(list, stops);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_Judge)->Unit(benchmark::kMicrosecond);

void BM_JournalLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; i++) {
    lines.push_back(Sprintf(
        "{\"__CURSOR\":\"s=0123456789abcdef0123456789abcdef;i=%x;b=0123456789abcdef0123456789abcdef;m=%x;t=%x\","
        "\"__REALTIME_TIMESTAMP\":\"%d\",\"PRIORITY\":\"%d\",\"_PID\":\"%d\",\"_SYSTEMD_UNIT\":\"app%d.service\","
        "\"SYSLOG_IDENTIFIER\":\"app\",\"MESSAGE\":\"request %d failed: connection reset by peer\"}\n",
        i, i, i, int64_t(1'700'000'000'000'000) + i, i % 5, 1000 + i % 50, i % 50, i));
  }
  Module m(Module::parts{statfs, {}, nullptr, nullptr, 30 * base::Second});
  auto opts = yaml::Parse("processes: false\n");
  (void)m.Configure(base::Background(), module::Config{"bench", 1, *opts});
  std::vector<journalEntry> batch;
  for (auto _ : state) {
    size_t events = 0;
    for (const std::string& l : lines) {
      auto e = parseJournalEntry(l);
      if (e) batch.push_back(std::move(*e));
      // Full batches go to the module as they fill, and the call after the loop takes the rest:
      // 100,000 parsed lines make 390 batches of 256 and one of 160. A line that doesn't parse is
      // left out.
      if (batch.size() == 256) {
        events += m.logged(batch).Events.size();
        batch.clear();
      }
    }
    events += m.logged(batch).Events.size();
    batch.clear();
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_JournalLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
