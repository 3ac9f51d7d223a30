// Runs the real program and checks exit codes and what it prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/png.h"
#include "base/testing/sanitizer.h"
#include "base/testing/xvfb.h"
#include "internal/kernel/state.h"
#include "modules/prometheus/live_test.h"

namespace {

struct Result {
  int code = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts vantrel with args in a private HOME (or, without withHome, with no
// HOME at all) so that nothing of the person's folders is touched; its output
// goes to files in home.
pid_t spawnVantrel(const std::vector<std::string>& args, const std::string& home, bool withHome = true) {
  std::string bin = std::string(VANTREL_BINARY_DIR) + "/cmd/vantrel/vantrel";
  std::string outPath = home + "/stdout", errPath = home + "/stderr";
  // Without a session bus of the test's own, one that is not there: libdbus
  // would otherwise fork to start a bus from the threaded program, and a
  // sanitizer's allocator can deadlock such a child before it execs.
  std::string noBus = "unix:path=" + home + "/no-session-bus";
  pid_t pid = fork();
  if (pid == 0) {
    freopen(outPath.c_str(), "w", stdout);
    freopen(errPath.c_str(), "w", stderr);
    setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 0);
    if (withHome) {
      setenv("HOME", home.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_RUNTIME_DIR");
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

Result waitVantrel(pid_t pid, const std::string& home) {
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(home + "/stdout");
  r.err = slurp(home + "/stderr");
  return r;
}

Result runVantrel(const std::vector<std::string>& args, const std::string& home) {
  return waitVantrel(spawnVantrel(args, home), home);
}

std::string writeConfig(const std::string& home, const std::string& text) {
  std::string cfg = home + "/config.yaml";
  std::ofstream(cfg) << text;
  return cfg;
}

// Runs with --dump-world for growing durations until done(stdout) holds: how
// soon the modules deliver depends on how busy the machine is.
Result dumpUntil(const std::vector<std::string>& args, const std::string& home,
                 const std::function<bool(const std::string&)>& done) {
  Result r;
  for (const char* d : {"1s", "4s", "16s"}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--dump-world", d});
    r = runVantrel(a, home);
    if (r.code != 0 || done(r.out)) break;
  }
  return r;
}

// Waits (bounded) until the process runs the program and its main thread
// blocks sig, that is until the program has set up its signal handling. The
// forked child before exec does not count: a sanitizer's fork may block
// signals there for a moment.
bool blocks(pid_t pid, int sig) {
  const auto bin = std::filesystem::weakly_canonical(std::string(VANTREL_BINARY_DIR) + "/cmd/vantrel/vantrel");
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != bin) {
      usleep(1000);
      continue;
    }
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("\nSigBlk:\t");
    if (at != std::string::npos) {
      uint64_t mask = std::stoull(status.substr(at + 9, 16), nullptr, 16);
      if (mask & (uint64_t(1) << (sig - 1))) return true;
    }
    usleep(1000);
  }
  return false;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-run-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
};

TEST_F(Program, FlagsAndEarlyExits) {
  const std::string text = "# mine\nmodules: []\n";
  std::string cfg = writeConfig(home_, text);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string outHas, errHas, errLacks;
  } cases[] = {
      {{"--help"}, 0, "", "usage: vantrel [flags]\n", ""},
      {{"-h"}, 0, "", "\nflags:\n  -bench-field duration\n", ""},
      {{"--nope"}, 2, "", "flag provided but not defined: -nope\nusage: vantrel [flags]\n", ""},
      {{"--dump-world", "soon"}, 2, "", "invalid value \"soon\" for flag -dump-world: parse error\n", ""},
      {{"--mem"}, 2, "", "--mem needs --dump-world or --bench-lenses\n", "usage:"},
      {{"--bench-windows"}, 2, "", "--bench-windows needs --bench-topology\n", "usage:"},
      {{"--demo", "--config", "x.yaml"}, 2, "", "--demo opens its own config; leave out --config\n", ""},
      {{"--version"}, 0, "vantrel ", "", ""},
      {{"--version", "--licenses"}, 0, "vantrel (devel), a development build\n", "", ""},
      {{"--licenses"}, 0, "Vantrel includes the following third-party software", "", ""},
      {{"--license-terms"}, 0, "Vantrel end-user license", "", ""},
      {{"--print-config", "--config", cfg}, 0, text, "", "created default config"},
      {{"--print-config"}, 0, "# Vantrel configuration.", "msg=\"created default config\"", ""},
      {{"--pprof", "0.0.0.0:6060", "--config", cfg}, 2, "", "msg=flags err=\"pprof: \\\"0.0.0.0:6060\\\" is not a loopback address\"", ""},
  };
  for (const auto& c : cases) {
    Result r = runVantrel(c.args, home_);
    std::string name = c.args[0];
    EXPECT_EQ(r.code, c.code) << name << "\n" << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << name << " stdout: " << r.out.substr(0, 200);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << name << " stderr: " << r.err.substr(0, 400);
    if (!c.errLacks.empty()) {
      EXPECT_EQ(r.err.find(c.errLacks), std::string::npos) << name;
    }
  }
  Result v = runVantrel({"--version", "--licenses"}, home_);
  EXPECT_EQ(v.out.find("third-party"), std::string::npos);
}

// Bad files in the person's folders and bad words on the command line: each
// run ends promptly with its message and exit code, stays small, and leaves
// the files as they were.
TEST_F(Program, BadFilesAndWordsEndPromptlyAndTouchNothing) {
  namespace fs = std::filesystem;
  const std::string fifo = home_ + "/fifo.yaml", big = home_ + "/big.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(big) << "# " << std::string(5 << 20, 'x') << "\n";
  const std::string cfg = writeConfig(home_, "modules: []\n");
  const std::string formerState = home_ + "/.local/state/lornwick/state.yaml";
  const std::string stateDir = home_ + "/.local/state/vantrel";
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::vector<std::string> args;
    int code;
    std::string errHas;
  } cases[] = {
      {"device as config", {}, {"--config", "/dev/zero", "--print-config"}, 1, "/dev/zero is not a regular file"},
      {"FIFO as config", {}, {"--config", fifo, "--print-config"}, 1, fifo + " is not a regular file"},
      {"huge config", {}, {"--config", big, "--print-config"}, 1, big + " is over 4194304 bytes"},
      {"former state a FIFO",
       [&] {
         fs::create_directories(fs::path(formerState).parent_path());
         ASSERT_EQ(mkfifo(formerState.c_str(), 0600), 0);
       },
       {"--config", cfg, "--print-config"}, 0, formerState + " is not a regular file"},
      {"state folder a file",
       [&] {
         fs::remove(formerState);
         std::ofstream(formerState) << "tour_seen: true\n";
         std::ofstream(stateDir) << "x\n";
       },
       {"--config", cfg, "--print-config"}, 0, stateDir + " is not a folder"},
      {"negative dump", {}, {"--dump-world", "-5s"}, 2, "invalid value \"-5s\" for flag -dump-world: a duration may not be negative\nusage: vantrel"},
  };
  for (const Case& c : cases) {
    if (c.setUp) c.setUp();
    // What is there before, to compare after (the FIFOs and the device aside).
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (e.is_regular_file() && e.path().filename() != "stdout" && e.path().filename() != "stderr")
        before[e.path()] = slurp(e.path());
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const long ownPeak = self.ru_maxrss;
    pid_t pid = spawnVantrel(c.args, home_);
    int status = 0;
    rusage ru{};
    pid_t got = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         (got = wait4(pid, &status, WNOHANG, &ru)) == 0 && std::chrono::steady_clock::now() < until;)
      usleep(2000);
    if (got == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << c.name << ": did not end";
      continue;
    }
    const std::string err = slurp(home_ + "/stderr");
    EXPECT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.name << "\n" << err;
    EXPECT_NE(err.find(c.errHas), std::string::npos) << c.name << "\n" << err;
    // The child's peak counts the forked copy of this test before exec.
    EXPECT_LT(ru.ru_maxrss, ownPeak + 100 * 1024) << c.name << ": peak kB";
    for (const auto& [path, text] : before) EXPECT_EQ(slurp(path), text) << c.name << ": " << path;
  }
}

TEST_F(Program, AConfigFlagIsReadWhenNothingCanBeMigrated) {
  // Without a home folder the former product's files cannot be looked for;
  // the file --config names is still the one read.
  const std::string text = "# mine\nmodules: []\n";
  std::string cfg = writeConfig(home_, text);
  Result r = waitVantrel(spawnVantrel({"--config", cfg, "--print-config"}, home_, false), home_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, text);
  EXPECT_NE(r.err.find("msg=\"upgrading from Lornwick\""), std::string::npos) << r.err;
}

TEST_F(Program, DumpWorldShowsThisMachine) {
  std::string cfg = home_ + "/config.yaml";
  {
    std::ofstream f(cfg);
    f << "modules:\n  - kind: localhost\n    name: this-machine\n";
  }
  Result r = dumpUntil({"--config", cfg}, home_,
                       [](const std::string& out) { return out.find("\nthis-machine  localhost  live") != std::string::npos; });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("world v")) << r.out;
  EXPECT_NE(r.out.find("\nthis-machine  localhost  live"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nprocess  "), std::string::npos) << r.out;
}

// The line of the summary that starts with word, or empty.
std::string lineOf(const std::string& out, const std::string& word) {
  size_t at = out.find("\n" + word + " ");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at + 1);
  return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

TEST_F(Program, DumpWorldShowsAPrometheusServer) {
  auto live = vantrel::prometheus::live::Server::Start();
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  std::string cfg = writeConfig(home_, "modules:\n  - kind: prometheus\n    name: prom\n    options:\n      url: " +
                                           (*live)->url + "\n      interval: 1s\n");
  auto done = [](const std::string& out) {
    std::string mod = lineOf(out, "prom");
    std::string jobs = lineOf(out, "prometheus/job");
    return mod.find(" prometheus ") != std::string::npos && mod.find(" live ") != std::string::npos &&
           jobs.find(" 2") != std::string::npos;
  };
  Result r = dumpUntil({"--config", cfg}, home_, done);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(done(r.out)) << r.out;
}

TEST_F(Program, ASignalEndsTheDumpEarlyWithTheSummary) {
  std::string cfg = writeConfig(home_, "modules:\n  - kind: localhost\n    name: this-machine\n");
  for (int sig : {SIGINT, SIGTERM}) {
    // A signal that comes before the services have started ends the start
    // with code 1; on a busy machine the start is made again with more time.
    Result r;
    for (int wait : {200, 1000, 4000}) {
      auto began = std::chrono::steady_clock::now();
      pid_t pid = spawnVantrel({"--config", cfg, "--dump-world", "60s"}, home_);
      ASSERT_TRUE(blocks(pid, sig)) << sig;
      usleep(wait * 1000);  // let the module deliver something
      kill(pid, sig);
      r = waitVantrel(pid, home_);
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << sig;
      if (!(r.code == 1 && r.err.find("msg=start err=\"context canceled\"") != std::string::npos)) break;
    }
    EXPECT_EQ(r.code, 0) << sig << r.err;
    EXPECT_TRUE(r.out.starts_with("world v")) << sig << r.out;
    EXPECT_NE(r.out.find("\nthis-machine  localhost  "), std::string::npos) << r.out;
  }
}

// The program's windows on a private X server through the stand-in SDL3.
class Windowed : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    auto x = vantrel::base::Xvfb::Start(1280, 900);
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
    x_ = std::move(*x);
    setenv("DISPLAY", x_->Display().c_str(), 1);
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  }
  void TearDown() override {
    unsetenv("DISPLAY");
    unsetenv("VANTREL_SDL3");
    x_.reset();
    Program::TearDown();
  }
  // The output of a shell command.
  static std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // The id of the window named Vantrel, waited for (at most 30 s).
  std::string window() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; usleep(20000)) {
      std::string id = sh("xdotool search --name '^Vantrel$' 2>/dev/null | head -1");
      if (!id.empty()) return id.substr(0, id.find('\n'));
    }
    return "";
  }
  // How many pixels of a and b differ by more than a tenth, within crop
  // ("WxH+X+Y") when given; -1 when they cannot be compared.
  static long differ(const std::string& a, const std::string& b, const std::string& crop = "") {
    const std::string in = crop.empty() ? "" : "[" + crop + "]";
    std::string n = sh("compare -metric AE -fuzz 10% '" + a + in + "' '" + b + in + "' null: 2>&1");
    char* end = nullptr;
    long v = std::strtol(n.c_str(), &end, 10);
    return end == n.c_str() ? -1 : v;
  }
  // A live demo is never quite still: its warning halos breathe and its time
  // bar moves a pixel every second or so, together well under this many
  // pixels between two looks. A settled picture differs by no more; a
  // change the test made, by more.
  static constexpr long kLiving = 2500;
  static bool holds(const std::string& a, const std::string& b) {
    long n = differ(a, b);
    return n >= 0 && n <= kLiving;
  }
  static bool changes(const std::string& a, const std::string& b) { return differ(a, b) > kLiving; }
  // A screenshot of the window into path, and how many colours it holds.
  // import waits for a click, holding the server, when the id names no
  // window: the library may just have replaced the one found. So a look is
  // bounded in time, and one that failed leaves no picture behind.
  static int shot(const std::string& id, const std::string& path) {
    std::filesystem::remove(path);
    if (id.empty()) return 0;
    sh("timeout -s KILL 10 import -window " + id + " " + path + " 2>/dev/null");
    std::string n = sh("convert " + path + " -format %k info: 2>/dev/null");
    return n.empty() ? 0 : std::stoi(n);
  }
  // Runs the program with args until its window is up, then ends it with
  // SIGTERM; code -1 when no window came.
  Result untilSigterm(const std::vector<std::string>& args) {
    pid_t pid = spawnVantrel(args, home_);
    bool up = blocks(pid, SIGTERM) && !window().empty();
    kill(pid, up ? SIGTERM : SIGKILL);
    Result r = waitVantrel(pid, home_);
    if (!up) r.code = -1;
    return r;
  }
  std::unique_ptr<vantrel::base::Xvfb> x_;
};

TEST_F(Windowed, DemoOpensItsWindowZoomsOnTheWheelTakesKeysAndQuitsOnCtrlQ) {
  std::string tmp = home_ + "/tmp";
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  pid_t pid = spawnVantrel({"--demo"}, home_);
  unsetenv("TMPDIR");
  std::string id = window();
  ASSERT_FALSE(id.empty()) << slurp(home_ + "/stderr");
  // The demo world arrives and its layout settles: glyphs in many colours
  // over the field, and the picture holds still between two looks.
  std::string first = std::string(VANTREL_BINARY_DIR) + "/demo_window.png", prev = home_ + "/prev.png";
  int colours = shot(id, first);
  bool still = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !still && std::chrono::steady_clock::now() < until;) {
    std::filesystem::copy_file(first, prev, std::filesystem::copy_options::overwrite_existing);
    usleep(300000);  // the interval between two looks, not a wait for a condition
    colours = shot(id, first);
    still = colours >= 40 && holds(first, prev);
  }
  EXPECT_TRUE(still) << first;
  // Three wheel turns over the middle change the picture.
  sh("xdotool mousemove --window " + id + " 640 400 click 4 click 4 click 4");
  std::string zoomed = std::string(VANTREL_BINARY_DIR) + "/demo_window_zoomed.png";
  bool changed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !changed && std::chrono::steady_clock::now() < until;) {
    shot(id, zoomed);
    changed = changes(first, zoomed);
  }
  EXPECT_TRUE(changed);
  // Ctrl+T then 2 shows the last hour (the time bar's legend, which neither
  // the halos nor the bar's motion touch), and e turns the links to focus
  // (the note): each changes the picture, written for a look.
  auto img = vantrel::base::ReadPNG(zoomed);
  ASSERT_TRUE(img.has_value());
  const std::string legend = "100x22+" + std::to_string(img->W - 100) + "+" + std::to_string(img->H - 48);
  std::string before = zoomed;
  for (auto [keys, name, crop] : {std::tuple{"ctrl+t 2", "/demo_time_1h.png", legend},
                                  std::tuple{"e", "/demo_links_focus.png", std::string()}}) {
    sh("xdotool key --window " + id + " " + keys);
    std::string after = std::string(VANTREL_BINARY_DIR) + name;
    bool moved = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !moved && std::chrono::steady_clock::now() < until;) {
      shot(id, after);
      moved = crop.empty() ? changes(before, after) : differ(before, after, crop) > 0;
    }
    EXPECT_TRUE(moved) << keys;
    before = after;
  }
  sh("xdotool key --window " + id + " ctrl+q");
  Result r = waitVantrel(pid, home_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the demo folder stays";
}

// Ctrl+K opens the palette over the demo world; typed text finds entities
// (drawn with their matches in bold), Return focuses the first, Esc and
// Ctrl+Q end the program cleanly.
TEST_F(Windowed, DemoPaletteFindsAndFocusesAnEntity) {
  pid_t pid = spawnVantrel({"--demo"}, home_);
  std::string id = window();
  ASSERT_FALSE(id.empty()) << slurp(home_ + "/stderr");
  const std::string dir = std::string(VANTREL_BINARY_DIR);
  const std::string before = home_ + "/before.png", found = dir + "/demo_palette.png",
                    focused = dir + "/demo_palette_focused.png";
  // Until the demo world is drawn.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       shot(id, before) < 40 && std::chrono::steady_clock::now() < until;)
    usleep(100000);
  sh("xdotool key --window " + id + " ctrl+k");
  sh("xdotool type --window " + id + " --delay 30 iad1-app");
  // The rows arrive once the finder answered: the picture changes, then holds.
  shot(id, found);
  bool still = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !still && std::chrono::steady_clock::now() < until;) {
    std::filesystem::copy_file(found, before, std::filesystem::copy_options::overwrite_existing);
    usleep(300000);  // the interval between two looks, not a wait for a condition
    shot(id, found);
    still = holds(found, before);
  }
  EXPECT_TRUE(still) << found;
  sh("xdotool key --window " + id + " Return");
  bool changed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !changed && std::chrono::steady_clock::now() < until;) {
    shot(id, focused);
    changed = changes(found, focused);
  }
  EXPECT_TRUE(changed) << focused;
  sh("xdotool key --window " + id + " Escape");
  sh("xdotool key --window " + id + " ctrl+q");
  Result r = waitVantrel(pid, home_);
  EXPECT_EQ(r.code, 0) << r.err;
}

// Focused through the palette, a host stands in the middle of the view:
// the pointer resting on it raises its card, a click on it opens it in
// Detail and X button 8 goes back; a drag along the time bar fixes the
// window (the legend names its end) and a press on the legend makes it
// live again.
TEST_F(Windowed, DemoHoverBackButtonAndTimeBar) {
  if (vantrel::base::kTSan)
    GTEST_SKIP() << "under ThreadSanitizer the finder answers later than the fixed 1.5 s before Return, so the camera "
                    "never flies to the host the rest of the test points at";
  pid_t pid = spawnVantrel({"--demo"}, home_);
  std::string id = window();
  ASSERT_FALSE(id.empty()) << slurp(home_ + "/stderr");
  const std::string dir = std::string(VANTREL_BINARY_DIR);
  const std::string prev = home_ + "/prev.png", rest = home_ + "/rest.png", card = dir + "/demo_hover.png",
                    opened = dir + "/demo_opened.png", back = dir + "/demo_back.png";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       shot(id, prev) < 40 && std::chrono::steady_clock::now() < until;)
    usleep(100000);
  sh("xdotool mousemove --window " + id + " 1270 700");
  sh("xdotool key --window " + id + " ctrl+k");
  sh("xdotool type --window " + id + " --delay 30 iad1-app-073");
  usleep(1500000);  // the finder's answer, then Return takes its first row
  sh("xdotool key --window " + id + " Return");
  // Until the camera has flown to the host.
  auto settle = [&](const std::string& path) {
    bool still = false;
    shot(id, path);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !still && std::chrono::steady_clock::now() < until;) {
      std::filesystem::copy_file(path, prev, std::filesystem::copy_options::overwrite_existing);
      usleep(300000);  // the interval between two looks, not a wait for a condition
      shot(id, path);
      still = holds(path, prev);
    }
    return still;
  };
  ASSERT_TRUE(settle(rest)) << rest;
  auto img = vantrel::base::ReadPNG(rest);
  ASSERT_TRUE(img.has_value());
  const int w = img->W, h = img->H;
  const std::string mid = std::to_string(w / 2) + " " + std::to_string(h * 46 / 100);
  const std::string legend = "100x22+" + std::to_string(w - 100) + "+" + std::to_string(h - 48);
  const std::string bar = std::to_string(h - 37);
  // Looks into path until done holds (20 s at most).
  auto until = [&](const std::string& path, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
      shot(id, path);
      if (done()) return true;
    }
    return false;
  };
  sh("xdotool mousemove --window " + id + " " + mid);
  usleep(500000);  // past the card's delay
  EXPECT_TRUE(until(card, [&] { return changes(rest, card); })) << card;
  sh("xdotool click --window " + id + " 1");
  EXPECT_TRUE(until(opened, [&] { return changes(card, opened); })) << opened;
  ASSERT_TRUE(settle(opened)) << opened;
  sh("xdotool click --window " + id + " 8");
  EXPECT_TRUE(until(back, [&] { return changes(opened, back); })) << back;

  const std::string fixed = dir + "/demo_bar_fixed.png", live = dir + "/demo_bar_live.png";
  sh("xdotool mousemove --window " + id + " " + std::to_string(w / 2) + " " + bar + " mousedown 1 mousemove --window " +
     id + " " + std::to_string(w / 2 + 120) + " " + bar + " mouseup 1");
  EXPECT_TRUE(until(fixed, [&] { return differ(back, fixed, legend) > 0; })) << fixed;
  sh("xdotool mousemove --window " + id + " " + std::to_string(w - 40) + " " + bar + " click 1");
  EXPECT_TRUE(until(live, [&] { return differ(back, live, legend) == 0; })) << live;
  sh("xdotool key --window " + id + " ctrl+q");
  Result r = waitVantrel(pid, home_);
  EXPECT_EQ(r.code, 0) << r.err;
}

// The longest run of nearly equal pixels (each channel within 3 of the one
// before) along row y of a screenshot: the tour's card is a plain panel
// there, the field beneath it has grid lines.
int longestRun(const std::string& png, int y) {
  auto img = vantrel::base::ReadPNG(png);
  if (!img || y >= img->H) return 0;
  const int c = img->Channels;
  int best = 0, run = 0;
  for (int x = 1; x < img->W; x++) {
    const uint8_t* p = &img->Pix[(size_t(y) * img->W + x) * c];
    bool near = true;
    for (int k = 0; k < c; k++) near = near && std::abs(int(p[k]) - int(p[k - c])) <= 3;
    run = near ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Whether a screenshot shows the tour's card: a plain panel through the
// rows of its top padding. A horizontal grid line of the field is one row
// long from edge to edge, so a single row would take it for the card.
bool cardShown(const std::string& png) {
  constexpr int kPanel = 150;
  for (int y : {44, 47, 50})
    if (longestRun(png, y) < kPanel) return false;
  return true;
}

// A start that creates the configuration shows the tour under the lens bar
// and records it as seen; Enter five times ends it; the next start has none.
TEST_F(Windowed, TheFirstStartShowsTheTourOnce) {
  const std::string state = home_ + "/.local/state/vantrel/state.yaml";
  const std::string dir = std::string(VANTREL_BINARY_DIR);
  const std::string first = dir + "/tour_first.png", done = dir + "/tour_done.png", again = dir + "/tour_again.png";
  // Keys go to every window of that name as found now: a window found at
  // start may be one the library replaced.
  auto keys = [](const std::string& k) { sh("xdotool search --name '^Vantrel$' key --window %@ " + k + " 2>/dev/null"); };
  // Quits the program, the key sent again every 5 s in case the search or
  // the send failed; one that has not ended within 30 s is killed.
  auto quit = [&](pid_t p) {
    int status = 0;
    pid_t got = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto until = next + std::chrono::seconds(30);
         (got = waitpid(p, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;) {
      if (std::chrono::steady_clock::now() >= next) {
        keys("ctrl+q");
        next += std::chrono::seconds(5);
      }
      usleep(20000);
    }
    if (got == 0) {
      kill(p, SIGKILL);
      waitpid(p, &status, 0);
      ADD_FAILURE() << "did not quit: " << slurp(home_ + "/stderr");
      return;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(home_ + "/stderr");
    // xdotool presses keys through the server when the window has the focus,
    // and stops with an error when the window goes between press and
    // release: a q still down would repeat into the next start's window.
    sh("xdotool keyup ctrl q 2>/dev/null");
  };
  pid_t pid = spawnVantrel({}, home_);
  std::string id = window();
  ASSERT_FALSE(id.empty()) << slurp(home_ + "/stderr");
  bool seen = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !seen && std::chrono::steady_clock::now() < until; usleep(50000))
    seen = slurp(state).find("tour_seen: true") != std::string::npos;
  EXPECT_TRUE(seen) << slurp(home_ + "/stderr");
  struct stat sb {};
  ASSERT_EQ(stat(state.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  bool card = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !card && std::chrono::steady_clock::now() < until; usleep(100000)) {
    card = shot(window(), first) >= 40 && cardShown(first);
  }
  EXPECT_TRUE(card) << first;
  for (int i = 0; i < 5; i++) {
    keys("Return");
    usleep(100000);  // keys apart, not a wait for a condition
  }
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !gone && std::chrono::steady_clock::now() < until; usleep(100000)) {
    gone = shot(window(), done) >= 40 && !cardShown(done);
  }
  EXPECT_TRUE(gone) << done;
  quit(pid);

  pid = spawnVantrel({}, home_);
  id = window();
  ASSERT_FALSE(id.empty()) << slurp(home_ + "/stderr");
  // Until the window is drawn, then a few looks without a card.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       shot(window(), again) < 40 && std::chrono::steady_clock::now() < until;)
    usleep(100000);
  int looks = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       looks < 5 && std::chrono::steady_clock::now() < until; usleep(200000)) {  // looks apart
    if (shot(window(), again) < 40) continue;
    looks++;
    EXPECT_FALSE(cardShown(again)) << again;
  }
  EXPECT_EQ(looks, 5) << again << "\n" << slurp(home_ + "/stderr");
  quit(pid);
}

TEST_F(Windowed, SigtermWithTheWindowOpenSavesTheWindowsAndExitsCleanly) {
  Result r = untilSigterm({"--config", writeConfig(home_, "modules: []\n")});
  EXPECT_EQ(r.code, 0) << r.err;
  auto saved = vantrel::kernel::LoadWindows(home_ + "/.local/state/vantrel/windows.yaml");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, (std::vector<vantrel::kernel::WindowState>{{"topology", 1280, 800, 0}}));
}

TEST_F(Windowed, BenchStartTimesTheFirstFrames) {
  struct Case {
    std::string config;
    bool entities;
  } cases[] = {
      {"modules: []\n", false},
      {"modules:\n  - kind: localhost\n    name: this-machine\n", true},
      // A source that fails (no such socket) counts as done, not waiting.
      {"modules:\n  - kind: docker\n    name: dock\n    options:\n      host: unix:///nonexistent/docker.sock\n", false},
  };
  for (const auto& c : cases) {
    std::string cfg = writeConfig(home_, c.config);
    Result r = runVantrel({"--config", cfg, "--bench-start"}, home_);
    EXPECT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(
        "bench-start: first frame at ([0-9.]+m?s); every module's data drawn at ([0-9.]+m?s), ([0-9]+) entities\n"
        "bench-start: two windows drawn, then closed; the last close quit\n")))
        << r.out;
    EXPECT_EQ(m[3] != "0", c.entities) << r.out;
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.local/state/vantrel/windows.yaml"));
  }
}

// A bookmark saved in a --demo run lives in the demo's folder and goes with
// it; the person's state folder gets none.
TEST_F(Windowed, DemoBookmarksVanishWithTheDemoFolder) {
  namespace fs = std::filesystem;
  const std::string tmp = home_ + "/tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  pid_t pid = spawnVantrel({"--demo"}, home_);
  unsetenv("TMPDIR");
  std::string id = window();
  ASSERT_FALSE(id.empty()) << slurp(home_ + "/stderr");
  sh("xdotool key --window " + id + " ctrl+k");
  usleep(300000);  // keys apart, not a wait for a condition
  sh("xdotool type --window " + id + " --delay 30 '>place.save name=demo-mark'");
  sh("xdotool key --window " + id + " Return");
  auto saved = [&] {
    for (const auto& d : fs::directory_iterator(tmp))
      if (slurp((d.path() / "home/vantrel/places.yaml").string()).find("demo-mark") != std::string::npos) return true;
    return false;
  };
  bool found = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !found && std::chrono::steady_clock::now() < until; usleep(100000))
    found = saved();
  EXPECT_TRUE(found) << slurp(home_ + "/stderr");
  sh("xdotool key --window " + id + " ctrl+q");
  Result r = waitVantrel(pid, home_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(tmp)) << "the demo folder outlived the run";
  EXPECT_FALSE(fs::exists(home_ + "/.local/state/vantrel/places.yaml"));
}

// Three remembered windows: with --one-window only the first opens and the
// file keeps all three for the next start; without it, three open.
TEST_F(Windowed, OneWindowOpensTheFirstOfThreeAndKeepsTheOthers) {
  const std::string dir = home_ + "/.local/state/vantrel";
  std::filesystem::create_directories(dir);
  const std::vector<vantrel::kernel::WindowState> three{{"grid", 900, 600, 0}, {"geo", 700, 500, 1},
                                                        {"topology", 640, 480, 0}};
  const std::string cfg = writeConfig(home_, "modules: []\n");
  auto count = [] {
    std::string ids = sh("xdotool search --name '^Vantrel$' 2>/dev/null");
    return std::count(ids.begin(), ids.end(), '\n');
  };
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "--one-window" : "all");
    ASSERT_FALSE(vantrel::kernel::SaveWindows(dir + "/windows.yaml", three));
    std::vector<std::string> args{"--config", cfg};
    if (one) args.push_back("--one-window");
    pid_t pid = spawnVantrel(args, home_);
    ASSERT_TRUE(blocks(pid, SIGTERM));
    ASSERT_FALSE(window().empty()) << slurp(home_ + "/stderr");
    // Windows open one after another; the count is looked at until it is
    // three, or for a while when one is all that should come.
    long seen = count();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(one ? 2 : 30);
         seen < 3 && std::chrono::steady_clock::now() < until; usleep(50000))
      seen = count();
    kill(pid, SIGTERM);
    Result r = waitVantrel(pid, home_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(seen, one ? 1 : 3);
    auto saved = vantrel::kernel::LoadWindows(dir + "/windows.yaml");
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(*saved, three);
  }
}

// A service that cannot start (the profiling listener's port is taken):
// the start is logged, no window opens, nothing is saved, and the code is 1.
TEST_F(Windowed, AFailingServiceStartOpensNoWindowAndExitsWith1) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::string cfg = writeConfig(home_, "modules: []\n");
  Result r = runVantrel({"--config", cfg, "--pprof", at}, home_);
  close(taken);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("level=ERROR msg=start err=\"start pprof: listen tcp " + at), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("video driver"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("first frame"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.local/state/vantrel/windows.yaml"));
}

// The benchmark flags and --bench-start neither read the windows file (an
// unreadable one would be warned about) nor write it; a plain run does both.
TEST_F(Windowed, BenchmarkFlagsNeitherReadNorWriteTheWindowsFile) {
  namespace fs = std::filesystem;
  std::string cfg = writeConfig(home_, "modules: []\n");
  const std::string dir = home_ + "/.local/state/vantrel", file = dir + "/windows.yaml";
  fs::create_directories(dir);
  const std::string text = "windows: [unclosed\n";
  std::ofstream(file) << text;
  const auto written = fs::last_write_time(file);
  for (std::vector<std::string> flags : {std::vector<std::string>{"--bench-start"}, {"--bench-field", "300ms"},
                                         {"--bench-topology", "300ms"}, {"--bench-lenses", "300ms"}}) {
    flags.insert(flags.begin(), {"--config", cfg});
    Result r = runVantrel(flags, home_);
    if (flags[2] == "--bench-start") {
      EXPECT_EQ(r.code, 0) << r.err;
    }
    EXPECT_NE(r.err.find("msg=\"video driver: "), std::string::npos) << flags[2] << r.err;  // the window opened
    EXPECT_EQ(r.err.find("windows open at quit"), std::string::npos) << flags[2] << r.err;
    EXPECT_EQ(slurp(file), text) << flags[2];
    EXPECT_EQ(fs::last_write_time(file), written) << flags[2];
  }
  Result r = untilSigterm({"--config", cfg});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("level=WARN msg=\"windows open at quit\""), std::string::npos) << r.err;
  EXPECT_NE(slurp(file), text);
}

TEST_F(Program, ModulesAreBuiltBeforePrintConfigAndPprof) {
  std::string cfg = writeConfig(home_, "modules:\n  - kind: localhost\n    name: this-machine\n    options:\n      nonsense: 1\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errHas;
  } cases[] = {
      {{"--print-config"}, 1, "msg=config err=\"" + cfg + ": line 2: module this-machine"},
      {{"--pprof", "0.0.0.0:6060"}, 1, "msg=config "},
      // The benchmark estate replaces the modules: the bad one is never built;
      // the body runs (and, without an SDL3 here, fails to open its window).
      {{"--bench-topology", "1s"}, 1, "msg=window err="},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), {"--config", cfg});
    Result r = runVantrel(c.args, home_);
    EXPECT_EQ(r.code, c.code) << c.args[2] << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args[2] << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 100);
  }
}

TEST_F(Program, DefaultConfigShowsTheProgramItself) {
  std::string cfg = home_ + "/.config/vantrel/config.yaml";
  Result r = dumpUntil({"--config", cfg}, home_, [](const std::string& out) {
    return out.find("\nvantrel       internal   live") != std::string::npos &&
           out.find("\nsame_as  ") != std::string::npos;
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(cfg));
  EXPECT_NE(r.out.find("\nvantrel       internal   live"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nvantrel/module  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nvantrel/bus  "), std::string::npos) << r.out;
  // The rule local-process joins the program's process to this machine's.
  EXPECT_NE(r.out.find("\nsame_as  "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("not in this build"), std::string::npos) << r.err;
}

TEST_F(Program, UsageText) {
  Result r = runVantrel({"--help"}, home_);
  EXPECT_TRUE(r.err.starts_with(
      "usage: vantrel [flags]\n"
      "       vantrel bookmarks export <file> [name ...]\n"
      "       vantrel bookmarks import [--replace] <file>\n"
      "       vantrel control '<request as one line of JSON>'\n"
      "       such as vantrel control '{\"op\":\"run\",\"command\":\"lens.show\",\"args\":{\"lens\":\"geo\"}}'\n"
      "       vantrel mcp\n"
      "       speaks MCP over stdin and stdout, for an AI agent to drive the running app\n"
      "flags:\n"
      "  -bench-field duration\n"
      "    \tfly around the empty Field without vsync for this long, print frame times, and exit\n"))
      << r.err;
  EXPECT_NE(r.err.find("\n  -one-window\n    \tstart with one window, not every window open at quit\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("\n\nreport a problem or ask for a feature at "), std::string::npos);
  EXPECT_EQ(r.err.find("vantrel dev"), std::string::npos);
}

}  // namespace

namespace {

// Two file sources, a and b, for the turned-off set at start.
std::string twoSources(const std::string& home) {
  std::ofstream(home + "/a.csv") << "name\na1\na2\n";
  std::ofstream(home + "/b.csv") << "name\nb1\nb2\nb3\n";
  std::string text = "modules:\n";
  for (const char* n : {"a", "b"})
    text += std::string("  - {kind: file, name: ") + n + ", options: {files: [{path: " + home + "/" + n +
            ".csv, entities: {kind: host, id: name}}]}}\n";
  return writeConfig(home, text);
}

TEST_F(Program, ASourceTurnedOffAtStartGetsNoService) {
  std::string cfg = twoSources(home_);
  std::string state = home_ + "/.local/state/vantrel";
  std::filesystem::create_directories(state);
  std::ofstream(state + "/sources.yaml") << "turned_off: [b]\n";
  Result r = dumpUntil({"--config", cfg}, home_, [](const std::string& out) { return lineOf(out, "a").find(" 2 ") != std::string::npos; });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(lineOf(r.out, "a").find(" 2 "), std::string::npos) << r.out;
  std::string b = lineOf(r.out, "b");
  EXPECT_TRUE(b.starts_with("b ")) << r.out;
  EXPECT_NE(b.find(" 0"), std::string::npos) << r.out;

  // A folder where the file should be: a warning, and b runs.
  std::filesystem::remove(state + "/sources.yaml");
  std::filesystem::create_directories(state + "/sources.yaml");
  r = dumpUntil({"--config", cfg}, home_, [](const std::string& out) { return lineOf(out, "b").find(" 3 ") != std::string::npos; });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("sources turned off"), std::string::npos) << r.err;
  EXPECT_NE(lineOf(r.out, "b").find(" 3 "), std::string::npos) << r.out;
}

TEST_F(Program, WithoutAHomeTheTurnedOffSetIsNotRemembered) {
  std::string cfg = twoSources(home_);
  Result r = waitVantrel(spawnVantrel({"--config", cfg, "--dump-world", "1s"}, home_, false), home_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("sources turned off are not remembered"), std::string::npos) << r.err;
}

}  // namespace
