/*
 * Checks the timing line twice: as exact text from made-up intervals, and as a pattern in the log
 * of the real program run for one second on a virtual display. The second test skips itself where
 * that display cannot start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/testing/child.h"
#include "base/testing/xvfb.h"
#include "cmd/vantrel/bench.h"

namespace vantrel::app {
namespace {

// Counts down from n ms to 1 ms, so the expected percentiles come out only if benchLine sorts its
// input.
std::vector<base::Duration> millisUpTo(int n) {
  std::vector<base::Duration> v;
  for (int i = n; i >= 1; i--) v.push_back(base::Duration(int64_t{i} * 1'000'000));
  return v;
}

TEST(BenchLine, PercentilesAndTheEmptyRun) {
  // Sorted, index i holds i + 1 ms, so p50 reads index 50, which is 51 ms, and p99 reads index 99,
  // which is also the maximum.
  EXPECT_EQ(benchLine("bench-field", millisUpTo(100), 42),
            "bench-field: 100 frames  p50 51.00 ms  p95 96.00 ms  p99 100.00 ms  max 100.00 ms  (budget 8.33 ms)  "
            "up to 42 nodes in view\n");
  EXPECT_EQ(benchLine("bench-field", millisUpTo(1), 0),
            "bench-field: 1 frames  p50 1.00 ms  p95 1.00 ms  p99 1.00 ms  max 1.00 ms  (budget 8.33 ms)  up to 0 nodes "
            "in view\n");
  // No intervals give an empty line whatever the node count.
  EXPECT_EQ(benchLine("bench-field", {}, 3), "");
}

// The real program under a private X server, through the stand-in SDL3 in
// its record-only mode.
TEST(BenchField, PrintsItsTimingLineUnderXvfb) {
  auto x = base::Xvfb::Start(1400, 900);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
  // The process id keeps test processes running at the same time out of each other's directory.
  auto home = std::filesystem::temp_directory_path() / ("bench-field-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  std::string cfg = (home / "config.yaml").string();
  std::ofstream(cfg) << "modules: []\n";
  // With the XDG variables unset, a program that follows them falls back to HOME, which points at
  // the temporary directory, so the user's own settings and state stay out of the run.
  auto child = base::Child::Start({"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u",
                                   "XDG_CACHE_HOME", "HOME=" + home.string(), "DISPLAY=" + (*x)->Display(),
                                   "VANTREL_SDL3=" VANTREL_STANDIN, "VANTREL_STANDIN_RECORD=1",
                                   VANTREL_BINARY_DIR "/cmd/vantrel/vantrel", "--config", cfg, "--bench-field", "1s"});
  ASSERT_TRUE(child) << child.error().Text();
  int code = (*child)->Wait(std::chrono::seconds(60));
  std::string log = (*child)->Log();
  // Removed before the checks below, so a failure there leaves no directory behind.
  std::filesystem::remove_all(home);
  EXPECT_EQ(code, 0) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex("bench-field: ([0-9]+) frames  p50 [0-9.]+ ms  p95 [0-9.]+ ms  p99 [0-9.]+ ms  "
                                           "max [0-9.]+ ms  \\(budget 8\\.33 ms\\)  up to [0-9]+ nodes in view\n")))
      << log;
  // One frame would match the pattern too; more than one shows that the loop kept drawing.
  EXPECT_GT(std::stoi(m[1]), 1) << log;
  EXPECT_EQ(log.find("not part of this build"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel::app
