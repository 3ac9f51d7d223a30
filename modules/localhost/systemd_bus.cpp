/*
 * Reads systemd's units over D-Bus and runs journalctl as a child whose output is a stream. live
 * checks the marker, opens a bus and gives it to a busUnits, which owns it from then on. Each bus
 * call goes through method and await, which drive the connection on the calling thread until the
 * reply, the context's end or the timeout; the reply's signature is checked before it is read.
 * journalProc owns the child, both its pipes and a thread that collects error output, and its
 * close must take these down in a fixed order.
 */
#include "modules/localhost/systemd_bus.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/dbus/bus.h"
#include "base/format.h"
#include "base/process.h"
#include "base/syserr.h"
#include "base/wake.h"

namespace vantrel::localhost {
namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr uint64_t kCallUsec = 25'000'000;  // no bus call waits longer

// Uses CLOCK_MONOTONIC because sd_bus_get_timeout gives an absolute time on that clock, and await
// subtracts the two.
uint64_t monotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
}

// Owns one reference to a message and can only be moved. Move assignment swaps, so the old message
// is released when the source is destroyed. Null is fine, since the unref ignores it.
struct msgPtr {
  sd_bus_message* m = nullptr;
  msgPtr() = default;
  explicit msgPtr(sd_bus_message* p) : m(p) {}
  msgPtr(msgPtr&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  msgPtr& operator=(msgPtr&& o) noexcept {
    std::swap(m, o.m);
    return *this;
  }
  ~msgPtr() { sd_bus_message_unref(m); }
};

// Lives on await's stack and is filled by onReply, so the call's slot must be gone before await
// returns.
struct pending {
  bool done = false;
  sd_bus_message* reply = nullptr;
};

// Runs inside sd_bus_process. m is only borrowed for the callback, so a reference is taken to keep
// it for await. A timeout arrives here too, as an error message made by sd-bus.
int onReply(sd_bus_message* m, void* ud, sd_bus_error*) {
  auto* p = static_cast<pending*>(ud);
  p->done = true;
  p->reply = sd_bus_message_ref(m);
  return 0;
}

// Sends call and waits for its reply, the end of ctx, or 25 s.
base::Result<msgPtr> await(sd_bus* bus, const base::Context& ctx, sd_bus_message* call) {
  // A context that has already ended sends nothing.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  pending p;
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(bus, &slot, call, onReply, &p, kCallUsec);
  if (r < 0) return base::Fail(base::New(base::BusErrorText(r, nullptr)));
  base::WakeOnStop wake(ctx);
  while (!p.done) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // A positive result means progress was made and more may already be queued inside the bus,
    // where poll can't see it. So processing goes on until it returns 0.
    if (r > 0) continue;
    if (ctx.Done()) break;
    int timeout = -1;
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      uint64_t now = monotonicUsec();
      // Rounds up to whole milliseconds: 1500 µs left gives 2. Rounding down would turn the last
      // partial millisecond into 0 and spin until the deadline.
      timeout = until > now ? int((until - now + 999) / 1000) : 0;
    }
    // The second descriptor becomes readable when ctx ends, so a stop interrupts the wait at once.
    pollfd fds[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      r = -errno;
      break;
    }
  }
  // Dropping the slot cancels a call still in flight; without this a late reply would write into p
  // after it is gone.
  sd_bus_slot_unref(slot);
  msgPtr reply(p.reply);
  if (!p.done) {
    // The context comes first, because r can be 0 when the loop ended on a stop and would then
    // describe no failure.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    return base::Fail(base::New(base::BusErrorText(r, nullptr)));
  }
  // An error reply also sets done, so it has to be told apart here. The message's errno is
  // positive and is negated to match the negative codes passed elsewhere.
  if (sd_bus_message_is_method_error(reply.m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply.m);
    return base::Fail(base::New(base::BusErrorText(-sd_bus_message_get_errno(reply.m), e)));
  }
  return reply;
}

base::Result<msgPtr> method(sd_bus* bus, const base::Context& ctx, const char* path, const char* iface,
                            const char* member, const char* arg) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kDest, path, iface, member);
  if (r >= 0 && arg) r = sd_bus_message_append(m, "s", arg);
  // Takes ownership before r is checked, so a message whose append failed is released too. It also
  // keeps the message alive until await returns.
  msgPtr call(m);
  if (r < 0) return base::Fail(base::New(base::BusErrorText(r, nullptr)));
  return await(bus, ctx, m);
}

base::Error badSignature(std::string_view call, sd_bus_message* m, std::string_view want) {
  // The 1 asks for the signature of the whole message, not of the container being read.
  const char* sig = sd_bus_message_get_signature(m, 1);
  return base::Errorf("%s: reply of signature %q, not %s", call, sig ? sig : "", want);
}

// A property's variant, read when its type is one the units use.
int readVariant(sd_bus_message* m, propValue& out) {
  // Returns a negative errno on failure. On success the whole variant has been consumed whatever
  // its type, which the caller needs to leave the dictionary entry. A type not handled here is
  // skipped and out stays as it was.
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  std::string_view c = contents ? contents : "";
  if (c == "s") {
    const char* s = nullptr;
    // s points into the message, so the text is copied out.
    if ((r = sd_bus_message_read(m, "v", "s", &s)) >= 0) out = std::string(s);
  } else if (c == "b") {
    int b = 0;
    if ((r = sd_bus_message_read(m, "v", "b", &b)) >= 0) out = b != 0;
  } else if (c == "t") {
    uint64_t t = 0;
    if ((r = sd_bus_message_read(m, "v", "t", &t)) >= 0) out = t;
  } else if (c == "as") {
    // sd_bus_message_read_strv allocates the array and each string, so both are freed here. An
    // empty list may leave strv null, which the loop accepts.
    char** strv = nullptr;
    if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
    if ((r = sd_bus_message_read_strv(m, &strv)) < 0) return r;
    std::vector<std::string> list;
    for (char** s = strv; s && *s; s++) {
      list.emplace_back(*s);
      free(*s);
    }
    free(strv);
    out = std::move(list);
    r = sd_bus_message_exit_container(m);
  } else {
    r = sd_bus_message_skip(m, "v");
  }
  return r;
}

class busUnits final : public unitSource {
 public:
  explicit busUnits(sd_bus* bus) : bus_(bus) {}
  ~busUnits() override { close(); }

  base::Result<std::vector<unitReply>> units(const base::Context& ctx) override {
    auto reply = method(bus_, ctx, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "ListUnits",
                        nullptr);
    if (!reply) return base::Fail(base::Wrap("ListUnits: " + reply.error().Text(), reply.error()));
    sd_bus_message* m = reply->m;
    constexpr std::string_view want = "a(ssssssouso)";
    // Checked before reading, so that a reply of another shape is reported with its signature
    // instead of as a read error.
    if (!sd_bus_message_has_signature(m, "a(ssssssouso)")) return base::Fail(badSignature("ListUnits", m, want));
    std::vector<unitReply> out;
    int r = sd_bus_message_enter_container(m, 'a', "(ssssssouso)");
    while (r >= 0) {
      // These pointers refer to memory inside the reply, which stays alive until this method
      // returns.
      const char *name, *desc, *load, *active, *sub, *follow, *path, *jobType, *jobPath;
      uint32_t job = 0;
      r = sd_bus_message_read(m, "(ssssssouso)", &name, &desc, &load, &active, &sub, &follow, &path, &job, &jobType,
                              &jobPath);
      // 0 marks the end of the array and leaves the loop as success; a negative value is handled
      // below it.
      if (r <= 0) break;
      out.push_back(unitReply{name, desc, load, active, sub, follow, path, job, jobType, jobPath});
    }
    if (r < 0) return base::Fail(base::Errorf("ListUnits: %s", base::BusErrorText(r, nullptr)));
    return out;
  }

  base::Result<unitProps> details(const base::Context& ctx, const unitReply& u) override {
    propMap merged;
    std::vector<const char*> ifaces{"org.freedesktop.systemd1.Unit"};
    // Only services have the second interface. The check for a dot keeps out a name that has no
    // type suffix.
    if (unitType(u.Name) == "service" && u.Name.rfind('.') != std::string::npos) {
      ifaces.push_back("org.freedesktop.systemd1.Service");
    }
    for (const char* iface : ifaces) {
      // Both interfaces are merged into one map, and a failure of either drops the whole result,
      // so half-read properties are not returned.
      if (base::Error err = getAll(ctx, u.Path, iface, merged)) {
        return base::Fail(base::Wrap(base::Sprintf("%s: %s", u.Name, err.Text()), err));
      }
    }
    return propsFrom(merged);
  }

  void close() override {
    // Clearing bus_ makes a second close, such as the destructor's, do nothing.
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

 private:
  base::Error getAll(const base::Context& ctx, const std::string& path, const char* iface, propMap& into) {
    auto reply = method(bus_, ctx, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll", iface);
    if (!reply) return base::Wrap(base::Sprintf("GetAll %s: %s", iface, reply.error().Text()), reply.error());
    sd_bus_message* m = reply->m;
    if (!sd_bus_message_has_signature(m, "a{sv}")) return badSignature(std::string("GetAll ") + iface, m, "a{sv}");
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0) {
      // Entering returns 0 when no entry is left, which ends the loop without an error.
      if ((r = sd_bus_message_enter_container(m, 'e', "sv")) <= 0) break;
      const char* key = nullptr;
      if ((r = sd_bus_message_read(m, "s", &key)) < 0) break;
      propValue v;
      if ((r = readVariant(m, v)) < 0) break;
      // If both interfaces carry the same key, the later one, Service, wins.
      into.insert_or_assign(key, std::move(v));
      r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return base::Errorf("GetAll %s: %s", iface, base::BusErrorText(r, nullptr));
    return {};
  }

  sd_bus* bus_;
};

// The running journalctl: its output, its group, its error output.
class journalProc final : public journalStream {
 public:
  // Takes over the child and its pipes. Error output is drained under a context of its own, not
  // ctx, so that the end of ctx does not cut off the child's last message. The thread starts in
  // the body, when the members it uses exist.
  journalProc(const base::Context& ctx, base::Process p)
      : ctx_(ctx), wake_(ctx), p_(p), stopErr_(base::WithCancel(base::Background())) {
    drain_ = std::jthread([this] { drainErr(); });
  }
  ~journalProc() override { (void)close(); }

  // Blocks until there is output or ctx ends; 0 means the output has ended.
  base::Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      if (base::Error err = ctx_.Err()) return base::Fail(err);
      pollfd fds[2] = {{p_.Stdout, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("read journal: %s", base::ErrnoText(errno)));
      }
      // Goes back to the context check at the top, so a stop wins even when output is waiting.
      if (fds[1].revents != 0) continue;
      ssize_t got = ::read(p_.Stdout, buf, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return base::Fail(base::Errorf("read journal: %s", base::ErrnoText(errno)));
      return size_t(got);
    }
  }

  base::Error close() override {
    // Pid is set to -1 once the child is reaped, so a repeated close returns no error and never
    // signals a reused pid.
    if (p_.Pid < 0) return {};
    // Closed first, so a child that is still writing fails on its next write and ends by itself.
    if (p_.Stdout >= 0) ::close(p_.Stdout);
    p_.Stdout = -1;
    // A negative pid signals the whole process group, whose id is the child's pid because it was
    // started in a new group. After a stop there is no reason to grant the 500 ms.
    if (ctx_.Done()) ::kill(-p_.Pid, SIGKILL);
    int status = 0;
    if (!reap(std::chrono::milliseconds(500), status)) {
      ::kill(-p_.Pid, SIGKILL);
      while (::waitpid(p_.Pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::kill(-p_.Pid, SIGKILL);  // whatever the child left in its group
    p_.Pid = -1;
    // Stopped only after the child is gone, so what it wrote last is already in the pipe and still
    // gets read. The stop is needed because a process that inherited the pipe could hold it open.
    stopErr_.second();
    // The join comes before Stderr is closed, since the thread polls that descriptor, and before
    // errOut_ is read, which has no lock.
    if (drain_.joinable()) drain_.join();
    ::close(p_.Stderr);
    p_.Stderr = -1;
    std::string waitErr;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) waitErr = base::Sprintf("exit status %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) waitErr = base::Sprintf("signal: %s", ::strsignal(WTERMSIG(status)));
    if (waitErr.empty()) return {};
    // The child's own first line says more than "exit status 1", so the status is used only when
    // there is no such line.
    std::string line = errOut_.firstLine();
    return base::New(line.empty() ? waitErr : line);
  }

 private:
  bool reap(std::chrono::milliseconds bound, int& status) {
    // A pidfd becomes readable when the process exits, so the wait ends at once. Where the call
    // fails, the loop checks every 5 ms instead.
    int pidfd = int(::syscall(SYS_pidfd_open, p_.Pid, 0));
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      pid_t r = ::waitpid(p_.Pid, &status, WNOHANG);
      // Any waitpid error other than an interruption also ends the wait, because there is then no
      // child left to wait for.
      if (r == p_.Pid || (r < 0 && errno != EINTR)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (pidfd >= 0) ::close(pidfd);
        return false;
      }
      if (pidfd >= 0) {
        pollfd f{pidfd, POLLIN, 0};
        (void)::poll(&f, 1, int(left.count()));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
  }

  // Copies the child's error output into errOut_, dropping what passes it,
  // until the end of the output or the stop.
  void drainErr() {
    base::WakeOnStop stop(stopErr_.first);
    char buf[4096];
    while (true) {
      pollfd fds[2] = {{p_.Stderr, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Output is looked at before the stop, so everything already in the pipe is read first.
      // Reading goes on past errOut_'s limit, as a full pipe would block the child.
      if (fds[0].revents != 0) {
        ssize_t n = ::read(p_.Stderr, buf, sizeof buf);
        if (n > 0) {
          errOut_.write(buf, size_t(n));
          continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) return;
      }
      if (fds[1].revents != 0) return;
    }
  }

  base::Context ctx_;
  base::WakeOnStop wake_;
  base::Process p_;
  capped errOut_{512};
  std::pair<base::Context, base::CancelFunc> stopErr_;
  // Declared last, so it is destroyed before the members its thread uses.
  std::jthread drain_;
};

class live final : public system {
 public:
  explicit live(liveConfig cfg) : cfg_(std::move(cfg)) {}

  std::string name() const override { return "systemd"; }

  base::Result<std::unique_ptr<unitSource>> connect(const base::Context&) override {
    struct stat st {};
    // Without the marker no bus is opened, and the caller gets errNoSystemd rather than a
    // connection error.
    if (::stat(cfg_.marker.c_str(), &st) != 0) return base::Fail(errNoSystemd);
    sd_bus* bus = nullptr;
    int r = 0;
    if (cfg_.address.empty()) {
      r = sd_bus_open_system(&bus);
      if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallUsec);
    } else {
      r = base::OpenBus(cfg_.address, &bus, kCallUsec);
    }
    if (r < 0) {
      // bus may still be null here, which sd-bus accepts.
      sd_bus_flush_close_unref(bus);
      return base::Fail(base::New(base::BusErrorText(r, nullptr)));
    }
    return std::unique_ptr<unitSource>(new busUnits(bus));
  }

  base::Result<std::unique_ptr<journalStream>> journal(const base::Context& ctx,
                                                       const std::vector<std::string>& args) override {
    std::vector<std::string> argv{"journalctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::StartOptions o;
    o.PipeStdout = o.PipeStderr = true;
    // close signals the group by the child's pid, which works only if the child leads a group of
    // its own.
    o.NewProcessGroup = true;
    auto p = base::StartProcess(argv, o);
    if (!p) return base::Fail(p.error());
    return std::unique_ptr<journalStream>(new journalProc(ctx, *p));
  }

 private:
  liveConfig cfg_;
};

}  // namespace

std::shared_ptr<system> liveSystem(liveConfig cfg) { return std::make_shared<live>(std::move(cfg)); }

}  // namespace vantrel::localhost
