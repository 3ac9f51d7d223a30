#pragma once
// Test peers on D-Bus: a private session bus (a dbus-daemon of the test's
// own, in a fresh temporary folder, with no service activation) and fake
// services on it, each on its own connection and thread.
//
//   auto bus = SessionBus::Start();           // dbus-daemon at <dir>/run/bus
//   auto peer = BusPeer::Start((*bus)->Address(), "org.example", handler);
//   ... client under test connects to (*bus)->Address() ...
//
// Everything is stopped in the destructors; every wait is bounded.
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

class SessionBus {
 public:
  // Starts the daemon and waits (at most 5 s) until it listens.
  [[nodiscard]] static Result<std::unique_ptr<SessionBus>> Start();
  // A daemon with a system bus's policy: names can be owned only from the
  // list (by this user) and method calls go only to the bus and those names.
  [[nodiscard]] static Result<std::unique_ptr<SessionBus>> StartSystem(const std::vector<std::string>& ownable);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& Address() const { return address_; }  // "unix:path=<dir>/run/bus,guid=…"
  const std::string& Dir() const { return dir_; }          // removed at the end
  std::string RuntimeDir() const { return dir_ + "/run"; } // holds the socket "bus"

  // Starts argv (looked up in PATH) with this bus as its session bus and a
  // home of its own under Dir() (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
  // XDG_CACHE_HOME, XDG_RUNTIME_DIR); its standard input gets `input`, then
  // end of file; its output goes to <dir>/<name>.log. Stopped with the bus.
  [[nodiscard]] Result<pid_t> Spawn(const std::vector<std::string>& argv, std::string_view input = {});

  struct Output {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out;  // standard output
  };
  // Runs argv like Spawn to its end, killing it past timeout.
  [[nodiscard]] Result<Output> Run(const std::vector<std::string>& argv, std::string_view input,
                                   std::chrono::milliseconds timeout);

  // Waits until name has an owner on the bus.
  [[nodiscard]] Error WaitForName(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  SessionBus() = default;
  static Result<std::unique_ptr<SessionBus>> start(const std::string& type, const std::string& policy);
  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  std::vector<pid_t> children_;
};

// The session bus variables of this process for one test: DBUS_SESSION_BUS_
// ADDRESS set to address (unset when null), XDG_RUNTIME_DIR to runtimeDir;
// both are restored at the end.
class SessionEnv {
 public:
  SessionEnv(const char* address, const std::string& runtimeDir);
  ~SessionEnv();
  SessionEnv(const SessionEnv&) = delete;
  SessionEnv& operator=(const SessionEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fake service: its own connection to a bus, owning a well-known name and
// answering the method calls on every object path with handler, on a thread
// of its own. The handler replies itself and returns 1, or returns 0 to let
// the call fail with UnknownMethod.
class BusPeer {
 public:
  using Handler = std::function<int(sd_bus_message* call)>;
  [[nodiscard]] static Result<std::unique_ptr<BusPeer>> Start(const std::string& address, const std::string& name,
                                                             Handler handler);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Runs fn with the peer's connection while its thread keeps off it (to
  // emit a signal, say).
  void With(const std::function<void(sd_bus*)>& fn);

 private:
  BusPeer() = default;
  static int dispatch(sd_bus_message* m, void* self, sd_bus_error* err);
  void loop(std::stop_token stop);
  sd_bus* bus_ = nullptr;
  std::string name_;
  Handler handler_;
  std::mutex mu_;  // guards bus_ use between the thread and With
  std::jthread thread_;
};

}  // namespace vantrel::base
