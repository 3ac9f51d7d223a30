// Serving one connection: a reader on the caller's task, a task per
// request, answers written whole under the connection's lock with a
// deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/wake.h"
#include "internal/control/control.h"
#include "internal/kernel/log.h"

namespace vantrel::control {

struct Server::conn {
  using clock = std::chrono::steady_clock;

  int fd = -1;
  base::Context ctx;
  base::CancelFunc drop;
  int stopFd = -1;  // readable once ctx has ended
  std::mutex writeMu;
  base::Duration timeout;

  // Guards running and lastActive.
  std::mutex mu;
  std::condition_variable_any freed;
  int running = 0;  // request tasks whose answer is not yet written
  clock::time_point lastActive = clock::now();

  // Waits until fewer than share requests run, then counts one more; false
  // when ctx ended first. The lines are not read meanwhile, so a peer that
  // hangs up is looked for here: it ends the connection, as its end of
  // input would.
  bool enter(int share) {
    std::unique_lock lk(mu);
    while (running >= share) {
      if (freed.wait_for(lk, ctx.StopToken(), std::chrono::milliseconds(50), [&] { return running < share; })) break;
      if (ctx.Done()) return false;
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        drop();
        return false;
      }
    }
    running++;
    return true;
  }
  void leave() {
    std::lock_guard g(mu);
    running--;
    lastActive = clock::now();
    freed.notify_all();
  }
  // Waits until every request task has left.
  void drain() {
    std::unique_lock lk(mu);
    freed.wait(lk, [&] { return running == 0; });
  }
  void touch() {
    std::lock_guard g(mu);
    lastActive = clock::now();
  }
  // When the connection counts as idle from; none while answering.
  std::optional<clock::time_point> idleSince() {
    std::lock_guard g(mu);
    if (running > 0) return std::nullopt;
    return lastActive;
  }

  // Writes the line whole within the timeout; on failure the connection's
  // context ends. Nothing is written once it has ended.
  void answer(const Response& r) {
    std::string line = EncodeResponse(r);
    std::lock_guard g(writeMu);
    if (ctx.Done()) return;
    if (!SendAll(fd, line, timeout, stopFd)) drop();
  }
};

// Threads kept for the request tasks: a task runs on an idle one, or on
// a new one when none is idle. Past kKeep idle threads, one that finishes
// its task ends, and is joined by the next run or at the end.
class Server::pool {
 public:
  static constexpr int kKeep = kSlots;

  ~pool() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void run(std::function<void()> task) {
    std::unique_lock l(mu_);
    for (auto it : ended_) {
      it->join();
      threads_.erase(it);
    }
    ended_.clear();
    queue_.push_back(std::move(task));
    if (idle_ > static_cast<int>(queue_.size()) - 1) {
      l.unlock();
      cv_.notify_one();
      return;
    }
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    *self = std::thread([this, self] { work(self); });
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    std::unique_lock l(mu_);
    for (;;) {
      idle_++;
      cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
      idle_--;
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task();
      task = nullptr;
      l.lock();
      if (idle_ >= kKeep && !stopping_) {
        ended_.push_back(self);
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;
  int idle_ = 0;
  bool stopping_ = false;
};

bool SendAll(int fd, std::string_view data, base::Duration timeout, int stopFd) {
  using clock = std::chrono::steady_clock;
  bool bounded = timeout > base::Duration();
  auto deadline = clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    int wait = -1;
    if (bounded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    int got = ::poll(p, 2, wait);
    if (got < 0 && errno != EINTR) return false;
    if (p[1].revents & POLLIN) return false;
  }
  return true;
}

Server::Server(base::Duration writeTimeout, Handler handle, kernel::Logger& log, int inFlight, Deadlines d)
    : writeTimeout_(writeTimeout),
      handle_(std::move(handle)),
      log_(log),
      slots_(inFlight),
      deadlines_(d),
      workers_(std::make_unique<pool>()) {}

Server::~Server() { Close(); }

bool Server::takeSlot() {
  int n = inFlight_.load();
  while (n < slots_) {
    if (inFlight_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void Server::freeSlot() { inFlight_.fetch_sub(1); }

void Server::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  for (Listener* l : lns_) l->Close();
  for (auto& [c, cancel] : conns_) cancel();
  gone_.wait(lk, [&] { return conns_.empty(); });
}

void Server::ServeConn(const base::Context& parent, int fd) {
  auto [ctx, cancel] = base::WithCancel(parent);
  conn c;
  c.fd = fd;
  c.ctx = ctx;
  c.drop = cancel;
  c.timeout = writeTimeout_;
  {
    std::lock_guard g(mu_);
    if (closed_) {
      cancel();
      ::close(fd);
      return;
    }
    conns_[&c] = cancel;
  }
  base::WakeOnStop stop(ctx);
  c.stopFd = stop.fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  auto serveLine = [&](std::string_view raw) {
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\r' || raw.front() == '\n' ||
                            raw.front() == '\v' || raw.front() == '\f'))
      raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r' || raw.back() == '\n' ||
                            raw.back() == '\v' || raw.back() == '\f'))
      raw.remove_suffix(1);
    if (raw.empty()) return;
    c.touch();
    auto req = DecodeRequest(raw);
    if (!req) {
      c.answer(ErrorResponse("not a JSON object: " + req.error().Text()));
      return;
    }
    Response refused;
    if (base::Error err = req->check()) {
      refused = ErrorResponse(err.Text());
    } else if (!c.enter(share)) {
      return;
    } else if (!takeSlot()) {
      c.leave();
      refused = ErrorResponse(base::Sprintf("busy: %d requests are being answered; try again", slots_));
    } else {
      workers_->run([this, &c, r = std::move(*req)] {
        Response resp;
        try {
          resp = handle_(c.ctx, r);
        } catch (const std::bad_alloc&) {
          resp = ErrorResponse("out of memory while answering");
        } catch (...) {
          resp = ErrorResponse("the request failed");
        }
        // The slot is the handler's: a client slow to read its answer
        // holds only its own share.
        freeSlot();
        resp.ID = r.ID;
        c.answer(resp);
        c.leave();  // the last use of c: the reader may end it now
      });
      return;
    }
    refused.ID = req->ID;
    c.answer(refused);
  };

  using clock = conn::clock;
  auto after = [](clock::duration left) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
  };
  const auto idleFor = std::chrono::nanoseconds(deadlines_.idle.Nanoseconds());
  const auto lineFor = std::chrono::nanoseconds(deadlines_.line.Nanoseconds());
  std::string buf;
  buf.reserve(kFirstBuffer);
  size_t scanned = 0;
  bool eof = false;
  clock::time_point lineStart = clock::now();
  while (!ctx.Done()) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string_view line(buf.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      serveLine(line);
      buf.erase(0, nl + 1);
      scanned = 0;
      // What follows gets its own time, counted from now: serving the line
      // may have waited for the connection's share.
      lineStart = clock::now();
      continue;
    }
    scanned = buf.size();
    if (eof) {
      if (!buf.empty()) serveLine(buf);
      break;
    }
    if (buf.size() >= kMaxLine) {
      c.answer(ErrorResponse(base::Sprintf("a request is longer than %d KB", kMaxLine / 1024)));
      log_.Warn("control: dropped a client whose request was too long");
      break;
    }
    // A line begun must end by its deadline; a connection with nothing
    // begun and nothing being answered is closed once idle too long.
    auto now = clock::now();
    int wait;
    if (!buf.empty()) {
      if (now - lineStart >= lineFor) break;
      wait = after(lineStart + lineFor - now);
    } else if (auto since = c.idleSince()) {
      if (now - *since >= idleFor) break;
      wait = after(*since + idleFor - now);
    } else {
      wait = after(idleFor);
    }
    if (c.stopFd < 0) wait = std::min(wait, 100);
    pollfd p[2] = {{fd, POLLIN, 0}, {c.stopFd, POLLIN, 0}};
    int got = ::poll(p, c.stopFd >= 0 ? 2 : 1, wait);
    if (got < 0 && errno != EINTR) break;
    if (got <= 0) continue;
    if (c.stopFd >= 0 && (p[1].revents & POLLIN)) break;
    size_t had = buf.size();
    buf.resize(std::min(kMaxLine, std::max(had * 2, had + kFirstBuffer)));
    ssize_t n = ::read(fd, buf.data() + had, buf.size() - had);
    if (n > 0) {
      buf.resize(had + static_cast<size_t>(n));
      if (had == 0) lineStart = clock::now();
    } else {
      buf.resize(had);
      if (n == 0) eof = true;
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
  }

  cancel();
  ::shutdown(fd, SHUT_RDWR);
  c.drain();
  ::close(fd);
  {
    std::lock_guard g(mu_);
    conns_.erase(&c);
    gone_.notify_all();
  }
}

}  // namespace vantrel::control
