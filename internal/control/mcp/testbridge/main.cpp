// The bridge as its own small program, for the package's tests that run
// it as a process (the official client spawns it; a signal ends its
// context) without linking the whole application. It starts as the program
// does: SIGINT and SIGTERM taken by a watcher thread that ends the context.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "internal/control/mcp/mcp.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread watcher([&set, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int sig = sigwaitinfo(&set, nullptr);
      if (stop.stop_requested()) return;
      if (sig == SIGINT || sig == SIGTERM) cancel();
    }
  });
  // argv[1] is "mcp", as the program's subcommand table has it.
  std::vector<std::string> args;
  if (argc < 2 || std::string(argv[1]) != "mcp") args.push_back("?");
  for (int i = 2; i < argc; i++) args.push_back(argv[i]);
  int code = mcp::CLI(ctx, args, stdin, stdout, stderr, "(devel)");
  std::fflush(stdout);
  watcher.request_stop();
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  cancel();
  return code;
}
