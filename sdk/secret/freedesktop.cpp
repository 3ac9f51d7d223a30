/*
 * Fetches one secret from the desktop keyring over D-Bus. A Client lives for one Get: connect
 * opens its bus, get searches, unlock and prompt run when only locked items match, and read
 * fetches the first item inside a session it closes again. connect has to succeed first, because
 * the later steps all work on bus_. Waits are cut to the context's deadline, except for the
 * closing of the session. An unreachable bus or an absent service gives NoKeyring, and a search
 * that ends with no unlocked item gives ErrNotFound.
 */
#include "sdk/secret/freedesktop.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/dbus/bus.h"
#include "base/format.h"
#include "base/syserr.h"

namespace vantrel::secret {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kService[] = "org.freedesktop.Secret.Service";
constexpr char kItem[] = "org.freedesktop.Secret.Item";
constexpr char kSession[] = "org.freedesktop.Secret.Session";
constexpr char kPrompt[] = "org.freedesktop.Secret.Prompt";
constexpr auto kCallWait = 25s;   // each call
constexpr auto kCloseWait = 1s;   // closing the session, whatever is left of ctx
constexpr auto kPromptWait = 120s;
constexpr auto kWaitSlice = 100ms;  // how soon a cancelled prompt wait is seen

struct MsgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Msg = std::unique_ptr<sd_bus_message, MsgUnref>;
struct BusClose {
  // sd_bus_close_unref drops messages still queued for sending, so anything that must arrive has
  // to be sent with a call that waits for its reply, as Close is.
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

base::Error failure(const base::Error& cause) { return base::Errorf("the Secret Service: %w", cause); }
// sd-bus reports errors as negative errno values, so -EACCES is turned back into EACCES to look up
// its text.
base::Error failure(int r) { return failure(base::New(base::ErrnoText(-r))); }

// A failed call; no keyring when nobody owns the service's name.
base::Error callFailure(int r, const sd_bus_error& e) {
  if (sd_bus_error_has_names(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_SERVICE_UNKNOWN)) {
    return NoKeyring("the Secret Service is not running");
  }
  return base::Errorf("the Secret Service: %s", base::BusErrorText(r, &e));
}

// A D-Bus address value with every byte outside [-0-9A-Za-z_/.\*] escaped.
std::string escapeAddress(std::string_view s) {
  std::string out;
  // Taken as unsigned char because isalnum is undefined for negative values, and because the code
  // formatted below must stay within two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // A comma separates the keys of an address and a semicolon separates addresses, so in a path
      // they become %2c and %3b; a space becomes %20.
      out += base::Sprintf("%%%02x", static_cast<int>(c));
    }
  }
  return out;
}

// A variable set to nothing counts as unset. The first two sources are complete addresses and are
// returned unchecked, so a stale one only fails later, in connect; the path built from the runtime
// folder is tested to be a socket and escaped here.
base::Result<std::string> busAddress(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + escapeAddress(path);
  }
  return base::Fail(base::New("no session bus"));
}

// Rounds up, so 300 ns before the deadline still gives 1 us and 0 means that the deadline has been
// reached. call and connect rely on that to tell an expired wait from a very short one.
std::chrono::microseconds left(Clock::time_point deadline) {
  return std::max(0us, std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()));
}

// Reads an array of object paths at the message's position.
int readPaths(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "o");
  if (r < 0) return r;
  const char* p = nullptr;
  while ((r = sd_bus_message_read_basic(m, 'o', &p)) > 0) out.emplace_back(p);
  if (r < 0) return r;
  // Leaving the array moves the position past it, so a second readPaths on the same message reads
  // the next list, as get does.
  return sd_bus_message_exit_container(m);
}

// Writes the form that readPaths reads. The first failure stays in r and turns the remaining steps
// into no-ops; an empty list still writes an empty array.
int appendPaths(sd_bus_message* m, const std::vector<std::string>& paths) {
  int r = sd_bus_message_open_container(m, 'a', "o");
  for (const auto& p : paths) {
    if (r >= 0) r = sd_bus_message_append_basic(m, 'o', p.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The number of values in the body, from the current position on.
int countValues(sd_bus_message* m) {
  int n = 0;
  for (;;) {
    int r = sd_bus_message_at_end(m, 0);
    // Nonzero is either the end, which yields the count, or an error, which is passed on as a
    // negative number.
    if (r != 0) return r < 0 ? r : n;
    // With no type given, one complete value is skipped, containers included, so a body of type
    // "bv" counts as 2.
    if ((r = sd_bus_message_skip(m, nullptr)) < 0) return r;
    n++;
  }
}

// The Secret Service's secret structure (oayays) as it comes over the bus.
struct wireSecret {
  std::string Session;
  std::string Parameters;
  std::string Value;
  std::string ContentType;
};

// Reads a wireSecret whose value is at most kMaxSecretFile bytes.
base::Result<wireSecret> readWireSecret(sd_bus_message* m) {
  // These pointers lead into the message and are valid only while it lives, so the bytes are
  // copied out before returning.
  const char* session = nullptr;
  const char* contentType = nullptr;
  const void* params = nullptr;
  const void* value = nullptr;
  size_t paramsSize = 0, valueSize = 0;
  int r = sd_bus_message_enter_container(m, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_read_basic(m, 'o', &session);
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &params, &paramsSize);
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &value, &valueSize);
  if (r >= 0) r = sd_bus_message_read_basic(m, 's', &contentType);
  if (r < 0) return base::Fail(failure(r));
  // Checked before anything is copied. A value of exactly the limit passes; one byte more is
  // refused.
  if (valueSize > kMaxSecretFile || paramsSize > kMaxSecretFile) {
    return base::Fail(base::Errorf("the Secret Service: the secret is over %d bytes", kMaxSecretFile));
  }
  // Built with explicit lengths, so NUL bytes and trailing newlines in the secret survive.
  wireSecret w{session, std::string(static_cast<const char*>(params), paramsSize),
               std::string(static_cast<const char*>(value), valueSize), contentType};
  return w;
}

// What a prompt's Completed signal said.
struct Completion {
  // Ends the loop in prompt, and makes onCompleted ignore further signals.
  bool done = false;
  bool dismissed = false;
  std::vector<std::string> paths;
};

// Runs inside sd_bus_process on the thread that waits in prompt, so the Completion needs no lock.
// A body that is not two values is ignored and the wait goes on.
int onCompleted(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* c = static_cast<Completion*>(data);
  // Counting leaves the position at the end of the body, hence the rewind before the values are
  // read.
  if (c->done || countValues(m) != 2 || sd_bus_message_rewind(m, 1) < 0) return 0;
  Completion got;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, nullptr) > 0 && type == 'b') {
    // sd-bus stores a D-Bus boolean in an int, so a bool here would be overrun.
    int b = 0;
    if (sd_bus_message_read_basic(m, 'b', &b) < 0) return 0;
    got.dismissed = b != 0;
  } else if (sd_bus_message_skip(m, nullptr) < 0) {
    return 0;
  }
  // A result of another type is not an error: paths stays empty, and get then reports ErrNotFound.
  if (sd_bus_message_peek_type(m, &type, &contents) > 0 && type == 'v' && std::string_view(contents) == "ao" &&
      sd_bus_message_enter_container(m, 'v', "ao") >= 0) {
    if (readPaths(m, got.paths) < 0) got.paths.clear();
  }
  // The result is gathered in got and handed over whole, so the early returns above leave the
  // waiting Completion untouched.
  got.done = true;
  *c = std::move(got);
  return 0;
}

// One Get: a private connection, and the deadline of its context.
class Client {
 public:
  explicit Client(const base::Context& ctx) : ctx_(ctx) {}

  base::Error connect(const std::string& configured);
  base::Result<std::string> get(std::string_view service, std::string_view account);

 private:
  // Calls member of iface on path with the arguments args appends.
  // Waits until the context's deadline, at most 25 s; with own, until own
  // whatever the context says.
  base::Result<Msg> call(const std::string& path, const char* iface, const char* member,
                         const std::function<int(sd_bus_message*)>& args,
                         std::optional<Clock::time_point> own = std::nullopt);
  base::Result<std::vector<std::string>> unlock(const std::vector<std::string>& locked);
  base::Result<std::vector<std::string>> prompt(const std::string& path, const std::string& service);
  base::Result<std::string> read(const std::string& item);
  // The earlier of the two limits wins: a wait of 25 s under a context with 200 ms left ends after
  // 200 ms.
  Clock::time_point deadline(std::chrono::nanoseconds wait) const {
    auto d = Clock::now() + wait;
    if (auto c = ctx_.Deadline()) d = std::min(d, *c);
    return d;
  }

  base::Context ctx_;
  Bus bus_;
};

// Each failure in here gives the same NoKeyring error, whatever its cause, so callers can treat a
// missing bus as a missing keyring.
base::Error Client::connect(const std::string& configured) {
  const base::Error noBus = NoKeyring("no session bus to reach the Secret Service on");
  auto address = busAddress(configured);
  if (!address) return noBus;
  sd_bus* b = nullptr;
  if (base::OpenBus(*address, &b, std::chrono::microseconds(kCallWait).count()) < 0) return noBus;
  // Owned from here on, so the returns in the loop below also close the connection.
  bus_.reset(b);
  // Authentication and the bus greeting, bounded.
  auto until = deadline(kCallWait);
  for (;;) {
    int r = sd_bus_is_ready(b);
    if (r > 0) return {};
    if (r < 0 || (r = sd_bus_process(b, nullptr)) < 0) return noBus;
    // Something was processed and more may be buffered already, so the state is checked again
    // before blocking.
    if (r > 0) continue;
    auto wait = left(until);
    if (wait.count() == 0 || sd_bus_wait(b, static_cast<uint64_t>(wait.count())) < 0) return noBus;
  }
}

base::Result<Msg> Client::call(const std::string& path, const char* iface, const char* member,
                               const std::function<int(sd_bus_message*)>& args,
                               std::optional<Clock::time_point> own) {
  // An ended context sends nothing. With own the check is passed over, so a session can still be
  // closed after a cancellation.
  if (base::Error err = ctx_.Err(); err && !own) return base::Fail(failure(err));
  auto until = own ? *own : deadline(kCallWait);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &m, kName, path.c_str(), iface, member);
  // Takes ownership before args runs, so the message is released on the failing returns too.
  Msg msg(m);
  if (r >= 0 && args) r = args(m);
  if (r < 0) return base::Fail(failure(r));
  auto usec = left(until);
  // Zero must not reach sd_bus_call, which takes it as a request for its default timeout.
  if (usec.count() == 0) return base::Fail(failure(base::ErrDeadlineExceeded));
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus_.get(), m, static_cast<uint64_t>(usec.count()), &e, &reply);
  if (r < 0) {
    // The error names the wait only when our own deadline has passed; an ETIMEDOUT that comes
    // earlier is reported like any other failure. The figure is the time that was left at sending,
    // so 1500000 us counts as 1.5 s.
    base::Error err = r == -ETIMEDOUT && Clock::now() >= until
                          ? failure(base::Errorf("no reply from %s within %v s", member,
                                                 std::chrono::duration<double>(usec).count()))
                          : callFailure(r, e);
    sd_bus_error_free(&e);
    return base::Fail(err);
  }
  return Msg(reply);
}

base::Result<std::string> Client::get(std::string_view service, std::string_view account) {
  // Copies, because a string_view need not end in the NUL that the message calls expect.
  const std::string svc(service), acct(account);
  auto found = call(kServicePath, kService, "SearchItems", [&](sd_bus_message* m) {
    // The 2 is the number of key and value pairs that follow.
    return sd_bus_message_append(m, "a{ss}", 2, "service", svc.c_str(), "account", acct.c_str());
  });
  if (!found) return base::Fail(found.error());
  std::vector<std::string> unlocked, locked;
  int r = readPaths(found->get(), unlocked);
  if (r >= 0) r = readPaths(found->get(), locked);
  if (r < 0) return base::Fail(failure(r));
  // Locked items matter only when no unlocked one matches, so the user is not prompted while a
  // readable secret exists.
  if (unlocked.empty() && !locked.empty()) {
    auto opened = unlock(locked);
    if (!opened) return base::Fail(opened.error());
    unlocked = std::move(*opened);
  }
  if (unlocked.empty()) return base::Fail(ErrNotFound);
  return read(unlocked.front());
}

base::Result<std::vector<std::string>> Client::unlock(const std::vector<std::string>& locked) {
  auto reply = call(kServicePath, kService, "Unlock", [&](sd_bus_message* m) { return appendPaths(m, locked); });
  if (!reply) return base::Fail(reply.error());
  std::vector<std::string> unlocked;
  const char* promptPath = nullptr;
  int r = readPaths(reply->get(), unlocked);
  if (r >= 0) r = sd_bus_message_read_basic(reply->get(), 'o', &promptPath);
  if (r < 0) return base::Fail(failure(r));
  // The path "/" means that no prompt is needed and the list is final.
  if (std::string_view(promptPath) == "/") return unlocked;
  // The prompt's signal must come from the connection that answered: sd-bus
  // lets any unique sender through a match on a well-known name.
  const char* service = sd_bus_message_get_sender(reply->get());
  return prompt(promptPath, service ? service : kName);
}

base::Result<std::vector<std::string>> Client::prompt(const std::string& path, const std::string& service) {
  // Declared before slot so that it is destroyed after it: the match holds its address.
  Completion got;
  sd_bus_slot* s = nullptr;
  // The match is in place before Prompt is called, so a prompt that completes at once is not
  // missed; a signal that arrives during that call stays queued for the loop below.
  int r = sd_bus_match_signal(bus_.get(), &s, service.c_str(), path.c_str(), kPrompt, "Completed", onCompleted,
                              &got);
  if (r < 0) return base::Fail(failure(r));
  std::unique_ptr<sd_bus_slot, SlotUnref> slot(s);  // removed on every way out
  auto until = deadline(kPromptWait);
  auto shown = call(path, kPrompt, "Prompt", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", ""); });
  if (!shown) return base::Fail(shown.error());
  while (!got.done) {
    if ((r = sd_bus_process(bus_.get(), nullptr)) < 0) return base::Fail(failure(r));
    if (r > 0) continue;
    base::Error err = ctx_.Err();
    // An expired deadline is left to the check of until below, which gives the clearer text; any
    // other end of the context is returned at once.
    if (err && !base::Is(err, base::ErrDeadlineExceeded)) return base::Fail(failure(err));
    // Cancelling does not wake sd_bus_wait, so it blocks in slices: 100 ms at a time, or 30 ms
    // when only 30 ms are left.
    auto wait = std::min<std::chrono::microseconds>(left(until), kWaitSlice);
    if (Clock::now() >= until) return base::Fail(base::New("the keyring was not unlocked in time"));
    if ((r = sd_bus_wait(bus_.get(), static_cast<uint64_t>(wait.count()))) < 0) return base::Fail(failure(r));
  }
  if (got.dismissed) return base::Fail(base::New("the keyring is locked, and unlocking it was dismissed"));
  return std::move(got.paths);
}

base::Result<std::string> Client::read(const std::string& item) {
  auto opened = call(kServicePath, kService, "OpenSession",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "sv", "plain", "s", ""); });
  if (!opened) return base::Fail(opened.error());
  const char* sessionPath = nullptr;
  // The reply is a variant and then the session's path. The "plain" algorithm negotiates no key,
  // so the variant is passed over.
  int r = sd_bus_message_skip(opened->get(), "v");
  if (r >= 0) r = sd_bus_message_read_basic(opened->get(), 'o', &sessionPath);
  if (r < 0) return base::Fail(failure(r));
  const std::string session(sessionPath);
  // Closes the session on each return below, failed reads included. It is declared after session,
  // so the string it refers to is still there when it runs, and the result is ignored because the
  // outcome of the read is already settled.
  struct Closer {
    Client* c;
    const std::string& session;
    ~Closer() { (void)c->call(session, kSession, "Close", nullptr, Clock::now() + kCloseWait); }
  } closer{this, session};

  auto reply =
      call(item, kItem, "GetSecret", [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); });
  if (!reply) return base::Fail(reply.error());
  sd_bus_message* m = reply->get();
  sd_bus_message_sensitive(m);  // wiped when freed
  auto secret = readWireSecret(m);
  if (!secret) return base::Fail(secret.error());
  return std::move(secret->Value);
}

}  // namespace

base::Result<std::string> Freedesktop::Get(std::string_view service, std::string_view account) {
  // The background context has no deadline, so only the limits of the single calls apply.
  return Get(base::Background(), service, account);
}

base::Result<std::string> Freedesktop::Get(const base::Context& ctx, std::string_view service,
                                           std::string_view account) {
  Client c(ctx);
  if (base::Error err = c.connect(Address)) return base::Fail(err);
  return c.get(service, account);
}

}  // namespace vantrel::secret
