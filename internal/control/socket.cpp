// The socket file: listening in a private folder, replacing a dead
// instance's socket, the accept loop with its peer check, and dialling.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "base/format.h"
#include "base/syserr.h"
#include "base/wake.h"
#include "internal/control/control.h"
#include "internal/kernel/log.h"

namespace vantrel::control {

namespace {

constexpr int kDialSeconds = 2;

base::Error sysErr(std::string_view op, const std::string& path, int e) {
  return base::New(base::Sprintf("%s %s: %s", op, path, base::ErrnoText(e)));
}

// False for an empty path and for one that leaves no byte for the closing NUL, which the memset
// supplies: with the 108 bytes of sun_path on Linux, 107 characters fit and 108 do not.
bool addressFor(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

// Connects to path within kDialSeconds; the descriptor, or -1 with errno.
int connectTo(const std::string& path) {
  sockaddr_un sa;
  if (!addressFor(path, sa)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A full backlog makes connect wait; the send time-out bounds that wait.
  timeval tv{kDialSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // close may change errno, and clearStale tells a dead socket from a live one by the errno of
    // connect alone.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

// mkdir -p with mode 0700 for what it makes.
base::Error makeFolders(const std::string& dir) {
  // Climbs until something exists, then makes folders on the way back: for /a/b with neither
  // present, the call for /a makes it before /a/b is tried. Whatever already exists ends the
  // climb, even a file or a link; Listen judges the last folder itself.
  if (dir.empty()) return base::Error();
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return base::Error();
  size_t cut = dir.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (base::Error err = makeFolders(dir.substr(0, cut))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", dir, errno);
  return base::Error();
}

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Listener::Listener(int fd, std::string path)
    : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)) {}

// Only the descriptors go; the socket file stays on disk, and the next Listen finds it refusing
// connections and replaces it.
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (stop_ >= 0) ::close(stop_);
}

// Wakes Serve rather than closing fd_, which its poll may be using. Serve does not read the
// eventfd, so a Close that comes before Serve starts still ends it.
void Listener::Close() {
  uint64_t one = 1;
  if (stop_ >= 0) (void)!::write(stop_, &one, sizeof one);
}

// The uid is what the kernel recorded for the connection, not something the peer sends. It is
// widened to 64 bits so that -1 for a failure equals no real uid.
int64_t peerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  return cred.uid;
}

// An empty error means that path is free for bind. lstat judges a link itself, not its target, and
// removal happens only after a connect was refused.
base::Error clearStale(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error();
    return sysErr("lstat", path, errno);
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    return base::New(base::Sprintf("control: %s is not a socket; leaving it", path));
  int probe = connectTo(path);
  if (probe < 0) {
    // Only a refusal means nothing listens; a full backlog or a time-out is
    // a live server, whose socket stays.
    if (errno != ECONNREFUSED) return base::Errorf("control: %w", sysErr("probe", path, errno));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysErr("remove", path, errno);
    return base::Error();
  }
  ::close(probe);
  return base::New(base::Sprintf("control: %s is already in use by another Vantrel", path));
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  // The folder part: "control.sock" gives ".", "/control.sock" gives "/", and
  // "/run/x/control.sock" gives "/run/x".
  size_t cut = path.find_last_of('/');
  std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
  if (base::Error err = makeFolders(dir)) return base::Fail(base::Errorf("control: %w", err));
  // The folder is checked without following a link and its mode set through
  // the checked descriptor, so nothing swapped in between is changed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    // With O_DIRECTORY and O_NOFOLLOW a link may be reported as a plain ENOTDIR, so a second look
    // gives it a clearer message; e keeps the first error from being overwritten by lstat.
    int e = errno;
    struct stat lst;
    if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return base::Fail(base::Errorf("control: %w", base::New(base::Sprintf("%s is a symbolic link", dir))));
    return base::Fail(base::Errorf("control: %w", sysErr("open", dir, e)));
  }
  struct stat st;
  // Each outcome lands in bad so that dfd is closed in one place. The owner is compared before the
  // mode, so another user's folder is refused unchanged.
  base::Error bad;
  if (::fstat(dfd, &st) != 0) {
    bad = sysErr("stat", dir, errno);
  } else if (st.st_uid != ::geteuid()) {
    bad = base::New(base::Sprintf("%s belongs to uid %d, not %d", dir, static_cast<int64_t>(st.st_uid),
                                  static_cast<int64_t>(::geteuid())));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(dfd, 0700) != 0) {
    bad = sysErr("chmod", dir, errno);
  }
  ::close(dfd);
  if (bad) return base::Fail(base::Errorf("control: %w", bad));

  if (base::Error err = clearStale(path)) return base::Fail(err);
  sockaddr_un sa;
  if (!addressFor(path, sa)) return base::Fail(base::Errorf("control: %w", sysErr("listen", path, ENAMETOOLONG)));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Errorf("control: %w", sysErr("socket", path, errno)));
  auto ln = std::make_unique<Listener>(fd, path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return base::Fail(base::Errorf("control: %w", sysErr("bind", path, errno)));
  if (::listen(fd, 64) != 0) return base::Fail(base::Errorf("control: %w", sysErr("listen", path, errno)));
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::Errorf("control: %w", sysErr("chmod", path, errno)));
  if (ln->stopFd() < 0) return base::Fail(base::Errorf("control: %w", sysErr("eventfd", path, errno)));
  return ln;
}

base::Result<int> Dial(const std::string& path) {
  int fd = connectTo(path);
  // Checked before anything is sent; a server run by another user gets the same answer as no
  // server at all.
  if (fd >= 0 && peerUID(fd) != static_cast<int64_t>(::geteuid())) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0)
    return base::Fail(base::New(
        base::Sprintf("nothing answers at %s: Vantrel is not running, or control is off in its config", path)));
  return fd;
}

// Blocks the calling thread until ln is closed, ctx ends, or poll or accept fails for good. The
// first two return an empty error, unless the server was closed before the call.
base::Error Server::Serve(const base::Context& ctx, Listener& ln) {
  {
    // closed_ is read and ln added under one lock, so the server cannot be marked closed under mu_
    // between the two.
    std::lock_guard g(mu_);
    if (closed_) {
      ln.Close();
      return base::New("control: the server is closed");
    }
    lns_.push_back(&ln);
  }
  base::WakeOnStop stop(ctx);
  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<task> tasks;
  auto reap = [&] {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->t.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };

  base::Error failed;
  for (;;) {
    pollfd p[3] = {{ln.fd(), POLLIN, 0}, {ln.stopFd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    // Without a wake descriptor poll gets only two entries and returns every 100 ms, so that
    // ctx.Done() is still looked at.
    int got = ::poll(p, stop.fd() >= 0 ? 3 : 2, stop.fd() >= 0 ? -1 : 100);
    if (got < 0 && errno != EINTR) {
      failed = sysErr("poll", ln.Path(), errno);
      break;
    }
    if ((p[1].revents & POLLIN) || ctx.Done()) break;
    if (got <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(ln.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors for now: wait a little rather than spin.
        ::poll(nullptr, 0, 50);
        continue;
      }
      failed = sysErr("accept", ln.Path(), e);
      break;
    }
    reap();
    int64_t uid = peerUID(fd);
    if (uid != static_cast<int64_t>(::geteuid())) {
      // Logged before the close, so that the refused client's end of file
      // comes after the line.
      log_.Warn("control: refused a client of another user", {{"uid", uid}});
      ::close(fd);
      continue;
    }
    if (accepted_.load() >= maxConns) {
      // Refused at once, the reason in the one line a fresh socket has
      // room for; those being served are not touched.
      static const std::string crowded =
          EncodeResponse(ErrorResponse(base::Sprintf("busy: %d connections are open; try again", maxConns)));
      (void)!::send(fd, crowded.data(), crowded.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      int64_t now = steadyMillis();
      int64_t last = lastCrowdWarn_.load();
      // A refusal is logged at most once a second: after a warning at 5000, one at 5999 is silent
      // and one at 6000 logs. The exchange lets one caller win when several arrive together.
      if (now - last >= 1000 && lastCrowdWarn_.compare_exchange_strong(last, now)) {
        log_.Warn("control: too many clients", {{"max", maxConns}});
      }
      continue;
    }
    // Counted before the thread starts, so the cap check for the next client already includes this
    // one.
    accepted_.fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread uses this and a reference to ctx, which is why Serve joins them all before it
    // returns. done is set last, so a join in reap has next to nothing to wait for.
    tasks.push_back({std::thread([this, fd, done, &ctx] {
                       ServeConn(ctx, fd);
                       accepted_.fetch_sub(1);
                       done->store(true);
                     }),
                     done});
  }

  {
    std::lock_guard g(mu_);
    std::erase(lns_, &ln);
  }
  for (auto& t : tasks) t.t.join();
  return failed;
}

}  // namespace vantrel::control
