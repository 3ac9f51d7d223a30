// The desktop portal's settings over sd-bus. One connection per portal,
// shared by the follower's task (Read) and the relay (signals) under mu_:
// sd-bus connections are not thread-safe.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/dbus/bus.h"
#include "base/format.h"
#include "base/syserr.h"
#include "internal/desktop/desktop.h"

namespace vantrel::desktop {
namespace {

constexpr char kDestination[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr size_t kQueue = 8;                 // signals taken in at once; changes queued
constexpr uint64_t kReadUsec = 1000 * 1000;  // one deadline per Read, both methods
constexpr int kMaxNesting = 3;               // variants inside variants kept

base::Error busErr(std::string_view what, int r, const sd_bus_error* e = nullptr) {
  return base::Errorf("%s: %s", what, base::BusErrorText(r, e));
}

uint64_t monotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Reads the variant at the message's position.
int readVariant(sd_bus_message* m, Variant& out, int depth) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if (r == 0 || type != SD_BUS_TYPE_VARIANT || !contents) return -EBADMSG;
  if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
  out.Signature = contents;
  std::string_view sig(contents);
  if (sig == "u") {
    r = sd_bus_message_read_basic(m, 'u', &out.U32);
  } else if (sig == "b") {
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    out.Bool = b != 0;
  } else if (sig == "v" && depth < kMaxNesting) {
    Variant inner;
    r = readVariant(m, inner, depth + 1);
    out.Inner = std::make_shared<const Variant>(std::move(inner));
  } else {
    r = sd_bus_message_skip(m, contents);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

class Portal final : public Source {
 public:
  explicit Portal(const base::Context& parent) : changes_(kQueue) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }
  ~Portal() override {
    cancel_();
    if (relay_.joinable()) {
      relay_.join();
    } else {
      sd_bus_close_unref(bus_);
    }
    if (wake_ >= 0) ::close(wake_);
  }

  base::Error open();
  base::Chan<Change>& Changes() override { return changes_; }
  base::Result<Variant> Read(const std::string& ns, const std::string& key) override;

 private:
  static int onSignal(sd_bus_message* m, void* self, sd_bus_error*);
  void relay();
  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  struct Waker {
    const Portal* p;
    void operator()() const { p->wake(); }
  };

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<Change> changes_;
  std::mutex mu_;
  sd_bus* bus_ = nullptr;        // guarded by mu_ once the relay runs; null after it ends
  std::vector<Change> pending_;  // guarded by mu_: signals taken in, not yet queued
  int wake_ = -1;                // eventfd: a Read finished, or ctx ended
  std::optional<std::stop_callback<Waker>> onStop_;
  std::jthread relay_;
};

base::Error Portal::open() {
  if (base::Error err = ctx_.Err()) return err;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return base::Errorf("eventfd: %s", base::ErrnoText(errno));
  int r = sd_bus_open_user(&bus_);
  if (r < 0) return busErr("session bus", r);
  if ((r = sd_bus_set_method_call_timeout(bus_, kReadUsec)) < 0) return busErr("session bus", r);
  r = sd_bus_match_signal(bus_, nullptr, kDestination, kPath, kSettings, "SettingChanged", &Portal::onSignal, this);
  if (r < 0) return busErr("subscribe", r);
  onStop_.emplace(ctx_.StopToken(), Waker{this});
  relay_ = std::jthread([this] { relay(); });
  return {};
}

int Portal::onSignal(sd_bus_message* m, void* self, sd_bus_error*) {
  if (!sd_bus_message_is_signal(m, kSettings, "SettingChanged") || !sd_bus_message_has_signature(m, "ssv")) return 0;
  // The bus checks the sender of a broadcast against the match's well-known
  // name; sd-bus cannot, so a signal sent to us alone may come from anyone.
  if (sd_bus_message_get_destination(m) != nullptr) return 0;
  const char* ns = nullptr;
  const char* key = nullptr;
  Change c;
  if (sd_bus_message_read(m, "ss", &ns, &key) < 0 || readVariant(m, c.Value, 0) < 0) return 0;
  c.Namespace = ns;
  c.Key = key;
  static_cast<Portal*>(self)->pending_.push_back(std::move(c));
  return 0;
}

base::Result<Variant> Portal::Read(const std::string& ns, const std::string& key) {
  const uint64_t deadline = monotonicUsec() + kReadUsec;
  base::Error last;
  {
    std::lock_guard lock(mu_);
    if (!bus_) return base::Fail(base::New("portal closed"));
    for (const char* method : {"ReadOne", "Read"}) {
      uint64_t now = monotonicUsec();
      if (now >= deadline) break;
      sd_bus_message* call = nullptr;
      sd_bus_message* reply = nullptr;
      sd_bus_error e = SD_BUS_ERROR_NULL;
      int r = sd_bus_message_new_method_call(bus_, &call, kDestination, kPath, kSettings, method);
      if (r >= 0) r = sd_bus_message_append(call, "ss", ns.c_str(), key.c_str());
      if (r >= 0) r = sd_bus_call(bus_, call, deadline - now, &e, &reply);
      Variant v;
      if (r >= 0) r = readVariant(reply, v, 0);
      if (r < 0) last = busErr(base::Sprintf("%s %s %s", method, ns, key), r, &e);
      sd_bus_error_free(&e);
      sd_bus_message_unref(reply);
      sd_bus_message_unref(call);
      if (r >= 0) {
        last = {};
        wake();  // the call may have taken in signals for the relay
        return v;
      }
    }
  }
  wake();
  return base::Fail(last ? last : base::New("read timed out"));
}

void Portal::relay() {
  std::vector<Change> batch;
  for (;;) {
    pollfd fds[2] = {{-1, 0, 0}, {wake_, POLLIN, 0}};
    uint64_t busTimeout = UINT64_MAX;
    bool failed = false;
    {
      std::lock_guard lock(mu_);
      while (pending_.size() < kQueue) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) failed = true;
        if (r <= 0) break;
      }
      batch.swap(pending_);
      if (!failed && batch.empty()) {
        fds[0] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        sd_bus_get_timeout(bus_, &busTimeout);
      }
    }
    // Signals taken in after the end are not passed on: the follower has
    // ended for whoever cancelled it.
    if (failed || ctx_.Done()) break;
    if (!batch.empty()) {
      bool stopped = false;
      for (Change& c : batch) {
        if (changes_.Send(ctx_, std::move(c))) {
          stopped = true;
          break;
        }
      }
      batch.clear();
      if (stopped) break;
      continue;
    }
    int timeout = -1;
    if (busTimeout != UINT64_MAX) {
      uint64_t now = monotonicUsec();
      timeout =
          busTimeout <= now ? 0 : static_cast<int>(std::min<uint64_t>((busTimeout - now + 999) / 1000, INT32_MAX));
    }
    if (auto dl = ctx_.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
      int ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t n;
      [[maybe_unused]] ssize_t got = ::read(wake_, &n, sizeof n);
    }
  }
  {
    std::lock_guard lock(mu_);
    sd_bus_close_unref(bus_);
    bus_ = nullptr;
  }
  changes_.Close();
}

}  // namespace

// The desktop portal's settings on the session bus: the source Follow uses.
base::Result<std::shared_ptr<Source>> openPortal(const base::Context& ctx) {
  auto p = std::make_shared<Portal>(ctx);
  if (base::Error err = p->open()) return base::Fail(err);
  return std::shared_ptr<Source>(std::move(p));
}

}  // namespace vantrel::desktop
