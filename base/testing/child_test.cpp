#include "base/testing/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/readfile.h"

namespace vantrel::base {
namespace {

// The last lines a child writes are in its log once Wait returns, also
// those of a process it left behind that writes after the child ended.
TEST(Child, WaitReturnsWithTheWholeLog) {
  auto c = Child::Start({"/bin/sh", "-c", "echo first; (sleep 0.3; echo last) & exit 3"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Wait(std::chrono::seconds(10)), 3);
  EXPECT_EQ((*c)->Log(), "first\nlast\n");
}

// With VANTREL_CHILD_HOLDER set this binary only starts a child, says its
// pid and waits to be killed.
[[maybe_unused]] const bool holding = [] {
  if (!::getenv("VANTREL_CHILD_HOLDER")) return false;
  auto c = Child::Start({"/bin/sleep", "300"});
  if (!c) ::_exit(1);
  std::printf("held %d\n", (*c)->Pid());
  std::fflush(stdout);
  ::pause();
  ::_exit(0);
}();

// Whether pid is gone (or a zombie no one has reaped yet), within 10 s.
bool gone(const std::string& pid) {
  for (int i = 0; i < 1000; i++) {
    auto stat = ReadFile("/proc/" + pid + "/stat");
    if (!stat) return true;
    size_t close = stat->rfind(')');
    if (close != std::string::npos && stat->compare(close, 4, ") Z ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What a child started goes with it on every way out: its destructor, a
// Wait past its deadline, and the death of the test process that started it.
TEST(Child, ItsProcessGroupEndsWithIt) {
  {
    auto c = Child::Start({"/bin/sh", "-c", "sleep 300 & echo sleeper $! ; wait"});
    ASSERT_TRUE(c) << c.error().Text();
    auto pid = (*c)->WaitFor("sleeper ", std::chrono::seconds(10));
    ASSERT_TRUE(pid) << (*c)->Log();
    c->reset();
    EXPECT_TRUE(gone(*pid)) << "destructor";
  }
  {
    auto c = Child::Start({"/bin/sh", "-c", "sleep 300 & echo sleeper $! ; wait"});
    ASSERT_TRUE(c) << c.error().Text();
    auto pid = (*c)->WaitFor("sleeper ", std::chrono::seconds(10));
    ASSERT_TRUE(pid) << (*c)->Log();
    EXPECT_EQ((*c)->Wait(std::chrono::milliseconds(100)), -1);
    EXPECT_TRUE(gone(*pid)) << "wait";
  }
  // This test binary again, as the holder below, is killed.
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  auto holder = Child::Start({"/usr/bin/env", "VANTREL_CHILD_HOLDER=1", self});
  ASSERT_TRUE(holder) << holder.error().Text();
  auto pid = (*holder)->WaitFor("held ", std::chrono::seconds(30));
  ASSERT_TRUE(pid) << (*holder)->Log();
  ::kill((*holder)->Pid(), SIGKILL);
  EXPECT_TRUE(gone(*pid)) << (*holder)->Log();
}

}  // namespace
}  // namespace vantrel::base
