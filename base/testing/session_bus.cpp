/*
 * Runs private D-Bus daemons and client programs for tests, and serves a fake peer on a bus. Each
 * daemon gets a temporary directory for its configuration, socket, logs and home, and the address
 * it prints is handed to the programs started later through childEnv. Processes start through
 * spawn and end through stop or Reap. A BusPeer shares one connection between its own thread and
 * its callers, taking turns under mu_.
 */
#include "base/testing/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/dbus/bus.h"
#include "base/format.h"
#include "base/syserr.h"
#include "base/testing/child.h"

extern char** environ;

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Error sysErr(std::string_view what, int errnum) { return Errorf("%s: %s", what, ErrnoText(errnum)); }

// The guard matters because kill reads 0 and negative numbers as process groups; 0 would signal
// the test's own. After SIGTERM the process has two seconds before Reap kills it.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  Reap(pid, Clock::now() + std::chrono::seconds(2));
}

// The environment of a child: ours with the bus and a home of its own.
std::vector<std::string> childEnv(const std::string& dir, const std::string& address) {
  const std::string home = dir + "/home";
  const std::pair<std::string, std::string> set[] = {
      {"DBUS_SESSION_BUS_ADDRESS", address},
      {"HOME", home},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_RUNTIME_DIR", dir + "/run"},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string_view kv(*e);
    bool replaced = false;
    // Matching the name with its '=' keeps HOMEPAGE when HOME is replaced. Inherited entries are
    // dropped, since with a name given twice it is up to the program which one it sees.
    for (const auto& [k, v] : set) replaced = replaced || kv.starts_with(k + "=");
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// The pointers reach into v's own strings, so v must outlive the result and stay unchanged; the
// final null marks the end for exec.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with stdin fed from input, stdout to outFd, stderr to errFd;
// extra (from, to) descriptor copies are made after those.
Result<pid_t> spawn(std::vector<std::string> argv, std::vector<std::string> env, std::string_view input, int outFd,
                    int errFd, std::pair<int, int> extra = {-1, -1}) {
  int in[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, while the dup2 copies lose
  // the flag. If the child held in[1], its stdin would never reach end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(sysErr("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (extra.first >= 0) posix_spawn_file_actions_adddup2(&fa, extra.first, extra.second);
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  pid_t pid = -1;
  // The error number is the return value here, not errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return Fail(sysErr(argv[0], rc));
  }
  // Inputs are small: they fit the pipe, so this does not block.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    ::close(in[1]);
    stop(pid);
    return Fail(sysErr("write", errno));
  }
  ::close(in[1]);
  return pid;
}

// Appending lets stdout and stderr, or several runs of one program, share a log without
// overwriting each other.
int openLog(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }

}  // namespace

Result<std::unique_ptr<SessionBus>> SessionBus::Start() {
  return start("session",
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n");
}

Result<std::unique_ptr<SessionBus>> SessionBus::StartSystem(const std::vector<std::string>& ownable) {
  // As a system bus: owning names and method calls are refused unless
  // allowed; replies, errors and signals pass.
  std::string policy =
      "  <policy context=\"default\">\n"
      "    <deny own=\"*\"/>\n    <deny send_type=\"method_call\"/>\n"
      "    <allow send_type=\"signal\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
      "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
      "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\"/>\n";
  // Later rules win over earlier ones, and the user's policy over the default one, so these lines
  // lift the denials above. Anyone may then send to a listed name, but only the test's user is
  // allowed to own it.
  for (const std::string& n : ownable) policy += "    <allow send_destination=\"" + n + "\"/>\n";
  policy += "  </policy>\n  <policy user=\"" + std::to_string(::getuid()) + "\">\n";
  for (const std::string& n : ownable) policy += "    <allow own=\"" + n + "\"/>\n";
  policy += "  </policy>\n";
  return start("system", policy);
}

Result<std::unique_ptr<SessionBus>> SessionBus::start(const std::string& type, const std::string& policy) {
  char tmpl[] = "/tmp/vt-bus-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(sysErr("mkdtemp", errno));
  // From here b's destructor cleans up on an early return: it removes dir_ and, once daemon_ is
  // set, stops the daemon.
  std::unique_ptr<SessionBus> b(new SessionBus());
  b->dir_ = tmpl;
  std::error_code ec;
  for (const char* sub : {"/run", "/home/.local/share", "/home/.config", "/home/.cache"}) {
    fs::create_directories(b->dir_ + sub, ec);
  }
  fs::permissions(b->dir_ + "/run", fs::perms::owner_all, ec);
  const std::string conf = b->dir_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n  <type>"
                      << type << "</type>\n  <listen>unix:path=" << b->dir_
                      << "/run/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                      << policy << "</busconfig>\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(sysErr("pipe", errno));
  int log = openLog(b->dir_ + "/dbus-daemon.log");
  // With --nofork the returned pid is the daemon's own, which the destructor needs. Descriptor 3
  // is the pipe's write end; with our copy closed below, a daemon that dies early ends the read at
  // once instead of after five seconds.
  auto pid = spawn({"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=3"},
                   childEnv(b->dir_, ""), {}, log, log, {out[1], 3});
  ::close(out[1]);
  ::close(log);
  if (!pid) {
    ::close(out[0]);
    return Fail(pid.error());
  }
  b->daemon_ = *pid;
  std::string line;
  ReadUntil(out[0], Clock::now() + std::chrono::seconds(5), true, line);
  ::close(out[0]);
  if (line.find('\n') == std::string::npos) return Fail(New("dbus-daemon did not print its address"));
  b->address_ = line.substr(0, line.find('\n'));
  return b;
}

// Clients go before the bus they talk to, and the directory last, since it holds the socket and
// the logs.
SessionBus::~SessionBus() {
  for (pid_t pid : children_) stop(pid);
  stop(daemon_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<pid_t> SessionBus::Spawn(const std::vector<std::string>& argv, std::string_view input) {
  // A program "/usr/bin/foo" logs to foo.log in dir_. An empty argv throws here, before anything
  // is started.
  int log = openLog(dir_ + "/" + fs::path(argv.at(0)).filename().string() + ".log");
  auto pid = spawn(argv, childEnv(dir_, address_), input, log, log);
  ::close(log);
  if (pid) children_.push_back(*pid);
  return pid;
}

Result<SessionBus::Output> SessionBus::Run(const std::vector<std::string>& argv, std::string_view input,
                                           std::chrono::milliseconds timeout) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(sysErr("pipe", errno));
  int log = openLog(dir_ + "/" + fs::path(argv.at(0)).filename().string() + ".log");
  auto pid = spawn(argv, childEnv(dir_, address_), input, out[1], log);
  ::close(out[1]);
  ::close(log);
  if (!pid) {
    ::close(out[0]);
    return Fail(pid.error());
  }
  Output o;
  auto deadline = Clock::now() + timeout;
  // The read and Reap share one deadline. A descendant holding stdout can delay end of file until
  // then, but Reap looks before it kills, so a child that has already exited keeps its real
  // status.
  ReadUntil(out[0], deadline, false, o.out);
  ::close(out[0]);
  o.status = Reap(*pid, deadline);
  return o;
}

Error SessionBus::WaitForName(const std::string& name, std::chrono::milliseconds timeout) const {
  sd_bus* bus = nullptr;
  int r = OpenBus(address_, &bus);
  Error err;
  auto deadline = Clock::now() + timeout;
  // Asks about every 5 ms. The deadline is checked after the answer, so even a zero timeout asks
  // once; a failed call makes r negative and ends the loop.
  while (r >= 0) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &e, &reply, "s", name.c_str());
    int has = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    if (r >= 0 && has) break;
    if (Clock::now() >= deadline) {
      err = Errorf("%s did not appear on the bus within %v ms", name, timeout.count());
      break;
    }
    ::usleep(5000);
  }
  if (r < 0) err = sysErr("bus", -r);
  sd_bus_flush_close_unref(bus);
  return err;
}

SessionEnv::SessionEnv(const char* address, const std::string& runtimeDir) {
  for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(k);
    // An unset variable is kept as nullopt, so that the destructor unsets it again instead of
    // leaving it empty. The value is copied because getenv's pointer may not survive the setenv
    // below.
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  if (address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
}

SessionEnv::~SessionEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

Result<std::unique_ptr<BusPeer>> BusPeer::Start(const std::string& address, const std::string& name,
                                                Handler handler) {
  std::unique_ptr<BusPeer> p(new BusPeer());
  p->handler_ = std::move(handler);
  int r = OpenBus(address, &p->bus_);
  // The handler is in place before the name is requested, so a call sent as soon as the name
  // appears finds it. The pointer stays valid, as moving the unique_ptr does not move the object.
  if (r >= 0) r = sd_bus_add_fallback(p->bus_, nullptr, "/", &BusPeer::dispatch, p.get());
  if (r >= 0) r = sd_bus_request_name(p->bus_, name.c_str(), 0);
  if (r < 0) return Fail(sysErr("fake " + name, -r));
  p->name_ = name;
  p->thread_ = std::jthread([raw = p.get()](std::stop_token stop) { raw->loop(stop); });
  return p;
}

BusPeer::~BusPeer() {
  // Joining first leaves the connection to this thread, so the calls below need no lock.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // Released before the connection goes, so that the next peer can own the
  // name at once and no call reaches a closed connection.
  if (!name_.empty()) (void)sd_bus_release_name(bus_, name_.c_str());
  sd_bus_flush_close_unref(bus_);
}

int BusPeer::dispatch(sd_bus_message* m, void* self, sd_bus_error*) {
  uint8_t type = 0;
  // Returning 0 leaves signals and replies to other handlers. handler_ runs inside sd_bus_process,
  // on the loop's thread and with mu_ held.
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  return static_cast<BusPeer*>(self)->handler_(m);
}

void BusPeer::With(const std::function<void(sd_bus*)>& fn) {
  // An sd-bus connection must not be used by two threads at once, so this keeps loop off it. The
  // flush sends what fn queued now and not at the loop's next turn.
  std::lock_guard lock(mu_);
  fn(bus_);
  sd_bus_flush(bus_);
}

void BusPeer::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{};
    {
      // Messages are drained and the descriptor is read under the lock, but poll waits without it
      // so that With can get in. The 10 ms limit lets the loop notice a stop, and messages With
      // has already read off the socket, which poll would not report.
      std::lock_guard lock(mu_);
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;
      p.fd = sd_bus_get_fd(bus_);
      p.events = static_cast<short>(sd_bus_get_events(bus_));
    }
    ::poll(&p, 1, 10);
  }
}

}  // namespace vantrel::base
