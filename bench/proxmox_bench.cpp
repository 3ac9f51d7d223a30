// The proxmox module's world build and RRD fan-out.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/yaml.h"
#include "modules/proxmox/module.h"
#include "sdk/module/recording_sink.h"
#include "tools/fakeproxmox/cluster.h"

namespace {

using namespace vantrel;

// 5,000 guests on 50 nodes, with each node's storage and a shared one.
void BM_ProxmoxWorld(benchmark::State& state) {
  std::vector<proxmox::statusEntry> status = {{"cluster", "lab", "", 1, 50}};
  std::vector<proxmox::resource> rows;
  for (int n = 1; n <= 50; n++) {
    std::string node = base::Sprintf("pve%d", n);
    status.push_back({"node", node, base::Sprintf("10.0.0.%d", n), 0, 0});
    proxmox::resource r;
    r.Type = "node";
    r.Node = node;
    r.Status = "online";
    rows.push_back(r);
    proxmox::resource s;
    s.Type = "storage";
    s.Node = node;
    s.Storage = "local";
    s.Status = "available";
    rows.push_back(s);
    // push_back copied s, so changing it now leaves the local row alone. The ceph row is added
    // once per node, 50 times in all, which makes 150 rows before the guests.
    s.Storage = "ceph";
    s.Shared = 1;
    rows.push_back(s);
  }
  for (int i = 0; i < 5000; i++) {
    proxmox::resource g;
    // Since 50 is even, the guests of one node are all of one type: pve1 gets i = 0, 50, 100 and
    // so on, all qemu. The stopped ones gather likewise on pve10, pve20, pve30, pve40 and pve50.
    g.Type = i % 2 ? "lxc" : "qemu";
    g.VMID = 100 + i;
    g.Node = base::Sprintf("pve%d", 1 + i % 50);
    g.Name = base::Sprintf("guest%d", i);
    g.Status = i % 10 == 9 ? "stopped" : "running";
    g.Tags = "web;prod";
    g.CPU = 0.1;
    g.Mem = 1e9;
    rows.push_back(g);
  }
  model::ModuleID id("pve");
  for (auto _ : state) {
    proxmox::built w = proxmox::buildWorld(id, status, rows, 5000, {});
    benchmark::DoNotOptimize(w.ents.size());
  }
}
BENCHMARK(BM_ProxmoxWorld)->Unit(benchmark::kMillisecond);

// One query over 1,000 uncached guests against the stand-in answering each
// rrddata request after 5 ms; reports the most requests in flight.
void BM_RRDQuery(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vtpvebenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto c = fakeproxmox::Cluster::Start({.guests = 1112, .nodes = 10});
  if (!c || (*c)->WriteFiles(dir)) {
    state.SkipWithError("no stand-in cluster");
    return;
  }
  // Moves only when advanced below, and is declared before the module, which holds a pointer to
  // it, so it is destroyed after it.
  base::FakeClock clock(std::chrono::system_clock::now());
  proxmox::Module m(&clock);
  auto opts = yaml::Parse("options: {url: '" + (*c)->URL() + "', token_id: '" + fakeproxmox::kTokenID +
                          "', secret_file: '" + dir + "/secret', ca_file: '" + dir + "/ca.pem'}\n");
  if (!opts || m.Configure(base::Background(), {model::ModuleID("pve"), 1, opts->Find("options")})) {
    state.SkipWithError("not configured");
    return;
  }
  {
    // The module runs until something reaches the sink and is then cancelled. run is declared
    // last, so it is joined first, while the sink still exists.
    module::RecordingSink sink;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread run([&, ctx = ctx] { (void)m.Run(ctx, sink); });
    while (sink.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  }
  data::SeriesQuery q;
  q.Metrics = {"cpu.utilisation", "net.receive"};
  // Of 1,112 guests, 111 are skipped, which leaves 1,001; the loop ends once it has 1,000.
  for (int i = 0; i < 1112 && q.Entities.size() < 1000; i++) {
    if (i % 10 == 9) continue;  // stopped
    q.Entities.push_back(*model::NewEntityRef("pve", i % 2 ? "container" : "proxmox/vm", base::Sprintf("lab/%d", 100 + i)));
  }
  (*c)->SetRRDDelay(std::chrono::milliseconds(5));
  for (auto _ : state) {
    state.PauseTiming();
    clock.Advance(std::chrono::seconds(61));  // nothing cached
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now());
    q.Window = {now - std::chrono::minutes(30), now};
    state.ResumeTiming();
    auto got = m.QuerySeries(base::Background(), q);
    // 1,000 entities times two metrics make 2,000 series; any other number ends the run.
    if (!got || got->size() != 2000) {
      state.SkipWithError(got ? "short answer" : got.error().Text().c_str());
      // Leaves the loop instead of returning, so the directory is still removed.
      break;
    }
  }
  state.counters["max_in_flight"] = (*c)->MaxInFlight();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RRDQuery)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
