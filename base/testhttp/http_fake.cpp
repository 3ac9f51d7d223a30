/*
 * Provides the peers that HTTP client tests talk to: certificates made by running openssl, an
 * httplib server, a raw-socket proxy and endpoints that refuse connections. Both servers bind
 * their port before their thread starts, so the port is known by the time the caller gets the
 * object. The thread uses the object through a raw pointer, which stays valid as the unique_ptr
 * moves; each destructor therefore ends the loop and joins before the members go away. The proxy's
 * recorded lines are shared between threads under mu_.
 */
#include "base/testhttp/http_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.h"

namespace vantrel::base {

namespace {

// The exit status is the only result, since all output is discarded; a failure is reported by the
// command's text.
Error sh(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) return Errorf("command failed: %s", cmd);
  return {};
}

// Binds a TCP socket to 127.0.0.1 at a port the system picks.
int listenLoopback(int* port) {
  // Close-on-exec keeps child processes from inheriting the listener and holding its port open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // then reads back the choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

TestCerts::~TestCerts() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec, where the other overload would
  // throw out of a destructor.
  if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
}

Result<std::unique_ptr<TestCerts>> MakeTestCerts() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-certs-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(New("cannot make a temporary folder"));
  auto c = std::make_unique<TestCerts>();
  // Dir is set before anything can fail, so an early return destroys c and removes the folder.
  c->Dir = tmpl;
  const std::string& d = c->Dir;
  c->CA = d + "/ca.pem";
  c->CAKey = d + "/ca.key";
  c->Cert = d + "/server.pem";
  c->Key = d + "/server.key";
  c->WrongHostCert = d + "/other.pem";
  c->WrongHostKey = d + "/other.key";
  c->SelfCert = d + "/self.pem";
  c->SelfKey = d + "/self.key";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // These temporary streams close at the end of their statements, so the files are complete before
  // openssl reads them.
  std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  std::ofstream(d + "/other.ext") << "subjectAltName=DNS:other.test\n";
  // Order matters: the CA comes first because its key signs the server and other pairs, and each
  // request must exist before the command that signs it. -nodes leaves the keys unencrypted, so no
  // command asks for a passphrase.
  for (const std::string& cmd : {
           Sprintf("openssl req -x509 %s -keyout %s -out %s -days 2 -subj /CN=vantrel-test-ca "
                   "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                   key, c->CAKey, c->CA),
           Sprintf("openssl req %s -keyout %s -out %s/server.csr -subj /CN=127.0.0.1", key, c->Key, d),
           Sprintf("openssl x509 -req -in %s/server.csr -CA %s -CAkey %s -CAcreateserial -out %s -days 2 "
                   "-extfile %s/server.ext",
                   d, c->CA, c->CAKey, c->Cert, d),
           Sprintf("openssl req %s -keyout %s -out %s/other.csr -subj /CN=other.test", key, c->WrongHostKey, d),
           Sprintf("openssl x509 -req -in %s/other.csr -CA %s -CAkey %s -CAcreateserial -out %s -days 2 "
                   "-extfile %s/other.ext",
                   d, c->CA, c->CAKey, c->WrongHostCert, d),
           Sprintf("openssl req -x509 %s -keyout %s -out %s -days 2 -subj /CN=127.0.0.1 "
                   "-addext subjectAltName=IP:127.0.0.1",
                   key, c->SelfKey, c->SelfCert),
       }) {
    if (Error err = sh(cmd)) return Fail(err);
  }
  return c;
}

Result<std::unique_ptr<FakeHTTP>> FakeHTTP::Start(const Routes& routes) {
  std::unique_ptr<FakeHTTP> f(new FakeHTTP());
  f->srv_ = std::make_unique<httplib::Server>();
  if (Error err = f->start(routes)) return Fail(err);
  return f;
}

Result<std::unique_ptr<FakeHTTP>> FakeHTTP::StartTLS(const Routes& routes, const std::string& cert,
                                                     const std::string& key) {
  std::unique_ptr<FakeHTTP> f(new FakeHTTP());
  auto srv = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  // A bad certificate or key shows up only here, as the constructor returns no error. srv_ is
  // still null on this path, which is why the destructor tests it.
  if (!srv->is_valid()) return Fail(Errorf("TLS server with %s cannot start", cert));
  f->srv_ = std::move(srv);
  f->tls_ = true;
  if (Error err = f->start(routes)) return Fail(err);
  return f;
}

// Routes are registered before the socket is bound, so no request can meet a half-filled table.
// The wait for is_running ends after 10 seconds with an error, and the caller's unique_ptr then
// cleans up.
Error FakeHTTP::start(const Routes& routes) {
  srv_->set_tcp_nodelay(true);
  routes(*srv_);
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return New("cannot bind a loopback port");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!srv_->is_running()) {
    if (std::chrono::steady_clock::now() > until) return New("the fake server did not start within 10s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

FakeHTTP::~FakeHTTP() {
  // Stopping makes listen_after_bind return, without which the join would wait for good.
  // Destroying a thread that is still joinable would end the program.
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHTTP::URL() const { return Sprintf("%s://127.0.0.1:%d", tls_ ? "https" : "http", port_); }

Result<std::unique_ptr<RecordingProxy>> RecordingProxy::Start() {
  std::unique_ptr<RecordingProxy> p(new RecordingProxy());
  p->fd_ = listenLoopback(&p->port_);
  if (p->fd_ < 0) return Fail(New("cannot bind a loopback port"));
  RecordingProxy* self = p.get();
  p->thread_ = std::thread([self] {
    for (;;) {
      int c = ::accept4(self->fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // the listener was shut down
      std::string head;
      char buf[1024];
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Reading ends at the blank line after the headers, at 64 KiB, at 5 seconds or when the
      // client closes. The 100 ms poll brings a silent client back to the deadline check.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
             std::chrono::steady_clock::now() < until) {
        pollfd pf{c, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      {
        // The line is stored before the answer is written, so a client that has seen the 502 will
        // find its request in Lines(). Without a line end, find gives npos and the whole head is
        // kept, even if empty.
        std::lock_guard g(self->mu_);
        self->lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      static constexpr char kAnswer[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, kAnswer, sizeof kAnswer - 1);
      ::close(c);
    }
  });
  return p;
}

RecordingProxy::~RecordingProxy() {
  // Shutdown wakes the blocked accept4 with an error. The descriptor is closed only after the
  // join, so the thread cannot use a number that has since been given to another file.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> RecordingProxy::Lines() const {
  // The copy is made under the lock because the proxy thread may be appending.
  std::lock_guard g(mu_);
  return lines_;
}

int ClosedPort() {
  int port = 0;
  int fd = listenLoopback(&port);
  // Failure has no error channel here: the result is then port 1.
  if (fd < 0) return 1;
  ::close(fd);
  return port;
}

Error DeadUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return New("socket failed");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the terminating zero that the zeroed struct
  // supplies.
  if (path.size() >= sizeof a.sun_path) {
    ::close(fd);
    return New("socket path too long");
  }
  std::copy(path.begin(), path.end(), a.sun_path);
  Error err;
  // Binding creates the socket file and closing does not remove it, so the path stays while
  // connections to it are refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = Errorf("cannot bind %s", path);
  ::close(fd);
  return err;
}

}  // namespace vantrel::base
