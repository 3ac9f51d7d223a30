// Idle and start-up costs over a static CSV file read by the file module:
// in process, a settled window draws, presents and commits nothing for ten
// seconds and its loop wakes only at its longest wait; the real program
// under Xvfb (through the stand-in SDL3) settles and --bench-start reports.
// Label "idle" runs these alone; bench/start_bench measures their costs.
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

#include "base/testing/procstat.h"
#include "base/testing/xvfb.h"
#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/app/loop/open.h"
#include "internal/app/apptest/shell_rig.h"
#include "cmd/vantrel/start.h"
#include "internal/app/world/world.h"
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
  // A live bar draws as the present moves along it; fixed in time, nothing
  // of this world moves by itself.
  app& a = l.application();
  a.win = a.win.Pan(0, a.now());
  ASSERT_FALSE(l.pass(false));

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

class IdleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)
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

// A running program over the fixture settles: the first frame is logged
// and then, for two seconds in a row, the main thread wakes at most 30
// times and the process uses at most a tenth of a core: its 250 ms waits and
// the live time bar's frame about once a second (a frame each pass while
// the layout moves, 60 a second, would do far more). What it then costs a second is
// bench/start_bench's to measure.
bool settles(const program& p, std::chrono::seconds within) {
  int calm = 0;
  std::string seen;
  for (auto until = steady::now() + within; calm < 2 && steady::now() < until;) {
    base::ProcUsage a = base::UsageOf(p.pid);
    std::this_thread::sleep_for(1s);  // the sampling interval, not a wait for a condition
    base::ProcUsage b = base::UsageOf(p.pid);
    bool drawn = p.err().find("msg=\"first frame\"") != std::string::npos;
    const long wakes = b.mainSleeps - a.mainSleeps, ticks = b.ticks - a.ticks;
    seen += " " + std::to_string(wakes) + "/" + std::to_string(ticks);
    calm = drawn && wakes <= 30 && ticks <= 10 ? calm + 1 : 0;
    if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
      ADD_FAILURE() << "ended early\n" << p.err();
      return false;
    }
  }
  if (calm < 2) ADD_FAILURE() << "main-thread wakes / clock ticks each second:" << seen;
  return calm >= 2;
}

TEST_F(IdleProgram, AWindowOverAStaticFileSettlesAndEndsCleanlyOnTerm) {
  program p(fx_.dir, {"--config", fx_.config});
  ASSERT_GT(p.pid, 0);
  EXPECT_TRUE(settles(p, 90s)) << p.err();
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

// --bench-start prints its two times and the entities drawn, shows two
// windows and quits on the last close; "first frame" is logged once, with
// the time since the start. The times themselves are bench/start_bench's.
TEST_F(IdleProgram, BenchStartReportsItsTimesAndLogsTheFirstFrameOnce) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int entities;
  } cases[] = {
      {"fixture", {"--config", fx_.config, "--bench-start"}, kHosts},
      {"demo", {"--demo", "--bench-start"}, 1935},
  };
  const std::regex line(
      "bench-start: first frame at [0-9.]+m?s; every module's data drawn at [0-9.]+m?s, ([0-9]+) entities\n"
      "bench-start: two windows drawn, then closed; the last close quit\n");
  for (const auto& c : cases) {
    program p(fx_.dir, c.args);
    ASSERT_GT(p.pid, 0) << c.name;
    EXPECT_EQ(p.wait(), 0) << c.name << p.err();
    std::string out = p.out(), err = p.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << c.name << "\n" << out << err;
    EXPECT_EQ(m[1], std::to_string(c.entities)) << c.name;
    size_t at = err.find("msg=\"first frame\" since_start=");
    EXPECT_NE(at, std::string::npos) << c.name << err;
    EXPECT_EQ(err.find("msg=\"first frame\"", at + 1), std::string::npos) << c.name << err;
  }
}

}  // namespace
}  // namespace vantrel::app
