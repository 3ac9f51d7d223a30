// The memory report: the resident figures from a status text, the line's
// form, and --dump-world --mem of the real program with and without a
// memory_limit.
#include "internal/app/world/memory.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/testing/child.h"
#include "base/testing/sanitizer.h"
#include "internal/kernel/memory.h"

namespace vantrel::app {
namespace {

// Each case goes through both the parser and the wording. In the first, 123456 kB is 120.56 MiB
// and prints as 121, and 234567 kB is 229.07 MiB and prints as 229. The last case has a key that
// is too long, one that is too short and a value that is no number.
TEST(Memory, ResidentFromAStatusText) {
  struct Case {
    std::string status;
    uint64_t rss, peak;
    std::string text;
  } cases[] = {
      {"Name:\tx\nVmHWM:\t  234567 kB\nVmRSS:\t  123456 kB\n", 123456ull * 1024, 234567ull * 1024,
       "RSS 121 MiB, peak 229 MiB"},
      {"VmHWM:\t2048 kB\n", 0, 2048ull * 1024, "RSS peak 2 MiB"},
      {"Name:\tx\nThreads:\t4\n", 0, 0, "RSS unknown"},
      {"VmRSS:\t1024 kB\nVmRSS:\t3072 kB\n", 3072ull * 1024, 0, "RSS 3 MiB, peak 0 MiB"},  // the later wins
      {"VmRSSX:\t1024 kB\nVmRS:\t1 kB\nVmRSS:\tlots kB\n", 0, 0, "RSS unknown"},           // skipped
  };
  for (const Case& c : cases) {
    auto [rss, peak] = residentFrom(c.status);
    EXPECT_EQ(rss, c.rss) << c.status;
    EXPECT_EQ(peak, c.peak) << c.status;
    EXPECT_EQ(residentText(rss, peak), c.text);
  }
}

// The newline before the closing bracket is part of the pattern, so a line must end with one to
// match. The third group is the limit. A report with an unknown resident size does not match.
const std::regex kLine(
    R"(memory: heap (\d+) MiB live, (\d+) MiB from the OS \(limit (\d+) MiB\); RSS \d+ MiB, peak \d+ MiB; 0 GC cycles, longest pause 0s
)");

TEST(Memory, TheReportIsOneLineWithTheLimitInForce) {
  // The limit belongs to the whole process, so it is put back right after the report for the sake
  // of the tests that follow.
  int64_t was = kernel::MemoryLimit();
  kernel::ApplyMemoryLimit(512ll << 20);
  FILE* f = tmpfile();
  ASSERT_FALSE(memoryReport(f));
  kernel::ApplyMemoryLimit(was);
  // The stream was just written to; it has to be moved back to the start before it can be read.
  rewind(f);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::smatch m;
  std::string line(buf, n);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ(m[3], "512");
}

// Runs the built program once for each configuration, to see that the limit in the file reaches
// the report. Without a memory_limit the expected limit is 1280 MiB.
TEST(Memory, DumpWorldWithMemPrintsTheLimitFromTheConfig) {
  char tmpl[] = "/tmp/vantrel-memory-XXXXXX";
  std::string home = mkdtemp(tmpl);
  struct Case {
    std::string config, limit;
  } cases[] = {{"modules: []\n", "1280"}, {"modules: []\nmemory_limit: 512MiB\n", "512"}};
  for (const Case& c : cases) {
    std::string cfg = home + "/config.yaml";
    std::ofstream(cfg) << c.config;
    const char* was = getenv("HOME");
    // The value is copied because the pointer from getenv may not outlive the setenv that follows.
    std::string oldHome = was ? was : "";
    // The child takes its environment from this process, so HOME is changed only around the start
    // and is restored before the first assertion can leave the test.
    setenv("HOME", home.c_str(), 1);
    auto p = base::Child::Start({std::string(VANTREL_BINARY_DIR) + "/cmd/vantrel/vantrel", "--config", cfg,
                                 "--dump-world", "1s", "--mem"});
    if (was)
      setenv("HOME", oldHome.c_str(), 1);
    else
      unsetenv("HOME");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->Wait(std::chrono::seconds(60)), 0) << (*p)->Log();
    std::string log = (*p)->Log();
    size_t at = log.find("memory: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("world v"), std::string::npos) << log;
    EXPECT_LT(log.find("world v"), at);  // after the summary
    // The + 1 keeps the newline that the pattern asks for: with the line at 100 and its newline at
    // 180, 81 characters are taken.
    std::string line = log.substr(at, log.find('\n', at) + 1 - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[3], c.limit);
    // The program allocates through whichever malloc it links; a loaded
    // program holds megabytes either way.
    if (!base::kASan && !base::kTSan) {
      EXPECT_GE(std::stoi(m[2]), 1) << line;
    }
  }
  std::filesystem::remove_all(home);
  if (base::kASan || base::kTSan)
    GTEST_SKIP() << "the heap taken from the OS is not checked: under a sanitizer's allocator mallinfo2 reads zero";
}

}  // namespace
}  // namespace vantrel::app
