/*
 * Tests the address and Host checks as plain functions, then runs real servers on port 0 and
 * queries them with the curl program. The remaining tests aim at shutdown: directly after Start,
 * during a long request, and after another service has failed to start. They run under a watchdog,
 * so a hang becomes a failure instead of blocking the test run.
 */
#include "internal/kernel/pprof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"

namespace vantrel::kernel {
namespace {

TEST(Pprof, Addresses) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  } cases[] = {
      {"6060", ""},
      {"127.0.0.1:6060", ""},
      {"127.0.0.2:6060", ""},
      {"[::1]:6060", ""},
      {"localhost:0", ""},
      {"localhost", ""},  // taken as a port; fails in Start
      {"0.0.0.0:6060", "pprof: \"0.0.0.0:6060\" is not a loopback address"},
      {":6060", "pprof: \":6060\" is not a loopback address"},
      {"example.com:6060", "pprof: \"example.com:6060\" is not a loopback address"},
      {"LOCALHOST:6060", "pprof: \"LOCALHOST:6060\" is not a loopback address"},
      {"1:2:3", "pprof: address 1:2:3: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto p = NewPprof(c.in);
    // A case with an error text must fail with exactly that text, which also pins the wording of
    // the messages.
    if (c.err.empty()) {
      EXPECT_TRUE(p) << c.in << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().Text(), c.err);
    }
  }
  auto bare = NewPprof("6060");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->address(), "localhost:6060");
  auto word = NewPprof("localhost");
  ASSERT_TRUE(word);
  // An Error tests true when it holds a failure, so this expects Start to fail: the port text
  // "localhost" is not a number.
  EXPECT_TRUE((*word)->Start(base::Background()));
}

TEST(Pprof, HostHeader) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"localhost:6060", true}, {"127.0.0.1:1", true}, {"[::1]:9", true}, {"localhost", true},
               {"evil.example:6060", false}, {"", false}, {"10.0.0.1:6060", false}};
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.ok) << c.host;
}

std::string curl(const std::string& args) {
  std::string out;
  // The default limit comes before args, so a later -m in args overrides it. Error output is
  // merged into the returned text.
  FILE* p = popen(("curl -s --max-time 5 " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[1024];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Pprof, ServesOnLoopback) {
  auto p = NewPprof("localhost:0");
  ASSERT_TRUE(p);
  ASSERT_FALSE((*p)->Start(base::Background()));
  std::string addr = (*p)->Addr();
  // Addr must show the port the system chose, not the 0 that was asked for.
  EXPECT_NE(addr, "localhost:0");
  std::string cmd = curl("http://" + addr + "/debug/pprof/cmdline");
  // The command line holds the path of the test binary, so this check relies on its being named
  // kernel_test.
  EXPECT_NE(cmd.find("kernel_test"), std::string::npos) << cmd;
  EXPECT_NE(curl("http://" + addr + "/debug/pprof/heap").find("bytes in use"), std::string::npos);
  // The body is thrown away and only the status code printed, so the whole output can be compared
  // with "403".
  std::string rebound = curl("-H 'Host: evil.example' -o /dev/null -w '%{http_code}' http://" + addr + "/debug/pprof/cmdline");
  EXPECT_EQ(rebound, "403");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  EXPECT_FALSE((*p)->Stop(ctx));
  cancel();
}

// Runs body on a thread of its own and fails the test (ending the process:
// the hung thread cannot be joined) when it has not finished in time.
void withWatchdog(std::chrono::seconds limit, const std::function<void()>& body) {
  // The task carries an exception from body into the future, and done.get() throws it again in the
  // test's thread.
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << "s";
    // _Exit does not flush the stdio buffers, so without this line the failure message could be
    // lost.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
  done.get();
}

TEST(Pprof, StopRightAfterStartAlwaysEnds) {
  withWatchdog(std::chrono::seconds(120), [] {
    // Stopping at once aims at the short time in which the serving thread has only just begun;
    // many rounds make a rare bad ordering likelier to show.
    for (int i = 0; i < 1000; i++) {
      auto p = NewPprof("localhost:0");
      ASSERT_TRUE(p);
      ASSERT_FALSE((*p)->Start(base::Background())) << "iteration " << i;
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
      ASSERT_FALSE((*p)->Stop(ctx)) << "iteration " << i;
      cancel();
    }
  });
}

TEST(Pprof, RequestInProgressDoesNotHoldStop) {
  auto p = NewPprof("localhost:0");
  ASSERT_TRUE(p);
  ASSERT_FALSE((*p)->Start(base::Background()));
  std::string addr = (*p)->Addr();
  // The request asks for 30 seconds but Stop gets 5, so the test passes only if stopping wakes the
  // waiting handler. The 60 second limit keeps curl from ending the request by itself.
  std::thread client([addr] { curl("-m 60 http://" + addr + "/debug/pprof/profile?seconds=30"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the request begin
  withWatchdog(std::chrono::seconds(20), [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    EXPECT_FALSE((*p)->Stop(ctx));
    cancel();
  });
  client.join();
}

// Stands second in the list, so its error arrives when the profiling server is already running.
class FailsToStart : public Service {
 public:
  std::string Name() const override { return "second"; }
  base::Error Start(const base::Context&) override { return base::New("no room"); }
  base::Error Stop(const base::Context&) override { return {}; }
};

TEST(Pprof, LaterStartFailureReturnsThroughLifecycle) {
  for (int i = 0; i < 20; i++) {
    withWatchdog(std::chrono::seconds(30), [] {
      auto p = NewPprof("localhost:0");
      ASSERT_TRUE(p);
      Lifecycle lc;
      lc.Register({*p, std::make_shared<FailsToStart>()});
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
      base::Error err = lc.Start(ctx);
      cancel();
      EXPECT_EQ(err.Text(), "start second: no room");
      // Zero started services means that the first one was taken back down after the second
      // failed.
      EXPECT_EQ(lc.Started(), 0u);
    });
  }
}

}  // namespace
}  // namespace vantrel::kernel
