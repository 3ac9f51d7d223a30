/*
 * Checks the map-line parser on literal lines, the listing reader on in-memory streams, and the
 * real lookup on this very process. The last test starts the test binary again through the dynamic
 * loader with an environment variable set, and the parent compares the path the child prints with
 * its own executable link.
 */
#include "internal/selfpath/selfpath.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace vantrel::selfpath {
namespace {

// Lies inside 00400000-00500000 and equals the end of the "/end/excluded" range, which must
// therefore not match.
constexpr uint64_t kAddr = 0x00450000;

TEST(FileAt, Lines) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"00400000-00500000 r-xp 00000000 fd:01 1234                     /usr/lib/app/app", "/usr/lib/app/app"},
      {"00400000-00500000 r-xp 00000000 fd:01 1234   /usr/lib/app/app (deleted)", "/usr/lib/app/app"},
      {"00400000-00500000 r-xp 00000000 fd:01 1234   /opt/my app/bin", "/opt/my app/bin"},
      {"00400000-00500000 rw-p 00000000 00:00 0      [anon]", ""},
      {"00400000-00500000 rw-p 00000000 00:00 0", ""},
      {"00400000-00500000 r-xp 00000000 fd:01 1234 /a\\012b", ""},
      {"00500000-00600000 r-xp 00000000 fd:01 1234 /not/covering", std::nullopt},
      {"00400000-00450000 r-xp 00000000 fd:01 1234 /end/excluded", std::nullopt},
      {"zz-00500000 r-xp 00000000 fd:01 1234 /bad/range", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fileAt(c.line, kAddr), c.want) << c.line;
}

TEST(MappedFile, FirstCoveringLineDecides) {
  std::istringstream in(
      "00100000-00200000 r-xp 00000000 fd:01 1 /lib/first\n"
      "00400000-00500000 rw-p 00000000 00:00 0 [heap]\n"
      "00400000-00500000 r-xp 00000000 fd:01 2 /lib/second\n");
  // The [heap] line covers the address first and has no path, so /lib/second is never reached.
  EXPECT_EQ(mappedFile(in, kAddr), "");
  // No line feed at the end: the last line must still be examined.
  std::istringstream in2("00400000-00500000 r-xp 00000000 fd:01 2 /lib/app");
  EXPECT_EQ(mappedFile(in2, kAddr), "/lib/app");
}

TEST(MappedFile, LongLineEndsReading) {
  // The path alone passes the 8192-byte line limit. The valid second line must not be used after
  // that.
  std::string listing = "00400000-00500000 r-xp 00000000 fd:01 2 /" + std::string(9000, 'x') + "\n" +
                        "00400000-00500000 r-xp 00000000 fd:01 2 /lib/app\n";
  std::istringstream in(listing);
  EXPECT_EQ(mappedFile(in, kAddr), "");
}

TEST(Executable, Direct) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Text();
  auto sys = systemExecutable();
  ASSERT_TRUE(sys);
  EXPECT_EQ(*exe, *sys);
  EXPECT_FALSE(StartedByLoader());
}

// Re-runs this test binary through the dynamic loader; the child reports.
TEST(Executable, ThroughLoader) {
  // Marks the child. Without this branch the child would start another copy of itself, and so on.
  if (const char* child = std::getenv("VT_SELFPATH_CHILD")) {
    (void)child;
    auto exe = Executable();
    std::printf("exe=%s loader=%d\n", exe ? exe->c_str() : "?", StartedByLoader() ? 1 : 0);
    return;
  }
  const char* loader = "/lib64/ld-linux-x86-64.so.2";
  if (!std::filesystem::exists(loader)) GTEST_SKIP() << "no loader at " << loader;
  auto self = systemExecutable();
  ASSERT_TRUE(self);
  std::string cmd = std::string("VT_SELFPATH_CHILD=1 ") + loader + " " + *self +
                    " --gtest_filter=Executable.ThroughLoader 2>&1";
  // The output is read to its end before pclose, so the child can't block on a full pipe while the
  // parent waits.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("exe=" + *self + " loader=1"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel::selfpath
