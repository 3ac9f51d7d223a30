/*
 * Checks the benchmark's output at two levels. The BenchLine test calls the formatter with known
 * intervals and compares whole lines. The Bench fixture starts the program as a child process on a
 * display and home directory of its own, and its tests match the exit status and the log against
 * kTiming. Because real timings vary, those tests check the shape of the lines and loose bounds on
 * the counts, not the durations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <signal.h>
#include <unistd.h>

#include "base/testing/child.h"
#include "base/testing/sanitizer.h"
#include "base/testing/xvfb.h"
#include "internal/app/bench/bench.h"

namespace vantrel::app {
namespace {

// Longest first, so the expected percentiles come out only if benchLine sorts.
std::vector<base::Duration> millisUpTo(int n) {
  std::vector<base::Duration> v;
  for (int i = n; i >= 1; i--) v.push_back(base::Duration(int64_t{i} * 1'000'000));
  return v;
}

// With 1 to 100 ms the value at index i is i + 1 ms, so p95 reads index 95 and gives 96 ms, while
// p99 reads index 99 and equals the maximum. One interval takes the clamp to the last element.
TEST(BenchLine, PercentilesAndTheEmptyRun) {
  EXPECT_EQ(benchLine("bench-field", millisUpTo(100), 42),
            "bench-field: 100 frames  p50 51.00 ms  p95 96.00 ms  p99 100.00 ms  max 100.00 ms  (budget 8.33 ms)  "
            "up to 42 nodes in view\n");
  EXPECT_EQ(benchLine("bench-field", millisUpTo(1), 0),
            "bench-field: 1 frames  p50 1.00 ms  p95 1.00 ms  p99 1.00 ms  max 1.00 ms  (budget 8.33 ms)  up to 0 nodes "
            "in view\n");
  EXPECT_EQ(benchLine("bench-field", {}, 3), "");
}

// The real program under a private X server, through the stand-in SDL3 in
// its record-only mode, with an empty configuration in a private HOME.
class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = base::Xvfb::Start(1400, 900);
    // A skip here leaves home_ empty, which TearDown checks before it removes anything.
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
    x_ = std::move(*x);
    // The process id and the test name keep test processes that run side by side out of each
    // other's directories.
    home_ = std::filesystem::temp_directory_path() /
            ("bench-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    cfg_ = (home_ / "config.yaml").string();
    std::ofstream(cfg_) << "modules: []\n";
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  // Runs vantrel with args; with interrupt, sends SIGINT once its first frame
  // is logged. The exit status and everything it wrote.
  std::pair<int, std::string> run(const std::vector<std::string>& args, bool interrupt = false) {
    // The XDG variables are unset because they would take precedence over HOME and lead the
    // program to the user's own directories.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u",
                                     "XDG_CACHE_HOME", "HOME=" + home_.string(), "DISPLAY=" + x_->Display(),
                                     "VANTREL_SDL3=" VANTREL_STANDIN, "VANTREL_STANDIN_RECORD=1",
                                     VANTREL_BINARY_DIR "/cmd/vantrel/vantrel", "--config", cfg_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = base::Child::Start(argv);
    // A child that did not start gives -2 with the reason in place of the log, so the status check
    // in the test fails and prints it.
    if (!child) return {-2, child.error().Text()};
    // If the first frame is not logged within 30 seconds no signal is sent, and the wait below
    // decides the outcome.
    if (interrupt && (*child)->WaitFor("msg=\"first frame\"", std::chrono::seconds(30))) kill((*child)->Pid(), SIGINT);
    int code = (*child)->Wait(std::chrono::seconds(90));
    return {code, (*child)->Log()};
  }
  std::unique_ptr<base::Xvfb> x_;
  std::filesystem::path home_;
  std::string cfg_;
};

// Group 1 is the frame count and group 2 the node count; a pattern that adds a group after this
// text finds it as group 3.
const char* const kTiming =
    "([0-9]+) frames  p50 [0-9.]+ ms  p95 [0-9.]+ ms  p99 [0-9.]+ ms  max [0-9.]+ ms  \\(budget 8\\.33 ms\\)  "
    "up to ([0-9]+) nodes in view\n";

TEST_F(Bench, FieldPrintsItsTimingLine) {
  auto [code, log] = run({"--bench-field", "1s"});
  EXPECT_EQ(code, 0) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(std::string("\nbench-field: ") + kTiming))) << log;
  EXPECT_GT(std::stoi(m[1]), 1) << log;
}

TEST_F(Bench, TopologyLaysOutTheEstateThenFliesOverIt) {
  auto [code, log] = run({"--bench-topology", "1s"});
  EXPECT_EQ(code, 0) << log;
  std::smatch m;
  // The two lines must follow each other directly. The unit pattern accepts both milliseconds and
  // seconds, as the layout time depends on the machine.
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(std::string("bench-topology: 9611 entities laid out in [0-9.]+m?s\nbench-topology: ") + kTiming)))
      << log;
  EXPECT_GT(std::stoi(m[1]), 1) << log;
  EXPECT_GT(std::stoi(m[2]), 0) << log;  // the overview shows the estate
}

TEST_F(Bench, WindowsTimesThreeRunsOverTwoWindows) {
  if (base::kTSan)
    GTEST_SKIP() << "a pass under ThreadSanitizer lasts longer than the intervals at which a still window redraws its live "
                    "parts, so both windows draw on every pass";
  auto [code, log] = run({"--bench-topology", "1s", "--bench-windows"});
  EXPECT_EQ(code, 0) << log;
  // Both flying windows draw on (nearly) every pass; of one moving and one
  // still, only the moving one does.
  struct run {
    // least and most bound the mean number of windows drawn a pass, inclusive. A lone window must
    // give exactly 1 as printed; the other two runs leave room for a pass in which one window sits
    // out or a still one redraws.
    const char* label;
    double least, most;
  } runs[] = {{"bench-windows one", 1, 1}, {"bench-windows both moving", 1.5, 2}, {"bench-windows one moving, one still", 1, 1.5}};
  for (const run& r : runs) {
    std::smatch m;
    std::string l = std::string("\n") + r.label;
    // The leading newline and the colon after the label keep "bench-windows one" from matching the
    // run called "one moving, one still".
    ASSERT_TRUE(std::regex_search(log, m, std::regex(l + ": " + kTiming + r.label + ": ([0-9.]+) windows drawn a pass\n")))
        << r.label << "\n" << log;
    double drawn = std::stod(m[3]);
    EXPECT_GE(drawn, r.least) << r.label << "\n" << log;
    EXPECT_LE(drawn, r.most) << r.label << "\n" << log;
  }
}

// An interrupt ends a run with status 0; cut short while laying out, the
// topology run prints no timing line.
TEST_F(Bench, AnInterruptEndsTheRunWithStatusZero) {
  auto [field, fieldLog] = run({"--bench-field", "60s"}, true);
  EXPECT_EQ(field, 0) << fieldLog;
  auto [topo, topoLog] = run({"--bench-topology", "60s"}, true);
  EXPECT_EQ(topo, 0) << topoLog;
  // The signal may land before or after the layout is done, so the missing timing line is only
  // required when the log shows that the layout never finished.
  if (topoLog.find("laid out in") == std::string::npos) {
    EXPECT_EQ(topoLog.find("bench-topology: "), std::string::npos) << topoLog;
  }
}

}  // namespace
}  // namespace vantrel::app
