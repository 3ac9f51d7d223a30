#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Process, ChildGetsAnEmptyMaskDefaultSignalsAndNoStrayDescriptors) {
  // The program blocks SIGTERM and SIGINT and ignores SIGUSR1; a descriptor
  // without close-on-exec is open.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, oldUsr1 {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &oldUsr1), 0);
  int stray = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(stray, 57);

  auto out = Output({"sh", "-c",
                     "grep -E '^Sig(Blk|Ign)' /proc/self/status; test -e /proc/self/fd/57 && echo stray; "
                     "echo oops >&2; exit 3"},
                    4096, 10s);
  ::close(57);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Status, 3);
  EXPECT_FALSE(out->TimedOut);
  EXPECT_EQ(out->Stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(out->Stderr, "oops\n");
}

TEST(Process, SigtermEndsAChildOfAProgramThatBlocksIt) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto p = StartProcess({"sleep", "30"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Stdout, -1);
  ASSERT_EQ(::kill(p->Pid, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(p->Pid, &st, 0), p->Pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(Process, OutputIsBoundedAndADeadlineKills) {
  auto big = Output({"sh", "-c", "head -c 1000000 /dev/zero"}, 100, 10s);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Status, 0);
  EXPECT_EQ(big->Stdout.size(), 100u);

  // Closes its output and then hangs: still killed at the deadline.
  auto wedged = Output({"sh", "-c", "exec >&- 2>&-; sleep 30"}, 100, 200ms);
  ASSERT_TRUE(wedged) << wedged.error().Text();
  EXPECT_TRUE(wedged->TimedOut);
  EXPECT_EQ(wedged->Status, -1);
}

TEST(Process, LookPathSkipsEmptyAndRelativeEntries) {
  char tmpl[] = "/tmp/vt-process-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fs::create_directories(dir + "/rel");
  fs::create_directories(dir + "/abs");
  for (const std::string& p : {dir + "/prog", dir + "/rel/prog", dir + "/abs/prog"}) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  std::ofstream(dir + "/abs/plain") << "x";  // not executable
  const std::string cwd = fs::current_path();
  fs::current_path(dir);
  struct tc {
    std::string name, path, want;  // want "" for not found
  } cases[] = {
      {"prog", ":rel:" + dir + "/abs", dir + "/abs/prog"},
      {"prog", "rel:.:", ""},
      {"plain", dir + "/abs", ""},
      {"prog", dir + "/abs/", dir + "/abs/prog"},
      {"./prog", "", "./prog"},
      {"", dir + "/abs", ""},
  };
  for (const tc& c : cases) {
    auto got = LookPath(c.name, c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << " in " << c.path;
    } else {
      ASSERT_TRUE(got) << c.name << " in " << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  fs::current_path(cwd);
  auto none = StartProcess({"vt-no-such-program"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "exec: \"vt-no-such-program\": executable file not found in $PATH");
  auto denied = StartProcess({dir + "/abs/plain"});
  ASSERT_FALSE(denied);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::base
