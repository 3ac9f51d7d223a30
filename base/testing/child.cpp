#include "base/testing/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/format.h"

extern char** environ;

namespace vantrel::base {


using Clock = std::chrono::steady_clock;

namespace {
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

void ReadUntil(int fd, Clock::time_point deadline, bool oneLine, std::string& out) {
  while (!oneLine || out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

int Reap(pid_t pid, Clock::time_point deadline) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) break;
    ::usleep(2000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}



std::string NoSessionBus(const std::string& dir) {
  return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-session-bus";
}

namespace {
// Forks on one thread that lasts as long as the process. A child's death
// signal (PR_SET_PDEATHSIG) fires when the thread that forked it ends, so
// children forked here die with the test process, also when it is killed.
class spawner {
 public:
  static spawner& get() {
    static spawner* s = new spawner();
    return *s;
  }
  // Runs f on the spawner's thread and returns when it has run.
  void run(const std::function<void()>& f) {
    std::lock_guard turn(turn_);
    std::unique_lock l(mu_);
    const std::function<void()>* mine = &f;
    job_ = mine;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_ == mine; });
    done_ = nullptr;
  }

 private:
  spawner() {
    std::thread([this] {
      std::unique_lock l(mu_);
      for (;;) {
        cv_.wait(l, [&] { return job_ != nullptr; });
        const std::function<void()>* f = job_;
        job_ = nullptr;
        (*f)();
        done_ = f;
        cv_.notify_all();
      }
    }).detach();
  }
  std::mutex turn_, mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  const std::function<void()>* done_ = nullptr;
};

// The forked side: its own process group, killed when the spawner thread
// ends, stdout and stderr on out. Only async-signal-safe calls until exec;
// a failed exec writes its errno to report.
[[noreturn]] void execChild(pid_t parent, int out, int report, char* const* argv) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
  ::execve(argv[0], argv, environ);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}
}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv) {
  int p[2], r[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(New("pipe failed"));
  if (::pipe2(r, O_CLOEXEC) != 0) {
    ::close(p[0]);
    ::close(p[1]);
    return Fail(New("pipe failed"));
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::unique_ptr<Child> c(new Child());
  pid_t self = ::getpid();
  spawner::get().run([&] {
    c->pid_ = ::fork();
    if (c->pid_ == 0) execChild(self, p[1], r[1], args.data());
  });
  ::close(p[1]);
  ::close(r[1]);
  int execErr = 0;
  bool failed = c->pid_ < 0;
  if (!failed) {
    // Also set here, so that a kill of the group finds it at once.
    ::setpgid(c->pid_, c->pid_);
    ssize_t n;
    do n = ::read(r[0], &execErr, sizeof execErr);
    while (n < 0 && errno == EINTR);
    if (n == sizeof execErr) {
      int st = 0;
      ::waitpid(c->pid_, &st, 0);
      failed = true;
    }
  }
  ::close(r[0]);
  if (failed) {
    ::close(p[0]);
    c->pid_ = -1;
    return Fail(Errorf("cannot start %s", argv[0]));
  }
  c->out_ = p[0];
  if (::pipe2(c->wake_, O_CLOEXEC) != 0) {
    c->Kill();
    return Fail(New("pipe failed"));
  }
  Child* ch = c.get();
  c->reader_ = std::thread([ch] {
    char buf[4096];
    for (;;) {
      // The wake pipe ends the read when the destructor gives up on a pipe
      // that something outside the group still holds open.
      pollfd fds[2] = {{ch->out_, POLLIN, 0}, {ch->wake_[0], POLLIN, 0}};
      int got = ::poll(fds, 2, -1);
      if (got < 0 && errno == EINTR) continue;
      ssize_t n = got > 0 && !(fds[1].revents & POLLIN) ? ::read(ch->out_, buf, sizeof buf) : 0;
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard g(ch->mu_);
      if (n <= 0) {
        ch->eof_ = true;
        ch->cv_.notify_all();
        return;
      }
      if (ch->log_.size() < (8u << 20)) ch->log_.append(buf, size_t(n));
      ch->cv_.notify_all();
    }
  });
  return c;
}

std::optional<std::string> Child::WaitFor(const std::string& marker, std::chrono::milliseconds within) {
  std::unique_lock l(mu_);
  std::optional<std::string> found;
  cv_.wait_for(l, within, [&] {
    size_t at = log_.find(marker);
    if (at != std::string::npos) {
      size_t start = at + marker.size();
      size_t end = log_.find_first_of(" \"\n", start);
      if (end != std::string::npos) {
        found = log_.substr(start, end - start);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::string Child::Log() const {
  std::lock_guard g(mu_);
  return log_;
}

void Child::Kill() {
  if (pid_ > 0) {
    // Its group: whatever it started goes too.
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

int Child::Wait(std::chrono::milliseconds within) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + within;
  int code = -1, st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (r < 0) break;
    if (Clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    ::usleep(2000);
  }
  pid_t group = pid_;
  pid_ = -1;
  // The log is whole once the pipe ends: the child's last writes may still
  // be in it when the child has been reaped, and so are those of anything
  // it left running, waited for until the deadline; what is left of its
  // group then is killed.
  std::unique_lock l(mu_);
  if (!cv_.wait_until(l, std::max(deadline, Clock::now() + std::chrono::seconds(1)), [&] { return eof_; }))
    ::kill(-group, SIGKILL);
  return code;
}

Child::~Child() {
  Kill();
  if (reader_.joinable()) {
    // Past the kill only a process that left the group can hold the pipe.
    {
      std::unique_lock l(mu_);
      cv_.wait_for(l, std::chrono::seconds(2), [&] { return eof_; });
    }
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
    reader_.join();
  }
  for (int fd : {out_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

}  // namespace vantrel::base
