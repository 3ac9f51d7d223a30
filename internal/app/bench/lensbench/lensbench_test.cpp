// The real program's lens benchmark under a private X server, through the
// stand-in SDL3 in its record-only mode, in a private HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <signal.h>
#include <unistd.h>

#include "base/testing/child.h"
#include "base/testing/xvfb.h"

namespace {

// Gives each test a private X server and a home directory named after the process and the test, so
// that runs side by side share no files. The tests go through run, which starts the real binary
// and hands back its exit status and log for the patterns below.
class LensBenchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = vantrel::base::Xvfb::Start(1400, 900);
    // A machine without Xvfb skips the test instead of failing it. home_ is still empty then,
    // which is why TearDown looks before it removes anything.
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
    x_ = std::move(*x);
    home_ = std::filesystem::temp_directory_path() /
            ("lensbench-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  // Runs vantrel with args; with interrupt, sends SIGINT once that text is
  // logged. The exit status and everything it wrote.
  std::pair<int, std::string> run(const std::vector<std::string>& args, const std::string& interrupt = "") {
    // env drops the XDG variables because they would take precedence over HOME and lead the
    // program to the configuration, state and cache of whoever runs the test.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u",
                                     "XDG_CACHE_HOME", "HOME=" + home_.string(), "DISPLAY=" + x_->Display(),
                                     "VANTREL_SDL3=" VANTREL_STANDIN, "VANTREL_STANDIN_RECORD=1",
                                     VANTREL_BINARY_DIR "/cmd/vantrel/vantrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = vantrel::base::Child::Start(argv);
    // A child that did not start gives -2, with the error text in place of the log, so that a
    // failed expectation still prints the cause.
    if (!child) return {-2, child.error().Text()};
    // The signal is sent only if the text turns up within 60 seconds; otherwise the child runs on
    // under the wait below.
    if (!interrupt.empty() && (*child)->WaitFor(interrupt, std::chrono::seconds(60))) kill((*child)->Pid(), SIGINT);
    int code = (*child)->Wait(std::chrono::seconds(240));
    return {code, (*child)->Log()};
  }
  std::unique_ptr<vantrel::base::Xvfb> x_;
  std::filesystem::path home_;
};

// The shared middle of a result line, ending just before the allocation figures; each caller
// appends what it demands there, either a dash or a clean count.
const char* const kRun =
    "[0-9]+ frames  p50 [0-9.]+ ms  p95 [0-9.]+ ms  p99 [0-9.]+ ms  max [0-9.]+ ms  \\(budget 8\\.33 ms\\)  "
    "up to [0-9]+ draw commands  allocs/frame ";

// No render-path allocation; the change path's count may follow.
const std::string kClean = "0\\.00( \\(\\+[0-9]+ on change\\))? render";

// Still runs must report 0.00 render allocations, while for moving ones the pattern expects a dash
// instead of a figure. In the control line the back-reference \1 demands as many answers as
// questions, so 40 asked needs 40 answered.
TEST_F(LensBenchProgram, TheDemoRunsEveryRunStillFramesAllocateNothingAndMemoryIsReported) {
  auto [code, log] = run({"--demo", "--bench-lenses", "2s", "--mem"});
  EXPECT_EQ(code, 0) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\nbench-lenses: [1-9][0-9]* entities settled in [0-9.]+m?s; focus "
                                                "demo/[^ \n]+\n")))
      << log;
  for (const char* lens : {"topology", "timeline", "grid", "stream", "detail", "treemap", "flow", "geo", "compare"}) {
    std::string name(lens);
    // The newline at the front ties the name to the start of a line, and the colon right after it
    // keeps this pattern from accepting the still line of the same lens.
    EXPECT_TRUE(std::regex_search(log, std::regex("\nbench-lenses " + name + ": " + kRun + "- render")))
        << name << "\n" << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\nbench-lenses " + name + " still: " + kRun + kClean)))
        << name << "\n" << log;
  }
  for (const char* still : {"palette still", "narration still", "ripples still"})
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("\nbench-lenses ") + still + ": " + kRun + kClean)))
        << still << "\n" << log;
  // A connected client that asks nothing costs the frames nothing at all.
  EXPECT_TRUE(std::regex_search(log, std::regex(std::string("\nbench-lenses control idle still: ") + kRun +
                                                "0\\.00 render, 0\\.00 process\n")))
      << log;
  for (const char* moving : {"control view 10/s", "source off", "source on", "config reload"})
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("\nbench-lenses ") + moving + ": " + kRun + "- render")))
        << moving << "\n" << log;
  // Control is off in the demo's configuration: the run makes its own side.
  EXPECT_TRUE(std::regex_search(log, std::regex("\n  control: ([1-9][0-9]*) asked, \\1 answered, 0 failed; answer p50 "
                                                "[0-9.]+ ms  p95 [0-9.]+ ms  max [0-9.]+ ms\n")))
      << log;
  EXPECT_NE(log.find("\n  config: demo restarted\n"), std::string::npos) << log;
  // For two windows only the presence of the lines is checked, not their figures.
  EXPECT_NE(log.find("\nbench-lenses two windows following: "), std::string::npos) << log;
  EXPECT_NE(log.find("\nbench-lenses two windows still: "), std::string::npos) << log;
  EXPECT_EQ(log.find("allocates at"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\nmemory: heap [0-9]+ MiB live, [0-9]+ MiB from the OS \\(limit "
                                                "1280 MiB\\); RSS [0-9]+ MiB, peak [0-9]+ MiB; 0 GC cycles, longest "
                                                "pause 0s\n")))
      << log;
}

// With no modules there is nothing to measure: the program exits with 1, logs the reason and
// leaves out the memory line even though --mem was given.
TEST_F(LensBenchProgram, AWorldWithoutEntitiesFails) {
  std::string cfg = (home_ / "config.yaml").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program reads it.
  std::ofstream(cfg) << "modules: []\n";
  auto [code, log] = run({"--config", cfg, "--bench-lenses", "1s", "--mem"});
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("msg=window err=\"bench-lenses: the configured modules gave no entities\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("memory: "), std::string::npos) << log;
}

// The signal waits for the still line of topology, so that lens's earlier line is already in the
// log. The run must then stop before compare, yet exit with 0 and log no error, since an interrupt
// counts as a normal end.
TEST_F(LensBenchProgram, AnInterruptEndsTheRunWithWhatWasMeasured) {
  auto [code, log] = run({"--demo", "--bench-lenses", "2s"}, "bench-lenses topology still: ");
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find("\nbench-lenses topology: "), std::string::npos) << log;
  EXPECT_EQ(log.find("bench-lenses compare"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
}

}  // namespace
