// Idle and start-up costs over a static CSV file read by the file module:
// in process, a settled window draws, presents and commits nothing for ten
// seconds and its loop wakes only at its longest wait; the real program
// under Xvfb (through the stand-in SDL3) stays within its CPU and wake-up
// bounds over twenty idle seconds, and --bench-start draws its first frame
// in time (median of five). Label "idle" runs these alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/xvfb.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/loop.h"
#include "cmd/vantrel/open.h"
#include "cmd/vantrel/shell_rig.h"
#include "cmd/vantrel/start.h"
#include "cmd/vantrel/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/string_writer.h"
#include "modules/file/module.h"
#include "modules/self/probe.h"
#include "sdk/model/snapshot.h"
#include "tools/sdl3-standin/hook.h"
#include "tools/sdl3-standin/hook_testing.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A private folder with the fixture's CSV and a configuration of one file
// source over it; rescan is the source's rescan interval.
struct fixture {
  explicit fixture(const std::string& rescan = "5s") {
    char tmpl[] = "/tmp/vantrel-idle-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::copy_file(std::string(VANTREL_TESTDATA) + "/idle_hosts.csv", dir + "/hosts.csv");
    config = dir + "/config.yaml";
    std::ofstream(config) << "modules:\n  - kind: file\n    name: fixture\n    options:\n      rescan: " << rescan
                          << "\n      files:\n        - path: " << dir
                          << "/hosts.csv\n          entities: {kind: host, id: name, name: label}\n";
  }
  ~fixture() { fs::remove_all(dir); }
  std::string dir, config;
};

constexpr int kHosts = 12;  // rows of testdata/idle_hosts.csv

const standin::StandinHook* hook() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto get = reinterpret_cast<standin::StandinHookFn>(dlsym(h, standin::StandinHookSymbol));
  return get ? get() : nullptr;
}

// The world of the fixture's configuration with its services running, as
// the program builds it; stopped by the destructor.
struct fileWorld {
  explicit fileWorld(const std::string& configPath) {
    auto cfg = loadConfig(configPath, *log);
    if (!cfg) {
      err = cfg.error();
      return;
    }
    auto built = buildModules(base::Background(), *cfg);
    if (!built) {
      err = built.error();
      return;
    }
    for (const auto& inst : *built)
      if (auto* m = dynamic_cast<file::Module*>(inst.Module.get())) mod = m;
    w = std::make_unique<world>(std::move(*built), storeOptions(cfg->Config), bus, log, base::SystemClock());
    for (auto& s : w->services()) services.Register({s});
    err = services.Start(base::Background());
  }
  ~fileWorld() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    (void)services.Stop(ctx);
    cancel();
  }
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  kernel::Lifecycle services;
  file::Module* mod = nullptr;
  base::Error err;
};

uint64_t framesByEveryCause() {
  uint64_t n = 0;
  for (size_t why = 0; why < self::kFrameReasons; why++) n += self::SharedProbe.Frames(self::FrameReason(why));
  return n;
}

TEST(Idle, ASettledFileWorldDrawsNothingForTenSecondsAndTheLoopWakesOnlyAtItsLongestWait) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  fixture fx("1s");  // ten rescans in the window, each finding nothing changed
  fileWorld fw(fx.config);
  ASSERT_FALSE(fw.err) << fw.err.Text();
  ASSERT_NE(fw.mod, nullptr);
  standinLoop sl(640, 400, kernel::ReduceMotion::Off);
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  loop& l = *sl.lp;
  l.application().world = fw.w.get();
  const standin::StandinHook* h = hook();
  ASSERT_NE(h, nullptr);
  const uint32_t id = l.win->ID();

  // The loop's own passes until the file's hosts are laid out and a second
  // of passes has drawn nothing.
  ASSERT_FALSE(l.pass(true));
  int quiet = 0;
  for (auto until = steady::now() + 60s; quiet < 4 && steady::now() < until;) {
    uint64_t before = framesByEveryCause();
    l.pump(*l.win, l.wait(false));
    ASSERT_FALSE(l.pass(false));
    bool laidOut = fw.w->snap()->Len() == kHosts && fw.w->layout().Idle();
    quiet = laidOut && framesByEveryCause() == before ? quiet + 1 : 0;
  }
  ASSERT_EQ(quiet, 4) << "not settled within 60 s: " << fw.w->snap()->Len() << " entities";

  const uint64_t frames = framesByEveryCause(), presented = h->presented(id), reads = fw.mod->reads();
  const uint64_t version = fw.w->snap()->Version();
  uint64_t byCause[self::kFrameReasons];
  for (size_t why = 0; why < self::kFrameReasons; why++) byCause[why] = self::SharedProbe.Frames(self::FrameReason(why));
  h->logClear();
  int passes = 0;
  const auto began = steady::now();
  while (steady::now() - began < 10s) {
    base::Duration wait = l.wait(false);
    EXPECT_EQ(wait, 250 * base::Millisecond);
    l.pump(*l.win, wait);
    l.textInput();
    ASSERT_FALSE(l.pass(false));
    passes++;
  }
  for (size_t why = 0; why < self::kFrameReasons; why++)
    EXPECT_EQ(self::SharedProbe.Frames(self::FrameReason(why)), byCause[why]) << "cause " << why;
  EXPECT_EQ(framesByEveryCause(), frames);
  EXPECT_EQ(h->presented(id), presented);
  std::vector<std::string> calls = standin::LogLines(*h);
  EXPECT_TRUE(calls.empty()) << calls.size() << " GPU calls, the first " << calls.front();
  // The rescans looked and found nothing: no read, no commit.
  EXPECT_EQ(fw.mod->reads(), reads);
  EXPECT_EQ(fw.w->snap()->Version(), version);
  // Each pass slept its whole 250 ms: nothing woke the loop early.
  EXPECT_LE(passes, 41);
  l.close();
  unsetenv("SDL_VIDEO_DRIVER");
}

// ---- the real program ----

// A started vantrel whose stdout and stderr go to files in home.
struct program {
  program(const std::string& home, const std::vector<std::string>& args) : home(home) {
    std::string bin = std::string(VANTREL_BINARY_DIR) + "/cmd/vantrel/vantrel";
    std::vector<char*> argv{bin.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (home + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~program() {
    if (pid > 0 && code == -2) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Waits (bounded) for the exit; its code, or -1 when killed past the bound.
  int wait(std::chrono::seconds within = 60s) {
    for (auto until = steady::now() + within; code == -2;) {
      int status = 0;
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else if (steady::now() >= until) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        code = -1;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return code;
  }
  std::string out() const { return slurp(home + "/stdout"); }
  std::string err() const { return slurp(home + "/stderr"); }

  std::string home;
  pid_t pid = -1;
  int code = -2;  // running
};

// CPU time (user + system, clock ticks) and voluntary context switches, the
// times a thread went to sleep, summed over the process's threads.
struct usage {
  long ticks = 0, sleeps = 0, mainSleeps = 0;
};

usage usageOf(pid_t pid) {
  usage u;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (size_t at = stat.rfind(')'); at != std::string::npos) {
    std::istringstream in(stat.substr(at + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; i++) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    u.ticks = utime + stime;
  }
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string status = slurp(t.path() / "status");
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at == std::string::npos) continue;
    long n = std::atol(status.c_str() + at + 25);
    u.sleeps += n;
    if (t.path().filename() == std::to_string(pid)) u.mainSleeps = n;
  }
  return u;
}

class IdleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized program's costs and times are not its own";
#endif
    auto x = base::Xvfb::Start(1400, 900);
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
    x_ = std::move(*x);
    setenv("DISPLAY", x_->Display().c_str(), 1);
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
    setenv("HOME", fx_.dir.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
  }
  fixture fx_;
  std::unique_ptr<base::Xvfb> x_;
};

TEST_F(IdleProgram, TwentyIdleSecondsTakeAtMostOnePercentOfACoreAndWakeOnlyForTheirIntervals) {
  program p(fx_.dir, {"--config", fx_.config});
  ASSERT_GT(p.pid, 0);
  // Settled: the first frame is logged and then, for two seconds in a row,
  // the main thread sleeps no more than its 250 ms waits allow (a frame
  // each pass while the layout moves would sleep far more often).
  int calm = 0;
  for (auto until = steady::now() + 90s; calm < 2 && steady::now() < until;) {
    usage a = usageOf(p.pid);
    std::this_thread::sleep_for(1s);  // the sampling interval, not a wait for a condition
    usage b = usageOf(p.pid);
    bool drawn = p.err().find("msg=\"first frame\"") != std::string::npos;
    calm = drawn && b.mainSleeps - a.mainSleeps <= 6 && b.ticks - a.ticks <= 1 ? calm + 1 : 0;
    ASSERT_NE(waitpid(p.pid, nullptr, WNOHANG), p.pid) << p.err();
  }
  ASSERT_EQ(calm, 2) << "not settled in 90 s\n" << p.err();

  usage a = usageOf(p.pid);
  auto began = steady::now();
  std::this_thread::sleep_for(20s);  // the measured window
  usage b = usageOf(p.pid);
  double seconds = std::chrono::duration<double>(steady::now() - began).count();
  double core = double(b.ticks - a.ticks) / double(sysconf(_SC_CLK_TCK)) / seconds;
  double wakeups = double(b.sleeps - a.sleeps) / seconds;
  RecordProperty("cpu_percent", std::to_string(core * 100));
  RecordProperty("wakeups_per_second", std::to_string(wakeups));
  std::printf("idle: %.2f %% of one core, %.1f wake-ups a second (main thread %.1f)\n", core * 100, wakeups,
              double(b.mainSleeps - a.mainSleeps) / seconds);
  EXPECT_LE(core, 0.01);
  // What may wake: the main loop's longest wait (250 ms: 4/s), the module
  // host's health poll of the one instance (1/s) and the file's rescan
  // (5 s); 8/s leaves room for a stray wake-up on a busy machine.
  EXPECT_LE(wakeups, 8.0);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

// The times --bench-start prints, in milliseconds, of five runs with args;
// each run's "first frame" is logged once.
struct startTimes {
  std::vector<double> first, data;
  double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

startTimes benchStarts(const std::string& home, const std::vector<std::string>& args, int entities) {
  startTimes t;
  const std::regex line(
      "bench-start: first frame at ([0-9.]+)(m?s); every module's data drawn at ([0-9.]+)(m?s), ([0-9]+) entities\n"
      "bench-start: two windows drawn, then closed; the last close quit\n");
  auto millis = [](const std::string& n, const std::string& unit) { return std::stod(n) * (unit == "s" ? 1000 : 1); };
  for (int i = 0; i < 5; i++) {
    program p(home, args);
    EXPECT_GT(p.pid, 0);
    EXPECT_EQ(p.wait(), 0) << p.err();
    std::string out = p.out(), err = p.err();
    std::smatch m;
    if (!std::regex_match(out, m, line)) {
      ADD_FAILURE() << out << err;
      continue;
    }
    t.first.push_back(millis(m[1], m[2]));
    t.data.push_back(millis(m[3], m[4]));
    EXPECT_EQ(m[5], std::to_string(entities));
    // "first frame" is logged once, with the time since the start.
    size_t at = err.find("msg=\"first frame\" since_start=");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("msg=\"first frame\"", at + 1), std::string::npos) << err;
  }
  return t;
}

TEST_F(IdleProgram, BenchStartDrawsTheFirstFrameWithin300msMedianOfFive) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int entities;
  } cases[] = {
      {"fixture", {"--config", fx_.config, "--bench-start"}, kHosts},
      {"demo", {"--demo", "--bench-start"}, 1935},
  };
  for (const auto& c : cases) {
    startTimes t = benchStarts(fx_.dir, c.args, c.entities);
    ASSERT_EQ(t.first.size(), 5u) << c.name;
    double first = t.median(t.first), data = t.median(t.data);
    std::printf("bench-start %s: first frame %.0f ms (%.0f to %.0f), every module's data %.0f ms (%.0f to %.0f), median of five\n",
                c.name, first, t.first.front(), t.first.back(), data, t.data.front(), t.data.back());
    EXPECT_LE(first, 300) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::app
