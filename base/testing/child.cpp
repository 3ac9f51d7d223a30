#include "base/testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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



Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(New("pipe failed"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::unique_ptr<Child> c(new Child());
  int rc = ::posix_spawn(&c->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    c->pid_ = -1;
    return Fail(Errorf("cannot start %s", argv[0]));
  }
  c->out_ = p[0];
  Child* self = c.get();
  c->reader_ = std::thread([self] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(self->out_, buf, sizeof buf);
      std::lock_guard g(self->mu_);
      if (n <= 0) {
        self->eof_ = true;
        self->cv_.notify_all();
        return;
      }
      if (self->log_.size() < (8u << 20)) self->log_.append(buf, size_t(n));
      self->cv_.notify_all();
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
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

int Child::Wait(std::chrono::milliseconds within) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + within;
  int code = Reap(pid_, deadline);
  pid_ = -1;
  // The log is whole once the pipe ends: the child's last writes may still
  // be in it when the child has been reaped, and so are those of anything
  // it left running, waited for until the deadline.
  std::unique_lock l(mu_);
  cv_.wait_until(l, std::max(deadline, Clock::now() + std::chrono::seconds(1)), [&] { return eof_; });
  return code;
}

Child::~Child() {
  Kill();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

}  // namespace vantrel::base
