// The real program under a private Xvfb through the stand-in SDL3: the first
// frame of --bench-start (the manual time; counter data_ms is when every
// module's data was drawn) over the demo and over a static CSV of twelve
// hosts, and the idle cost of a settled window over that CSV: the share of
// one core and the wake-ups a second across twenty seconds, the same with
// the key tour's card open over it (Shift+F1 through xdotool), and over the
// default configuration (goals: first frame within 300 ms, median of five;
// idle within 1 % of a core and 8 wake-ups a second over the CSV, 2 % with
// the tour's card and over the defaults). And how long the program takes to
// end after Ctrl+Q once it has run two minutes with its modules busy, over
// the demo and over the default configuration (goal: 300 ms).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/testing/child.h"
#include "base/testing/procstat.h"
#include "base/testing/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A private home with the CSV and a configuration of one file source over
// it, and a private X server; the environment points at both.
struct rig {
  rig() {
    char tmpl[] = "/tmp/vantrel-start-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::copy_file(std::string(VANTREL_TESTDATA) + "/idle_hosts.csv", dir + "/hosts.csv");
    config = dir + "/config.yaml";
    std::ofstream(config) << "modules:\n  - kind: file\n    name: fixture\n    options:\n      rescan: 5s\n"
                          << "      files:\n        - path: " << dir
                          << "/hosts.csv\n          entities: {kind: host, id: name, name: label}\n";
    auto started = vantrel::base::Xvfb::Start(1400, 900);
    if (!started) {
      err = started.error().Text();
      return;
    }
    x = std::move(*started);
    setenv("DISPLAY", x->Display().c_str(), 1);
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
    setenv("HOME", dir.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
  }
  ~rig() {
    x.reset();
    fs::remove_all(dir);
  }
  std::string dir, config, err;
  std::unique_ptr<vantrel::base::Xvfb> x;
};

double millis(const std::string& n, const std::string& unit) { return std::stod(n) * (unit == "s" ? 1000 : 1); }

void BM_StartFirstFrame(benchmark::State& state, bool demo) {
  rig r;
  if (!r.err.empty()) return state.SkipWithError(("no Xvfb: " + r.err).c_str());
  std::vector<std::string> argv{VANTREL_PROGRAM};
  if (demo) argv.push_back("--demo");
  else argv.insert(argv.end(), {"--config", r.config});
  argv.push_back("--bench-start");
  const std::regex times("bench-start: first frame at ([0-9.]+)(m?s); every module's data drawn at ([0-9.]+)(m?s)");
  double data = 0;
  for (auto _ : state) {
    auto child = vantrel::base::Child::Start(argv);
    if (!child) return state.SkipWithError(child.error().Text().c_str());
    int code = (*child)->Wait(60s);
    std::string log = (*child)->Log();
    std::smatch m;
    if (code != 0 || !std::regex_search(log, m, times)) return state.SkipWithError(log.c_str());
    state.SetIterationTime(millis(m[1], m[2]) / 1000);
    data += millis(m[3], m[4]);
  }
  state.counters["data_ms"] = data / double(state.iterations());
}
BENCHMARK_CAPTURE(BM_StartFirstFrame, demo, true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartFirstFrame, csv, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The first line a shell command prints.
std::string firstLine(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    if (fgets(buf, sizeof buf, p)) out = buf;
    pclose(p);
  }
  return out.substr(0, out.find('\n'));
}

// The process's share of one core and its wake-ups a second over span,
// as the iteration's time and counters.
void measureIdle(benchmark::State& state, pid_t pid, std::chrono::seconds span, bool allWakeups) {
  auto a = vantrel::base::UsageOf(pid);
  auto began = steady::now();
  std::this_thread::sleep_for(span);
  auto b = vantrel::base::UsageOf(pid);
  double seconds = std::chrono::duration<double>(steady::now() - began).count();
  state.SetIterationTime(seconds);
  state.counters["cpu_percent"] = 100.0 * double(b.ticks - a.ticks) / double(sysconf(_SC_CLK_TCK)) / seconds;
  if (allWakeups) state.counters["wakeups_per_s"] = double(b.sleeps - a.sleeps) / seconds;
  state.counters["main_wakeups_per_s"] = double(b.mainSleeps - a.mainSleeps) / seconds;
}

enum class idleCase { csv, tour, defaults };

// Settled: the first frame is logged and, two seconds in a row, the main
// thread slept at most six times and the process used at most one tick.
// With tour, the key tour's card is opened once the window is up. With
// defaults, the window over the default configuration (this machine, the
// program itself) in a home of its own.
void BM_IdleTwentySeconds(benchmark::State& state, idleCase what) {
  rig r;
  if (!r.err.empty()) return state.SkipWithError(("no Xvfb: " + r.err).c_str());
  if (what == idleCase::tour && firstLine("command -v xdotool").empty())
    return state.SkipWithError("no xdotool to open the tour");
  std::vector<std::string> argv{VANTREL_PROGRAM};
  if (what != idleCase::defaults) argv.insert(argv.end(), {"--config", r.config});
  for (auto _ : state) {
    auto child = vantrel::base::Child::Start(argv);
    if (!child) return state.SkipWithError(child.error().Text().c_str());
    pid_t pid = (*child)->Pid();
    auto settle = [&] {
      int calm = 0;
      for (auto until = steady::now() + 90s; calm < 2 && steady::now() < until;) {
        auto a = vantrel::base::UsageOf(pid);
        std::this_thread::sleep_for(1s);
        auto b = vantrel::base::UsageOf(pid);
        bool drawn = (*child)->Log().find("msg=\"first frame\"") != std::string::npos;
        calm = drawn && b.mainSleeps - a.mainSleeps <= 6 && b.ticks - a.ticks <= 1 ? calm + 1 : 0;
      }
      return calm >= 2;
    };
    if (!settle()) return state.SkipWithError("not settled in 90 s");
    if (what == idleCase::tour) {
      std::string id = firstLine("xdotool search --name '^Vantrel$' 2>/dev/null");
      if (id.empty()) return state.SkipWithError("no window to open the tour in");
      (void)firstLine("xdotool key --window " + id + " shift+F1 2>&1");
      if (!settle()) return state.SkipWithError("not settled in 90 s with the tour open");
    }
    measureIdle(state, pid, 20s, true);
    kill(pid, SIGTERM);
    (void)(*child)->Wait(30s);
  }
}
BENCHMARK_CAPTURE(BM_IdleTwentySeconds, csv, idleCase::csv)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleTwentySeconds, tour, idleCase::tour)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleTwentySeconds, defaults, idleCase::defaults)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

enum class busyCase { demo, defaults };

// Two minutes with the modules busy and a lens that queries their series in
// front (the demo's 400 hosts in Grid; this machine's processes in the
// Timeline over a day), then Ctrl+Q through xdotool: the time from the key
// to the end of the process (quit_ms; the key's own trip through xdotool
// and the X server is in it). The end is the parent's wait: a process whose
// parent has gone is seen alive (a zombie) until init reaps it, which can be
// seconds after it ended, so timing a detached window from outside by its
// pid measures init, not the quit.
void BM_QuitAfterTwoMinutes(benchmark::State& state, busyCase what) {
  rig r;
  if (!r.err.empty()) return state.SkipWithError(("no Xvfb: " + r.err).c_str());
  if (firstLine("command -v xdotool").empty()) return state.SkipWithError("no xdotool to press Ctrl+Q");
  std::vector<std::string> argv{VANTREL_PROGRAM};
  std::vector<std::string> keys{"3"};
  if (what == busyCase::demo) argv.push_back("--demo");
  else keys = {"2", "ctrl+t", "4"};
  for (auto _ : state) {
    auto child = vantrel::base::Child::Start(argv);
    if (!child) return state.SkipWithError(child.error().Text().c_str());
    if (!(*child)->WaitFor("msg=\"first frame\"", 60s)) return state.SkipWithError("no first frame in 60 s");
    std::string id = firstLine("xdotool search --name '^Vantrel$' 2>/dev/null");
    if (id.empty()) return state.SkipWithError("no window to press keys in");
    for (const std::string& k : keys) (void)firstLine("xdotool key --window " + id + " " + k + " 2>&1");
    std::this_thread::sleep_for(120s);
    id = firstLine("xdotool search --name '^Vantrel$' 2>/dev/null");
    auto pressed = steady::now();
    (void)firstLine("xdotool key --window " + id + " ctrl+q 2>&1");
    int code = (*child)->Wait(30s);
    double seconds = std::chrono::duration<double>(steady::now() - pressed).count();
    if (code != 0) return state.SkipWithError(("exit " + std::to_string(code) + ": " + (*child)->Log()).c_str());
    state.SetIterationTime(seconds);
    state.counters["quit_ms"] = seconds * 1000;
  }
}
BENCHMARK_CAPTURE(BM_QuitAfterTwoMinutes, demo, busyCase::demo)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuitAfterTwoMinutes, defaults, busyCase::defaults)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// An untouched demo window, whose warning halos breathe 30 times a second:
// the share of one core and the frames a second across thirty seconds after
// twenty of settling (goal: within 2 % of a core on the stand-in).
void BM_IdleBreathing(benchmark::State& state) {
  rig r;
  if (!r.err.empty()) return state.SkipWithError(("no Xvfb: " + r.err).c_str());
  for (auto _ : state) {
    auto child = vantrel::base::Child::Start({VANTREL_PROGRAM, "--demo"});
    if (!child) return state.SkipWithError(child.error().Text().c_str());
    pid_t pid = (*child)->Pid();
    std::this_thread::sleep_for(20s);
    if ((*child)->Log().find("msg=\"first frame\"") == std::string::npos)
      return state.SkipWithError("no first frame in 20 s");
    measureIdle(state, pid, 30s, false);
    kill(pid, SIGTERM);
    (void)(*child)->Wait(30s);
  }
}
BENCHMARK(BM_IdleBreathing)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
