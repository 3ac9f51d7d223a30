// The mcp subcommand's start: the usage check, one probe of the socket,
// then the bridge until the input ends.
#include <signal.h>
#include <unistd.h>

#include "internal/control/mcp/bridge.h"
#include "internal/control/mcp/mcp.h"
#include "internal/kernel/paths.h"

namespace vantrel::mcp {

const char* const kUsage =
    "usage: vantrel mcp\n"
    "       speaks MCP over stdin and stdout, for an AI agent to drive the running app";

namespace {

void say(std::FILE* err, const std::string& text) {
  std::fputs(text.c_str(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace

int CLI(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* in, std::FILE* out,
        std::FILE* err, const std::string& version, const control::PathFn& socketPath) {
  if (!args.empty()) {
    say(err, kUsage);
    return 2;
  }
  base::Result<std::string> where = socketPath ? socketPath() : []() -> base::Result<std::string> {
    auto paths = kernel::hostPaths();
    if (!paths) return base::Fail(paths.error());
    return paths->ControlSocket;
  }();
  if (!where) {
    say(err, "mcp: " + where.error().Text());
    return 1;
  }
  const std::string path = *where;
  auto probe = control::Dial(path);
  if (!probe) {
    say(err, "mcp: " + probe.error().Text());
    return 1;
  }
  ::close(*probe);

  // An agent that closes its end must not end the bridge by a signal: its
  // replies are dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::fflush(out);
  mcpServer server([path] { return control::Dial(path); }, fileno(out), version, kMaxCalls, kMaxQueued,
                   kMaxQueuedBytes);
  base::Error failed = server.serve(ctx, fileno(in));
  if (failed) {
    say(err, "mcp: " + failed.Text());
    return 1;
  }
  return 0;
}

}  // namespace vantrel::mcp
