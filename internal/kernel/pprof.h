#pragma once
// The profiling server: run-time state of this process over HTTP, on a
// loopback address only.
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "internal/kernel/service.h"

namespace httplib {
class Server;
}

namespace vantrel::kernel {

struct pprofState;

class Pprof final : public Service {
 public:
  ~Pprof() override;
  std::string Name() const override { return "pprof"; }
  // The bound address; the real port when port 0 was asked for.
  std::string Addr() const;
  // Returns once the server listens, or with the error that kept it from
  // listening.
  [[nodiscard]] base::Error Start(const base::Context& ctx) override;
  // Stops the server within ctx's deadline: requests that wait (profile,
  // trace) end at once, and the listener is closed until the serving thread
  // has finished.
  [[nodiscard]] base::Error Stop(const base::Context& ctx) override;

  const std::string& address() const { return addr_; }

 private:
  friend base::Result<std::shared_ptr<Pprof>> NewPprof(std::string address);
  std::string addr_;
  std::string host_;
  int port_ = 0;
  int bound_ = 0;
  std::shared_ptr<pprofState> state_;  // shared with the serving thread
  std::unique_ptr<httplib::Server> srv_;
  std::thread serving_;
};

// A bare port means localhost; only "localhost" or a loopback IP literal is
// accepted: "pprof: %q is not a loopback address".
[[nodiscard]] base::Result<std::shared_ptr<Pprof>> NewPprof(std::string address);

// True for a Host header naming loopback: localhost, 127/8 or ::1, with or
// without a port.
bool loopbackHost(std::string_view hostHeader);

}  // namespace vantrel::kernel
