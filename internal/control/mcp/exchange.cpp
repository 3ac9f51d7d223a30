// One control request on a connection of its own: a line out, a line back.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/syserr.h"
#include "base/wake.h"
#include "internal/control/control.h"
#include "internal/control/mcp/bridge.h"
#include "internal/control/mcp/mcp.h"

namespace vantrel::mcp {

const char* const kClosing = "vantrel mcp is closing";

namespace {

struct closer {
  int fd;
  ~closer() { ::close(fd); }
};

// The answer line without its newline; the error text says why there is none.
base::Result<std::string> readAnswer(int fd, int stopFd, const base::Context& ctx) {
  std::string got;
  char buf[16384];
  for (;;) {
    size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      got.resize(nl);
      return got;
    }
    if (got.size() >= kMaxAnswer) return base::Fail(base::New("no answer from the app: the answer is longer than 4 MiB"));
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("no answer from the app: %s", base::ErrnoText(errno)));
    if (ctx.Done() || (p[1].revents & POLLIN)) return base::Fail(base::New(kClosing));
    size_t room = std::min(sizeof buf, kMaxAnswer - got.size());
    ssize_t r = ::recv(fd, buf, room, MSG_DONTWAIT);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      return base::Fail(base::New("no answer from the app: the connection ended"));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail(base::Errorf("no answer from the app: %s", base::ErrnoText(errno)));
    }
  }
}

// The server's refusals of a request it has not run ("busy: 16 requests
// are being answered; try again", "busy: 64 connections are open; try
// again"): its connections and slots free as other clients finish, a moment
// after they hang up.
bool refusedForNow(const base::Error& err) {
  std::string_view t = err.Text();
  return t.starts_with("busy: ") && t.ends_with("; try again");
}

base::Result<doc> exchangeOnce(const base::Context& ctx, const DialFn& dial, const controlRequest& r);

}  // namespace

base::Result<doc> exchange(const base::Context& ctx, const DialFn& dial, const controlRequest& r) {
  // A refused call is sent again after a pause that doubles from 1 ms to
  // 64 ms, for at most kBusyRetry in all: the caller sees a slower answer,
  // not a busy one, unless the app stays full that long.
  const auto until = std::chrono::steady_clock::now() + kBusyRetry;
  int pause = 1;
  for (;;) {
    auto got = exchangeOnce(ctx, dial, r);
    if (got || !refusedForNow(got.error()) || std::chrono::steady_clock::now() >= until) return got;
    base::WakeOnStop wake(ctx);
    pollfd p{wake.fd(), POLLIN, 0};
    (void)::poll(&p, wake.fd() >= 0 ? 1 : 0, pause);
    if (ctx.Done()) return base::Fail(base::New(kClosing));
    pause = std::min(pause * 2, 64);
  }
}

namespace {

base::Result<doc> exchangeOnce(const base::Context& ctx, const DialFn& dial, const controlRequest& r) {
  if (ctx.Done()) return base::Fail(base::New(kClosing));
  auto dialled = dial();
  if (!dialled) return base::Fail(dialled.error());
  closer c{*dialled};
  // Closing the connection when ctx ends is what cancels the request in
  // the app (a pending question among them).
  base::WakeOnStop wake(ctx);
  errno = 0;
  base::Result<std::string> line;
  if (!control::SendAll(c.fd, encodeRequest(r), base::Duration(), wake.fd())) {
    if (ctx.Done()) return base::Fail(base::New(kClosing));
    const int e = errno;
    auto failed = base::Errorf("sending to the app: %s", e == 0 ? std::string("the connection ended") : base::ErrnoText(e));
    // A server that refuses a connection at once (too many open) answers
    // and closes before the request is read: its line is still waiting.
    if (e != EPIPE && e != ECONNRESET) return base::Fail(failed);
    line = readAnswer(c.fd, wake.fd(), ctx);
    if (!line) return base::Fail(failed);
  } else {
    line = readAnswer(c.fd, wake.fd(), ctx);
    if (!line) return base::Fail(line.error());
  }
  doc answer;
  if (!parseDoc(*line, answer) || !answer.is_object()) return base::Fail(base::New("the app's answer is not JSON"));
  const doc* ok = memberOf(answer, "ok");
  const doc* result = memberOf(answer, "result");
  const doc* error = memberOf(answer, "error");
  if ((ok && !ok->is_boolean() && !ok->is_null()) || (error && !error->is_string() && !error->is_null()))
    return base::Fail(base::New("the app's answer is not JSON"));
  if (!(ok && ok->is_boolean() && ok->get<bool>())) {
    return base::Fail(base::New(error && error->is_string() ? error->get<std::string>() : std::string()));
  }
  return result ? *result : doc();
}

}  // namespace

base::Result<std::string> text(const base::Context& ctx, const DialFn& dial, const controlRequest& r) {
  auto got = exchange(ctx, dial, r);
  if (!got) return base::Fail(got.error());
  if (got->is_string()) return got->get<std::string>();
  return compactText(*got);
}

}  // namespace vantrel::mcp
