/*
 * Finds programs, starts them as children in a clean state and collects their output under a limit
 * and a deadline. StartProcess resolves the path, prepares all memory and descriptors, forks, and
 * then waits on a close-on-exec report pipe that tells it whether the exec worked. Output builds
 * on it: it polls both pipes, the context and the child in one loop and kills the child's process
 * group when time runs out. Children with a parent-death signal are forked by a single long-lived
 * thread, to which Output hands the start as a queued job.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <algorithm>
#include <utility>
#include <cstdlib>

#include "base/format.h"
#include "base/syserr.h"

extern char** environ;

namespace vantrel::base {

using namespace std::chrono_literals;

namespace {

// Directories usually carry the execute bit too, so access alone would accept them; the
// regular-file test keeps them out.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void closeBoth(int p[2]) {
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
}

// Child side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp, int in, int out, int err,
                            int report, const StartOptions& opts, pid_t parent) {
  if (opts.NewProcessGroup) (void)::setpgid(0, 0);
  // The signal is armed only from this call on. A parent that died between fork and prctl would
  // never trigger it, so the parent's pid, taken before the fork, is compared afterwards.
  if (opts.ParentDeathSignal != 0) {
    (void)::prctl(PR_SET_PDEATHSIG, opts.ParentDeathSignal);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  // A blocked mask and ignored signals both survive exec, so each has to be undone here.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; s++) {
    if (::sigaction(s, &dfl, nullptr) == 0) continue;
    // The C library keeps a few signals below SIGRTMIN to itself and refuses
    // them; an ignored one would still be inherited, so reset it directly.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } kdfl{SIG_DFL, 0, nullptr, 0};
    (void)::syscall(SYS_rt_sigaction, s, &kdfl, nullptr, sizeof kdfl.mask);
  }
  // The descriptors made by StartProcess are close-on-exec; dup2 gives the copies at 0, 1 and 2
  // without that flag, so these survive the exec.
  const int from[3] = {in, out, err};
  for (int target = 0; target < 3; target++) {
    // dup2 onto itself keeps close-on-exec; clear it instead.
    int rc = from[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from[target], target);
    if (rc < 0) {
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
  }
  // Everything above 2 but the report pipe and the program (both
  // close-on-exec) goes now.
  int keepA = report, keepB = opts.ProgramFd >= 3 ? opts.ProgramFd : report;
  // With report 9 and program 5 this closes 3-4, 6-8 and 10 upwards. Without a program both are 9,
  // so the middle range is empty and 3-8 and 10 upwards are closed.
  if (keepA > keepB) std::swap(keepA, keepB);
  if (keepA > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keepA - 1), 0u);
  if (keepB > keepA + 1) ::syscall(SYS_close_range, static_cast<unsigned>(keepA + 1), static_cast<unsigned>(keepB - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keepB + 1), ~0u, 0u);
  // With an empty path and AT_EMPTY_PATH the descriptor itself is executed; path is not used.
  if (opts.ProgramFd >= 0) {
    ::syscall(SYS_execveat, opts.ProgramFd, "", argv, envp, AT_EMPTY_PATH);
  } else {
    ::execve(path, argv, envp);
  }
  // Reached only when the exec failed. The errno goes through the report pipe as one raw int,
  // which StartProcess reads and turns into its error.
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view pathList) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executableFile(p)) return p;
    return Fail(Errorf("exec: %q: not an executable file", name));
  }
  if (!name.empty()) {
    size_t start = 0;
    // The <= lets an empty last entry be visited as well: "/a:" gives "/a" at 0 and "" at 3, then
    // start becomes 4 and the loop ends.
    while (start <= pathList.size()) {
      size_t end = pathList.find(':', start);
      if (end == std::string_view::npos) end = pathList.size();
      std::string_view dir = pathList.substr(start, end - start);
      // Advanced before the check below, since its continue would otherwise repeat the same entry
      // for ever.
      start = end + 1;
      // An empty or relative entry would run whatever the working folder holds.
      if (dir.empty() || dir[0] != '/') continue;
      std::string p = std::string(dir) + (dir.back() == '/' ? "" : "/") + std::string(name);
      if (executableFile(p)) return p;
    }
  }
  return Fail(Errorf("exec: %q: executable file not found in $PATH", name));
}

Result<Process> StartProcess(const std::vector<std::string>& argv, const StartOptions& opts) {
  if (argv.empty()) return Fail(New("exec: no command"));
  const char* pathEnv = std::getenv("PATH");
  // With a program descriptor argv[0] is taken as it stands, without a lookup, and serves only as
  // a name in messages.
  Result<std::string> path = argv[0];
  if (opts.ProgramFd < 0) path = LookPath(argv[0], pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin");
  if (!path) return Fail(path.error());

  // Everything the child touches is made before fork.
  std::vector<char*> args;
  // These point into the caller's strings, which therefore must stay unchanged until the fork has
  // copied them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  char* const* envp = environ;
  if (!opts.Env.empty()) {
    for (const std::string& e : opts.Env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    envp = env.data();
  }

  // Opened for reading and writing because it stands in for stdin as well as for any output that
  // is not piped.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(Errorf("open /dev/null: %s", ErrnoText(errno)));
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, report[2] = {-1, -1};
  // Closes whatever this side still holds. Descriptors that were never opened, already closed or
  // handed to the caller are -1 and skipped.
  auto cleanup = [&] {
    ::close(devnull);
    closeBoth(outPipe);
    closeBoth(errPipe);
    closeBoth(report);
  };
  if ((opts.PipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) || (opts.PipeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because the close calls in cleanup may overwrite errno.
    int e = errno;
    cleanup();
    return Fail(Errorf("pipe: %s", ErrnoText(e)));
  }
  int out = opts.PipeStdout ? outPipe[1] : devnull;
  int err = opts.PipeStderr ? errPipe[1] : devnull;

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return Fail(Errorf("fork: %s", ErrnoText(e)));
  }
  if (pid == 0) execChild(path->c_str(), args.data(), envp, devnull, out, err, report[1], opts, parent);
  // Also from this side, so that the group exists before anyone signals it.
  if (opts.NewProcessGroup) (void)::setpgid(pid, pid);

  ::close(report[1]);
  report[1] = -1;
  // This side's write end had to be closed first, or the read below would never see end of file. A
  // successful exec closes the child's end and gives n == 0; a failed one delivers the errno.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The failed child is reaped here, as the caller gets no pid to wait for.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return Fail(Errorf("exec %s: %s", *path, ErrnoText(childErr)));
  }
  Process p;
  p.Pid = pid;
  if (opts.PipeStdout) {
    // The read end now belongs to the caller; -1 keeps cleanup from closing it.
    p.Stdout = outPipe[0];
    outPipe[0] = -1;
  }
  if (opts.PipeStderr) {
    p.Stderr = errPipe[0];
    errPipe[0] = -1;
  }
  cleanup();
  return p;
}

namespace {

// Starts children that carry a parent-death signal from one thread that
// lives as long as the program: the signal follows the thread that forked.
class spawner {
 public:
  static spawner& get() {
    static spawner s;
    return s;
  }
  // The job lives on this stack frame. That is sound because the call returns only once done is
  // set, and the worker does not touch the job after releasing the lock.
  Result<Process> start(const std::vector<std::string>& argv, const StartOptions& opts) {
    job j{&argv, &opts};
    std::unique_lock lk(mu_);
    jobs_.push_back(&j);
    cv_.notify_all();
    // Callers and the worker share one condition variable, so every wake-up goes to all and each
    // predicate sorts out whom it concerns.
    cv_.wait(lk, [&] { return j.done; });
    return std::move(*j.result);
  }
  ~spawner() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct job {
    const std::vector<std::string>* argv;
    const StartOptions* opts;
    bool done = false;
    std::optional<Result<Process>> result;
  };
  spawner() : thread_([this] { loop(); }) {}
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job* j = jobs_.front();
      jobs_.pop_front();
      // Unlocked during the start so that other callers can queue meanwhile; the starts themselves
      // run one after another.
      lk.unlock();
      auto r = StartProcess(*j->argv, *j->opts);
      lk.lock();
      j->result.emplace(std::move(r));
      j->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job*> jobs_;
  bool stop_ = false;
  // Declared last so that the mutex, queue and stop flag exist before the thread begins to use
  // them.
  std::thread thread_;
};

}  // namespace

Result<ProcessOutput> Output(const Context& ctx, const std::vector<std::string>& argv, size_t limit,
                             std::chrono::milliseconds timeout, const StartOptions& opts) {
  StartOptions o = opts;
  o.PipeStdout = o.PipeStderr = true;
  o.NewProcessGroup = true;
  // A context that has already ended is a result, not an error: nothing is started and Cancelled
  // is set.
  if (Error err = ctx.Err()) {
    ProcessOutput res;
    res.Cancelled = true;
    return res;
  }
  auto p = o.ParentDeathSignal != 0 ? spawner::get().start(argv, o) : StartProcess(argv, o);
  if (!p) return Fail(p.error());
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  constexpr auto kSlice = std::chrono::milliseconds(50);
  ProcessOutput res;
  int fds[2] = {p->Stdout, p->Stderr};
  std::string* into[2] = {&res.Stdout, &res.Stderr};
  bool* cut[2] = {&res.StdoutCut, &res.StderrCut};
  int st = 0;
  bool exited = false, killed = false, reaped = false;
  auto killGroup = [&] {
    ::kill(-p->Pid, SIGKILL);
    // The group signal misses a child that moved to another group, so it is signalled by pid too,
    // but not after it was reaped, when the pid may belong to another process.
    if (!exited) ::kill(p->Pid, SIGKILL);
    killed = true;
  };
  // After the child has gone, its pipes close as soon as the group has;
  // a descendant that left the group may keep them open: wait a little only.
  std::optional<Clock::time_point> drainUntil;
  while (fds[0] >= 0 || fds[1] >= 0 || !exited) {
    auto now = Clock::now();
    // Once the child has exited, an ended context only cuts the draining short; Cancelled stays
    // false and the exit status is kept.
    if (exited && ctx.Err()) break;
    if (!killed && !exited) {
      if (ctx.Err()) {
        res.Cancelled = true;
        killGroup();
      } else if (now >= deadline) {
        res.TimedOut = true;
        killGroup();
      }
    }
    if (!exited) {
      pid_t r = ::waitpid(p->Pid, &st, WNOHANG);
      if (r == p->Pid) {
        exited = reaped = true;
        ::kill(-p->Pid, SIGKILL);  // whatever the child left in its group
        drainUntil = Clock::now() + std::chrono::seconds(1);
      } else if (r < 0 && errno != EINTR) {
        // Without a reaped status, Status stays -1.
        exited = true;  // not ours to wait for any more
      }
    }
    // Both pipes can close long before the child exits; the short sleep keeps the loop watching
    // the deadline without spinning.
    if (fds[0] < 0 && fds[1] < 0) {
      if (!exited) ::usleep(1000);
      continue;
    }
    if (drainUntil && now >= *drainUntil) break;
    auto wait = kSlice;
    // The cast drops fractions, so 1 ms is added: with 0.4 ms left poll waits 1 ms instead of
    // returning at once. The 50 ms slice bounds how late an exit or a cancellation is noticed.
    if (!killed && !exited) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    pollfd pf[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int r = ::poll(pf, 2, std::max(0, int(wait.count())));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i] < 0 || pf[i].revents == 0) continue;
      char buf[16384];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      // With limit 100, 95 bytes held and 10 read, 5 are kept and the stream is marked cut. Once
      // full, reading goes on with keep 0, so the child never blocks on a full pipe.
      size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, into[i]->size()));
      if (keep < static_cast<size_t>(n)) *cut[i] = true;
      into[i]->append(buf, keep);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  // Only a failed poll leaves the loop with the child still running; it is killed and reaped so
  // that no zombie remains.
  if (!exited) {
    killGroup();
    while (::waitpid(p->Pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // A child that exits by itself just as it is being killed also reports -1.
  if (reaped && !killed && WIFEXITED(st)) res.Status = WEXITSTATUS(st);
  return res;
}

}  // namespace vantrel::base
