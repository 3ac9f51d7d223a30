/*
 * Turns a command line into an exit code. Main blocks the stop signals, starts a thread that
 * converts them into cancellation of the context, and calls run. There a recovered release may
 * replace the process, a subcommand may take over, or flags are parsed and lead to an early exit
 * or to start. The first stage that settles the outcome returns its code.
 */
#include "cmd/vantrel/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <thread>

#include "cmd/vantrel/hooks.h"
#include "cmd/vantrel/flags.h"
#include "cmd/vantrel/start.h"
#include "base/syserr.h"
#include "internal/kernel/log.h"
#include "internal/update/updates.h"
#include "sdk/secret/secret.h"

namespace vantrel::app {

namespace {

using Subcommand = int (*)(const base::Context&, const Args&, std::FILE*, std::FILE*);

// The lambdas fit handlers with different parameters to one pointer type. Only mcp receives the
// context, so cancellation is not passed to the others.
const std::map<std::string, Subcommand>& subcommands() {
  static const std::map<std::string, Subcommand> table = {
      {"bookmarks", [](const base::Context&, const Args& a, std::FILE* o, std::FILE* e) { return bookmarksCLI(a, o, e); }},
      {"control", [](const base::Context&, const Args& a, std::FILE* o, std::FILE* e) { return controlCLI(a, o, e); }},
      {"dev", [](const base::Context&, const Args& a, std::FILE* o, std::FILE* e) { return devCLI(a, o, e); }},
      {"mcp", [](const base::Context& ctx, const Args& a, std::FILE* o, std::FILE* e) { return mcpCLI(ctx, a, stdin, o, e); }},
  };
  return table;
}

}  // namespace

int run(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  kernel::FdWriter errWriter(fileno(err));
  auto [logger, ring] = kernel::NewLogger(errWriter, kernel::LevelInfo, 2000);
  if (updates::recovered r = updates::recoverAtStart(*logger); !r.restart.empty()) {
    // A successful execv discards unwritten stdio buffers, so both streams are flushed first.
    std::fflush(out);
    std::fflush(err);
    std::vector<char*> argv = {r.restart.data()};
    // execv wants mutable char pointers, hence a copy that must outlive argv. Since args lacks the
    // program name, {"--demo"} becomes {restart path, "--demo", null}.
    std::vector<std::string> own = args;
    for (std::string& a : own) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(r.restart.c_str(), argv.data());
    // Reached only if execv failed.
    logger->Warn("the recovered release didn't start; going on", {{"path", r.restart}, {"err", base::ErrnoText(errno)}});
  }
  // No arguments give an empty name, which matches no table key, so args.begin() + 1 below is
  // evaluated only when args[0] exists.
  std::string first = args.empty() ? std::string() : args[0];
  if (auto it = subcommands().find(first); it != subcommands().end())
    return it->second(ctx, Args(args.begin() + 1, args.end()), out, err);

  auto opts = parseFlags(args, err);
  if (!opts) return flagsExitCode(opts.error());
  if (earlyExit e = exitEarly(out, err, *opts); e.done) return e.code;

  if (secret::CoreDumpsKept())
    logger->Warn("core dumps kept", {{"because", "VANTREL_CORE_DUMPS=1"},
                                     {"risk", "a crash writes the credentials the program holds to its core file"}});
  return start(ctx, *opts, out, *logger, ring);
}

int Main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by one watcher thread that cancels the
  // context; they stay blocked until run has returned, so a second signal
  // during shut-down does not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must precede the watcher and run: new threads inherit this mask, and sigwaitinfo needs the
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The watcher sleeps until a signal comes; at the end it is sent one of
  // its own to see its stop.
  std::jthread watcher([&set, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int sig = sigwaitinfo(&set, nullptr);
      // Tells the closing SIGTERM from Main apart from a real one, which cancels.
      if (stop.stop_requested()) return;
      if (sig == SIGINT || sig == SIGTERM) cancel();
    }
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = run(ctx, args, stdout, stderr);
  std::fflush(stdout);
  // The stop is requested before the signal; in reverse, the watcher could consume the signal, see
  // no stop and sleep again, and join would hang.
  watcher.request_stop();
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  cancel();
  return code;
}

}  // namespace vantrel::app
