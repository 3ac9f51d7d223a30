/*
 * Connects a control client and a control server through a socket pair and measures how long
 * answers take. One thread serves the far end with the application's own handler; given an
 * interval, a second thread runs ask, which sends a request, reads one line and records the wait.
 * Requests are queued for the main thread, so answers come only while that thread polls for them,
 * as it does through benchTick. The counts are shared under mu_, and stop ends both threads before
 * it releases what they use.
 */
#include "internal/app/bench/bench_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/wake.h"
#include "internal/app/app/app.h"
#include "internal/app/app/controlling.h"
#include "internal/app/loop/loop.h"
#include "internal/app/world/serve.h"
#include "internal/control/control.h"
#include "internal/kernel/log.h"

namespace vantrel::app {

namespace {

constexpr size_t kAnswerLine = 4 << 20;
constexpr base::Duration kWriteTimeout = 5 * base::Second;

class discardWriter final : public kernel::Writer {
 public:
  size_t Write(std::string_view b) override { return b.size(); }
};

// The log of a control side the benchmark made: nothing is kept.
kernel::Logger& discardLog() {
  // Both last for the rest of the program, so a control side may keep the reference after the
  // client is gone; w is made first and so outlives log.
  static discardWriter w;
  static kernel::Logger log(w, kernel::Level{1 << 30}, nullptr);
  return log;
}

// Reads up to a newline into line (without it), keeping what follows in
// buf; false at the end of input, on failure, on stop or past the bound.
bool readLine(int fd, std::string& buf, std::string& line, int stopFd) {
  // Bytes before this index hold no newline, so a long answer arriving in chunks is not searched
  // again from its start.
  size_t scanned = 0;
  while (true) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      line.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    scanned = buf.size();
    // Tested after the search, so a full buffer that holds a newline still gives its line. The
    // read below is capped by the room left, so buf never passes the bound.
    if (buf.size() >= kAnswerLine) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Waits without a time limit; stopFd is what ends the wait when no answer comes.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop wins over data that is ready at the same moment.
    if (p[1].revents & POLLIN) return false;
    char chunk[16384];
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kAnswerLine - buf.size()));
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    else if (n == 0) return false;
    else if (errno != EINTR && errno != EAGAIN) return false;
  }
}

// The answer said ok: a JSON object whose ok member is true.
bool answeredOK(const std::string& line) {
  // Parsing without exceptions gives a discarded value for bad text; a throw here would leave the
  // asking thread and end the process. The type check before get<bool> avoids a throw for the same
  // reason.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto ok = j.find("ok");
  return ok != j.end() && ok->is_boolean() && ok->get<bool>();
}

double millis(base::Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e6; }

}  // namespace

base::Result<std::unique_ptr<benchClient>> startBenchClient(const base::Context& ctx, app& a,
                                                            base::Duration interval) {
  if (!a.ctl) a.ctl = std::make_unique<ops::controlling>(std::function<void()>(), discardLog());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return base::Fail(base::Errorf("bench-lenses: control connection: %s", std::string(std::strerror(errno))));
  // The constructor is private, so make_unique cannot reach it, while this friend can.
  std::unique_ptr<benchClient> c(new benchClient());
  c->conn_ = fds[0];
  // The server's handler keeps this raw pointer, so a.ctl must not be replaced or freed until the
  // client has stopped.
  ops::controlling* ctl = a.ctl.get();
  c->server_ = std::make_unique<control::Server>(
      kWriteTimeout, [ctl](const base::Context& rc, const control::Request& r) { return ctl->handle(rc, r); },
      discardLog(), control::kSlots);
  auto [run, cancel] = base::WithCancel(ctx);
  c->cancel_ = cancel;
  c->serving_ = std::jthread([srv = c->server_.get(), run, fd = fds[1]] { srv->ServeConn(run, fd); });
  if (interval > base::Duration())
    c->asking_ = std::jthread([cl = c.get(), run, interval] { cl->ask(run, interval); });
  return c;
}

void benchClient::ask(const base::Context& ctx, base::Duration interval) {
  static constexpr std::string_view request = "{\"op\":\"view\"}\n";
  base::WakeOnStop stop(ctx);
  std::string buf, line;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    auto sent = std::chrono::steady_clock::now();
    // Leaving here or at the read below counts nothing, so a request cut off by stop is in neither
    // asked nor failed.
    if (!control::SendAll(conn_, request, base::Duration(), stop.fd())) return;
    if (!readLine(conn_, buf, line, stop.fd())) return;
    base::Duration waited((std::chrono::steady_clock::now() - sent).count());
    // Checked after the wait is measured, so parsing adds nothing to it, and before the lock is
    // taken.
    bool ok = answeredOK(line);
    {
      // One lock covers both updates, so in a copy of the counts asked equals failed plus the
      // number of waits.
      std::lock_guard g(mu_);
      counts_.asked++;
      if (ok) counts_.waits.push_back(waited);
      else counts_.failed++;
    }
    // Planned from the last due time, not from the answer, to hold the rate: at 100 ms, an answer
    // after 30 ms is followed by a 70 ms sleep. After a 250 ms answer next becomes now, so one
    // request goes out at once and the missed ones are dropped.
    next += std::chrono::nanoseconds(interval.Nanoseconds());
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (base::SleepFor(ctx, next - now)) return;
  }
}

benchAnswers benchClient::stop() {
  // Cancelling and shutting down release threads blocked on the connection, so the joins can
  // return. The descriptor is closed only after them, since its number could otherwise be reused
  // while ask still holds it.
  if (cancel_) cancel_();
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  if (asking_.joinable()) asking_.join();
  if (serving_.joinable()) serving_.join();
  if (conn_ >= 0) {
    ::close(conn_);
    conn_ = -1;
  }
  // The serving thread uses the server through a raw pointer, so this comes after its join.
  server_.reset();
  return counts();
}

benchClient::~benchClient() { stop(); }

benchAnswers benchClient::counts() const {
  std::lock_guard g(mu_);
  return counts_;
}

std::string answersText(const benchAnswers& counts) {
  // With no waits there is no element for the percentiles or for back() to read.
  if (counts.waits.empty())
    return base::Sprintf("  control: %d asked, none answered, %d failed\n", counts.asked, counts.failed);
  std::vector<base::Duration> w = counts.waits;
  std::sort(w.begin(), w.end());
  size_t n = w.size();
  // Takes the element at index floor(f * n), with no interpolation: for 10 answers p50 is index 5,
  // the sixth, and p95 is index 9, the last.
  auto at = [&](double f) { return w[std::min(static_cast<size_t>(std::floor(f * static_cast<double>(n))), n - 1)]; };
  return base::Sprintf("  control: %d asked, %d answered, %d failed; answer p50 %.2f ms  p95 %.2f ms  max %.2f ms\n",
                       counts.asked, n, counts.failed, millis(at(0.5)), millis(at(0.95)), millis(w.back()));
}

base::Error printAnswers(std::FILE* out, const benchClient& c) {
  return writeAll(out, answersText(c.counts()), "bench-lenses");
}

void benchTick(loop& lp) {
  lp.application().syncWhy();
  lp.pollReload();
}

}  // namespace vantrel::app
