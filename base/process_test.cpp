/*
 * Runs real shell commands to check what a child inherits, how its output is bounded, when it is
 * killed and how programs are looked up. Several tests first change state of the test process
 * itself, such as the signal mask, a disposition or the working folder, and put it back
 * afterwards. Helpers poll pid files and /proc, because descendants start and end at their own
 * pace.
 */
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
#include <cstdio>
#include <fstream>
#include <thread>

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

  auto out = Output(Background(), {"sh", "-c",
                     "grep -E '^Sig(Blk|Ign)' /proc/self/status; test -e /proc/self/fd/57 && echo stray; "
                     "echo oops >&2; exit 3"},
                    4096, 10s);
  ::close(57);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Checked only after the mask and disposition are restored, so a failure here does not leak them
  // into later tests.
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Status, 3);
  EXPECT_FALSE(out->TimedOut);
  // grep reads its own status, but mask and ignored signals pass unchanged from the shell to it,
  // so the zeros show what the shell was given.
  EXPECT_EQ(out->Stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(out->Stderr, "oops\n");
}

TEST(Process, SigtermEndsAChildOfAProgramThatBlocksIt) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto p = StartProcess({"sleep", "30"});
  // The fork has happened by now, so the child was born with SIGTERM blocked. Had the mask been
  // kept, the signal would stay pending and waitpid would last the full 30 seconds.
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
  // Status 0 shows that the bytes past the limit were still read: head could write all 1000000 and
  // end normally.
  auto big = Output(Background(), {"sh", "-c", "head -c 1000000 /dev/zero"}, 100, 10s);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Status, 0);
  EXPECT_EQ(big->Stdout.size(), 100u);
  EXPECT_TRUE(big->StdoutCut);
  // Ten bytes against a limit of ten: filling the limit exactly drops nothing, so the stream does
  // not count as cut.
  auto exact = Output(Background(), {"sh", "-c", "printf 0123456789"}, 10, 10s);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->Stdout, "0123456789");
  EXPECT_FALSE(exact->StdoutCut);

  // Closes its output and then hangs: still killed at the deadline.
  auto wedged = Output(Background(), {"sh", "-c", "exec >&- 2>&-; sleep 30"}, 100, 200ms);
  ASSERT_TRUE(wedged) << wedged.error().Text();
  EXPECT_TRUE(wedged->TimedOut);
  EXPECT_EQ(wedged->Status, -1);
}

// The pid a child wrote to a file, once it is there.
pid_t pidIn(const std::string& path) {
  // Up to 500 tries 10 ms apart, about 5 seconds. The shell creates the file before echo fills it,
  // so an empty file means trying again.
  for (int i = 0; i < 500; i++) {
    FILE* f = std::fopen(path.c_str(), "r");
    long pid = 0;
    if (f != nullptr) {
      int got = std::fscanf(f, "%ld", &pid);
      std::fclose(f);
      if (got == 1 && pid > 0) return pid_t(pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Ended: no such process, or one that waits only to be reaped.
bool gone(pid_t pid) {
  for (int i = 0; i < 1000; i++) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads like "123 (sleep) Z 1 ...". The name may itself contain parentheses, so the
    // state is looked for after the last one. An orphan can stay a zombie until its new parent
    // reaps it.
    if (size_t paren = line.rfind(')'); paren != std::string::npos && line.compare(paren, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, OutputEndsWithItsContextAndTakesTheGroupAlong) {
  char tmpl[] = "/tmp/vt-process-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // A child that forks a sleeper of its own and then hangs; the context ends
  // once the sleeper is running (a slow machine may take long to get there).
  auto [ctx, cancel] = WithCancel(Background());
  // Written by the thread below and read here only after the join, so neither variable needs a
  // lock.
  pid_t kid = 0;
  std::chrono::steady_clock::time_point cancelled;
  std::thread later([&, c = cancel] {
    // Six rounds of about 5 seconds stay well under the 60 second timeout, so the context ends
    // first and TimedOut stays false.
    for (int i = 0; i < 6 && kid <= 0; i++) kid = pidIn(dir + "/kid");
    cancelled = std::chrono::steady_clock::now();
    c();
  });
  // The parent-death signal sends this start through the spawner's thread, so that path is covered
  // too.
  auto out = Output(ctx, {"sh", "-c", "sleep 60 & echo $! > " + dir + "/kid; sleep 60"}, 100, 60s,
                    StartOptions{.ParentDeathSignal = SIGKILL});
  later.join();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->Cancelled);
  EXPECT_FALSE(out->TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  ASSERT_GT(kid, 0);
  EXPECT_TRUE(gone(kid));

  // A child that exits at once leaves no descendant running either.
  auto quick = Output(Background(), {"sh", "-c", "sleep 60 & echo $! > " + dir + "/kid2; echo ok"}, 100, 60s);
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(quick->Status, 0);
  EXPECT_EQ(quick->Stdout, "ok\n");
  pid_t kid2 = pidIn(dir + "/kid2");
  ASSERT_GT(kid2, 0);
  EXPECT_TRUE(gone(kid2));
  std::filesystem::remove_all(dir);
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
  // prog exists in the working folder, in rel and in abs, so a wrongly accepted entry would yield
  // a different path instead of a miss. The entry with a trailing slash must not give a doubled
  // one, and "./prog" is found although the list is empty.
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
  // The path holds a slash, so it is tested directly and refused before any fork.
  auto denied = StartProcess({dir + "/abs/plain"});
  ASSERT_FALSE(denied);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::base
