// The host's end of the framework: folder, spawn, handshake, connection,
// the child's output and its exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "base/format.h"
#include "base/process.h"
#include "base/syserr.h"
#include "sdk/plugin/plugin.h"
#include "sdk/plugin/tls.h"

namespace vantrel::plugin {

namespace {

// Runs a module program as a child process and connects to it. Client::Start makes a folder and a
// key pair, has the Spawner thread fork the child, then starts a reader thread for the child's
// pipes and exit. Start blocks until that thread reports a handshake line, an exit or the timeout
// passes, and builds the TLS channel from the line. The two share State's handshake and exit
// fields under its mutex. ~State does the cleanup, after a failed Start as well as for a finished
// Client.
void silentLog(gpr_log_func_args*) {}

void quietGRPC() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(silentLog);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  });
}

// Children are forked by this one long-lived thread: the kernel sends the
// parent-death signal when the thread that forked ends.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner s;
    return s;
  }
  // Queues a job and sleeps until loop() has filled in its result. The job lives on the caller's
  // stack, which holds because this does not return before done is set.
  base::Result<base::Process> Start(const std::vector<std::string>& argv, const base::StartOptions& opts) {
    Job job{&argv, &opts};
    std::unique_lock lk(mu_);
    jobs_.push_back(&job);
    // One condition variable serves the loop and the waiting callers, so notify_one could wake a
    // caller instead of the loop.
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
    return std::move(*job.result);
  }
  ~Spawner() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    const std::vector<std::string>* argv;
    const base::StartOptions* opts;
    bool done = false;
    std::optional<base::Result<base::Process>> result;
  };
  Spawner() : thread_([this] { loop(); }) {}
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job* j = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      auto r = base::StartProcess(*j->argv, *j->opts);
      lk.lock();
      j->result = std::move(r);
      j->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
  // Declared last: loop() starts in the constructor and uses the members above, which must exist
  // by then.
  std::thread thread_;
};

// Turns a wait status into text: 256 gives "exit status 1", and 9 gives "signal: killed", from
// strsignal's "Killed" in lower case.
std::string exitText(int st) {
  if (WIFEXITED(st)) return base::Sprintf("exit status %d", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string name = strsignal(WTERMSIG(st));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "exit status unknown";
}

constexpr std::string_view kFolderPrefix = "vantrel-module-";

// Removes the folders in dir that hosts now dead left behind (a host killed
// outright cannot clean up): ours by owner and kind, named with a pid that
// no process has any more. A live pid, even a reused one, keeps its folder.
void removeStale(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kFolderPrefix.size());
    size_t dash = rest.find('-');
    // Nine digits at most keep the pid inside an int: for "vantrel-module-4711-ab12cd", rest is
    // "4711-ab12cd", dash is 4 and pid becomes 4711.
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      else pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only tests for the process. Success, or EPERM for another user's process, means the
    // pid is in use; only ESRCH lets the folder go.
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code rm;
    std::filesystem::remove_all(path, rm);
  }
}

// A private folder under the runtime folder, else TMPDIR, else /tmp, where
// "<folder>/module.sock" fits a socket address. Its name holds the host's
// pid, so that a later host can tell when it was left behind.
base::Result<std::string> makeFolder() {
  std::vector<std::string> bases;
  for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* p = std::getenv(v);
    if (p && p[0] == '/') bases.emplace_back(p);
  }
  bases.emplace_back("/tmp");
  base::Error last = base::New("no folder for the module's socket");
  for (std::string b : bases) {
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    std::string tmpl = b + "/" + std::string(kFolderPrefix) + base::Sprintf("%d", int(::getpid())) + "-XXXXXX";
    // sun_path holds 108 bytes with the closing NUL. With /tmp and pid 4711 the template has 31
    // characters and the socket name adds 12, so 43 fit easily.
    if (tmpl.size() + std::strlen("/module.sock") > 107) continue;
    removeStale(b);
    if (!::mkdtemp(tmpl.data())) {
      last = base::Errorf("making a folder in %s: %s", b, base::ErrnoText(errno));
      continue;
    }
    struct stat st {};
    if (::lstat(tmpl.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0777) != 0700) {
      ::rmdir(tmpl.c_str());
      last = base::Errorf("the folder %s is not private", tmpl);
      continue;
    }
    return tmpl;
  }
  return base::Fail(last);
}

}  // namespace

// pid and the descriptors are set before the reader thread starts and then stay as they are. mu
// guards reaped, status, handshakeDone, tooLong and line; cv is notified when reaped or
// handshakeDone turns true.
struct Client::State {
  std::string program;
  std::string folder;
  std::string socket;
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;
  int err = -1;
  int wake = -1;
  std::function<void(std::string_view)> stderrSink;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  int status = 0;
  bool handshakeDone = false;  // a line, or too long
  bool tooLong = false;
  std::string line;
  std::shared_ptr<grpc::Channel> channel;
  std::thread reader;

  // Called once the pidfd is readable, which means the child has ended, so WNOHANG collects it
  // without blocking. status and reaped change together under mu.
  void reap() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      std::lock_guard lk(mu);
      reaped = true;
      status = st;
      cv.notify_all();
    }
  }

  void readLoop() {
    char buf[16384];
    bool outOpen = out >= 0, errOpen = err >= 0, alive = true;
    for (;;) {
      // poll skips negative descriptors and leaves their revents at 0, so a finished source drops
      // out while the indexes stay fixed.
      pollfd pf[4] = {{wake, POLLIN, 0}, {outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0},
                      {alive ? pidfd : -1, POLLIN, 0}};
      int r = ::poll(pf, 4, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (pf[0].revents) return;
      if (pf[3].revents) {
        reap();
        // A pidfd stays readable after the exit; polling it again would make the loop spin.
        alive = false;
      }
      if (pf[1].revents) {
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
          outOpen = false;
        } else if (n > 0) {
          std::lock_guard lk(mu);
          if (!handshakeDone) {
            std::string_view got(buf, size_t(n));
            size_t nl = got.find('\n');
            // A line may come in pieces: "1|1|un" and then "ix|..." are joined here. Without a
            // newline nl is npos and the whole piece is taken; bytes after a newline are dropped.
            line.append(got.substr(0, nl));
            // Checked even without a newline, so a line that never ends cannot grow without bound;
            // exactly 16384 bytes still pass.
            if (line.size() > kMaxHandshakeLine) {
              tooLong = true;
              handshakeDone = true;
            } else if (nl != std::string_view::npos) {
              handshakeDone = true;
            }
            if (handshakeDone) cv.notify_all();
          }  // after the handshake, stdout is drained and dropped
        }
      }
      if (pf[2].revents) {
        ssize_t n = ::read(err, buf, sizeof buf);
        // The sink runs on this thread without mu held, so a slow one delays reaping. With no sink
        // the pipe is still read, or the child would block once it filled.
        if (n <= 0 && !(n < 0 && errno == EINTR)) errOpen = false;
        else if (n > 0 && stderrSink) stderrSink(std::string_view(buf, size_t(n)));
      }
      // The exit alone does not end the loop, since the pipes may still hold output or be held
      // open by a descendant.
      if (!outOpen && !errOpen && !alive) return;
    }
  }

  void killNow() {
    std::lock_guard lk(mu);
    // Start puts the child in a group of its own, so -pid reaches its descendants there too. Once
    // reaped, the number may belong to another process and is not signalled.
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  ~State() {
    if (pid > 0) {
      killNow();
      if (reader.joinable()) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(5), [&] { return reaped; });
      }
    }
    if (wake >= 0) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    // The reader must end before the descriptors are closed, or it could poll a number that has
    // been reused.
    if (reader.joinable()) reader.join();
    if (!reaped && pid > 0) {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {pidfd, out, err, wake})
      if (fd >= 0) ::close(fd);
    channel.reset();
    if (!folder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }
};

namespace {

// The six fields of the handshake, strictly.
base::Error parseHandshake(std::string_view line, const std::string& folder, std::string* socket,
                           std::string* certB64) {
  const base::Error bad = base::New("the handshake line is malformed");
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    f.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (f.size() != 6 || f[0] != base::Sprintf("%d", kProtocolVersion) || f[1] != base::Sprintf("%d", kAppProtocol) ||
      f[2] != "unix" || f[4] != "grpc" || f[3].empty() || f[5].empty())
    return bad;
  // Normalising first resolves "..": with folder /tmp/a, the path /tmp/a/../b/module.sock becomes
  // /tmp/b/module.sock, whose parent is not /tmp/a. The socket must lie directly in the folder,
  // not deeper.
  std::filesystem::path p = std::filesystem::path(std::string(f[3])).lexically_normal();
  if (p.parent_path() != std::filesystem::path(folder) || p.filename().empty())
    return base::Errorf("the module's socket %s is outside its folder", f[3]);
  *socket = p.string();
  *certB64 = std::string(f[5]);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Start(ClientOptions opts) {
  if (opts.Argv.empty()) return base::Fail(base::New("no program to start"));
  quietGRPC();
  auto s = std::make_shared<State>();
  s->program = opts.Argv[0];
  s->stderrSink = opts.Stderr;
  auto folder = makeFolder();
  if (!folder) return base::Fail(folder.error());
  s->folder = *folder;
  auto keys = NewKeyPair();
  if (!keys) return base::Fail(keys.error());

  base::StartOptions so;
  so.PipeStdout = so.PipeStderr = true;
  so.ParentDeathSignal = SIGKILL;
  so.NewProcessGroup = true;
  so.ProgramFd = opts.ProgramFd;
  so.Env = opts.Env;
  so.Env.push_back(std::string(kCookieKey) + "=" + std::string(kCookieValue));
  so.Env.push_back(std::string(kProtocolKey) + "=" + base::Sprintf("%d", kAppProtocol));
  so.Env.push_back(std::string(kFolderKey) + "=" + s->folder);
  so.Env.push_back(std::string(kHostCertKey) + "=" + keys->CertDERBase64);
  auto proc = Spawner::Get().Start(opts.Argv, so);
  if (!proc) return base::Fail(proc.error());
  s->pid = proc->Pid;
  s->out = proc->Stdout;
  s->err = proc->Stderr;
  s->pidfd = int(::syscall(SYS_pidfd_open, s->pid, 0));
  s->wake = ::eventfd(0, EFD_CLOEXEC);
  if (s->pidfd < 0 || s->wake < 0) return base::Fail(base::Errorf("pidfd: %s", base::ErrnoText(errno)));
  // The thread gets a bare pointer: a shared one would keep State alive, and its destructor, which
  // stops the thread, would never run.
  s->reader = std::thread([st = s.get()] { st->readLoop(); });

  std::string line;
  {
    std::unique_lock lk(s->mu);
    bool got = s->cv.wait_for(lk, opts.StartTimeout, [&] { return s->handshakeDone || s->reaped; });
    // Tested before the timeout, and only without a handshake: if the line came and the child then
    // ended, the line is still used.
    if (!s->handshakeDone && s->reaped)
      return base::Fail(base::Errorf("it exited before its handshake (%s)", exitText(s->status)));
    if (!got)
      return base::Fail(base::Errorf(
          "no handshake within %s",
          base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.StartTimeout).count())));
    if (s->tooLong) return base::Fail(base::New("the handshake line is malformed"));
    line = s->line;
  }
  std::string certB64;
  if (base::Error err = parseHandshake(line, s->folder, &s->socket, &certB64)) return base::Fail(err);
  auto childPEM = certPEMFromBase64(certB64);
  if (!childPEM) return base::Fail(base::New("the handshake line is malformed"));

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *childPEM;
  tls.pem_private_key = keys->KeyPEM;
  tls.pem_cert_chain = keys->CertPEM;
  grpc::ChannelArguments args;
  // The target is a socket path, while the child's certificate names localhost; without the
  // override the name check would fail.
  args.SetSslTargetNameOverride("localhost");
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // gRPC connects lazily, so a failing TLS handshake shows up in the first call, not here.
  s->channel = grpc::CreateCustomChannel("unix:" + s->socket, grpc::SslCredentials(tls), args);
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

Client::~Client() = default;

std::shared_ptr<grpc::Channel> Client::Channel() const { return s_->channel; }
pid_t Client::Pid() const { return s_->pid; }
const std::string& Client::Folder() const { return s_->folder; }

bool Client::Exited() const {
  std::lock_guard lk(s_->mu);
  return s_->reaped;
}

std::string Client::ExitState() const {
  std::lock_guard lk(s_->mu);
  return s_->reaped ? exitText(s_->status) : std::string();
}

// Waits without a time limit: a child that ignores SIGTERM holds the caller until something else
// ends it, such as Kill from another thread.
void Client::AskToExit() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->reaped) return;
    ::syscall(SYS_pidfd_send_signal, s_->pidfd, SIGTERM, nullptr, 0);
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->reaped; });
}

void Client::Kill() { s_->killNow(); }

bool Client::WaitExit(std::chrono::milliseconds within) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, within, [&] { return s_->reaped; });
}

}  // namespace vantrel::plugin
