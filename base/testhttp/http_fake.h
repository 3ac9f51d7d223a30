#pragma once
// Test peers for HTTP clients: certificates that openssl makes at test time,
// cpp-httplib servers (plain or TLS) on 127.0.0.1 at a port the system picks,
// a recording proxy, and the odd endpoints a client must tell apart (a
// closed port, missing, unreadable and dead Unix sockets).
//
// Every server runs on a thread of its own and is stopped by its destructor;
// Start returns once it accepts connections.
#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

// PEM files in a fresh temporary folder: a test CA, a server pair it signed
// for 127.0.0.1 and "localhost", a pair it signed for "other.test" only, and
// a self-signed pair for 127.0.0.1.
struct TestCerts {
  std::string Dir;
  std::string CA, CAKey;
  std::string Cert, Key;
  std::string WrongHostCert, WrongHostKey;
  std::string SelfCert, SelfKey;
  // Removes Dir.
  ~TestCerts();
};
[[nodiscard]] Result<std::unique_ptr<TestCerts>> MakeTestCerts();

class FakeHTTP {
 public:
  using Routes = std::function<void(httplib::Server&)>;
  // A plain server on 127.0.0.1.
  [[nodiscard]] static Result<std::unique_ptr<FakeHTTP>> Start(const Routes& routes);
  // A TLS server with that certificate and key.
  [[nodiscard]] static Result<std::unique_ptr<FakeHTTP>> StartTLS(const Routes& routes, const std::string& cert,
                                                                  const std::string& key);
  ~FakeHTTP();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string URL() const;

 private:
  FakeHTTP() = default;
  [[nodiscard]] Error start(const Routes& routes);
  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// Accepts connections, records each request's first line, answers 502 and
// closes.
class RecordingProxy {
 public:
  [[nodiscard]] static Result<std::unique_ptr<RecordingProxy>> Start();
  ~RecordingProxy();
  int Port() const { return port_; }
  std::vector<std::string> Lines() const;

 private:
  RecordingProxy() = default;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
int ClosedPort();
// A Unix socket file at path that nothing listens on any more.
[[nodiscard]] Error DeadUnixSocket(const std::string& path);

}  // namespace vantrel::base
