/*
 * Times one poll of a localhost Module, first over the running machine's own root and then over a
 * generated tree of proc and etc files. Both benchmarks configure a Module and hand it to
 * pollLoop, which does two untimed polls and then times the rest through steadyPoll. Time is
 * passed into poll as arguments, so the loop moves both clocks by hand and never sleeps. A failed
 * Configure, or an error in Health after the loop, marks the run as failed.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "base/yaml.h"
#include "modules/localhost/module.h"

namespace {

namespace fs = std::filesystem;
using vantrel::base::Sprintf;
using vantrel::localhost::Module;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // Binary mode and the string's own length keep the NUL bytes of a cmdline intact; the temporary
  // stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A machine of 8 CPUs and n processes under a fresh temporary folder.
fs::path makeFixture(int n) {
  std::string tmpl = (fs::temp_directory_path() / "localhost-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, hence the writable buffer.
  fs::path root = ::mkdtemp(tmpl.data());
  // The total line is the sum of the eight CPU lines below: 8 * 100 = 800, 8 * 50 = 400, 8 * 800 =
  // 6400, 8 * 10 = 80. Change them together.
  std::string stat = "cpu  800 0 400 6400 80 0 0 0 0 0\n";
  for (int c = 0; c < 8; c++) stat += Sprintf("cpu%d 100 0 50 800 10 0 0 0 0 0\n", c);
  put(root / "proc/stat", stat + "btime 1700000000\n");
  put(root / "proc/meminfo", "MemTotal: 16318412 kB\nMemAvailable: 8000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  put(root / "proc/sys/kernel/hostname", "bench\n");
  put(root / "proc/sys/kernel/osrelease", "6.1.0\n");
  put(root / "etc/passwd", "root:x:0:0::/root:/bin/sh\nuser:x:1000:1000::/home/user:/bin/sh\n");
  for (int i = 0; i < n; i++) {
    int pid = 100 + i;
    fs::path dir = root / "proc" / std::to_string(pid);
    // Worker 100 gets pid 200, user time 100 % 97 = 3, start time 600 and 300 resident pages.
    // Nothing rewrites these files, so later polls read the same counters.
    put(dir / "stat", Sprintf("%d (worker-%d) S 1 %d %d 0 -1 4194304 10 0 0 0 %d 3 0 0 20 0 1 0 %d 100000 %d 0 1 1 0\n",
                              pid, i, pid, pid, i % 97, 500 + i, 200 + i));
    // Odd workers get uid 1000 and even ones 0, the two users in etc/passwd above.
    put(dir / "status", Sprintf("Name:\tworker-%d\nUid:\t%d\t%d\t%d\t%d\n", i, i % 2 * 1000, 0, 0, 0));
    put(dir / "cmdline", Sprintf("/usr/bin/worker%c--id=%d%c", '\0', i, '\0'));
    // Fifty services share the workers: 6 each at 300 processes, 40 each at 2000.
    put(dir / "cgroup", Sprintf("0::/system.slice/worker%d.service\n", i % 50));
  }
  return root;
}

vantrel::module::Config config(const std::string& root) {
  auto doc = vantrel::yaml::Parse("options:\n  root: " + root + "\n");
  return vantrel::module::Config{"bench", 1, doc->Find("options")};
}

// One steady poll; a function of its own so that callgrind can count it alone
// (--toggle-collect='*steadyPoll*').
[[gnu::noinline]] size_t steadyPoll(Module& m, std::chrono::system_clock::time_point wall,
                                    std::chrono::steady_clock::time_point steady) {
  auto cs = m.poll(vantrel::base::Background(), wall, steady);
  benchmark::DoNotOptimize(cs);
  return cs.Upserts.size();
}

void pollLoop(benchmark::State& state, Module& m) {
  // Read once and then stepped by exactly a second per poll, so the interval a poll sees does not
  // depend on how long the last one took.
  auto wall = std::chrono::system_clock::now();
  auto steady = std::chrono::steady_clock::now();
  // The first poll reads every process's details and the second starts the
  // rate series; the loop measures the steady ones.
  for (int i = 0; i < 2; i++) {
    wall += std::chrono::seconds(1);
    steady += std::chrono::seconds(1);
    benchmark::DoNotOptimize(m.poll(vantrel::base::Background(), wall, steady));
  }
  size_t upserts = 0;
  for (auto _ : state) {
    wall += std::chrono::seconds(1);
    steady += std::chrono::seconds(1);
    upserts = steadyPoll(m, wall, steady);
  }
  auto found = m.Search(vantrel::base::Background(), "", 1 << 30);
  state.counters["entities"] = double(found ? found->size() : 0);
  state.counters["upserts_last"] = double(upserts);
  if (!m.Health().Err.ok()) state.SkipWithError(m.Health().Err.Text().c_str());
}

// One poll of the machine running the benchmark.
void BM_PollLive(benchmark::State& state) {
  Module m;
  if (m.Configure(vantrel::base::Background(), config("/"))) return state.SkipWithError("configure");
  pollLoop(state, m);
}
BENCHMARK(BM_PollLive)->Unit(benchmark::kMillisecond);

// One poll of a fixture machine with state.range(0) processes.
void BM_PollFixture(benchmark::State& state) {
  fs::path root = makeFixture(int(state.range(0)));
  {
    // The enclosing block destroys the module before its folder is removed. The callback returns
    // fixed usage figures, so the host's real filesystems do not sway the result.
    Module m({[](const std::string&) -> vantrel::base::Result<vantrel::localhost::fsUsage> {
                return vantrel::localhost::fsUsage{100, 40, 60};
              },
              {},
              nullptr});
    if (m.Configure(vantrel::base::Background(), config(root.string()))) {
      state.SkipWithError("configure");
    } else {
      pollLoop(state, m);
    }
  }
  // Reached after a failed Configure too, since that branch does not return.
  fs::remove_all(root);
}
BENCHMARK(BM_PollFixture)->Arg(300)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
