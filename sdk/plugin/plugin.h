#pragma once
// The plug-in process framework, both ends. The host (Client) makes a
// private 0700 folder and a key pair, starts the module program with exactly
// the caller's environment plus four handshake variables, and reads one
// handshake line from the child's stdout:
//   1|1|unix|<socket path>|grpc|<the child's certificate, base64 DER>
// Both ends then speak gRPC over mutual TLS on that Unix socket, each
// trusting exactly the other's self-signed certificate. The child (Serve)
// refuses to run without the cookie, serves until SIGTERM and exits 0.
//
// The cookie is no secret: it only keeps a module program from being run by
// hand. Authentication is the pinned certificates and the folder's mode.
//
// No gRPC header is included here; the channel and the server builder are
// forward-declared.
//
// Threading: a Client may be used from any thread; Channel gives a shared
// channel safe for concurrent calls. Exit state, AskToExit and Kill may be
// called at once from several threads. Serve runs on the child's main thread.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grpc {
class Channel;
class Server;
class ServerBuilder;
}  // namespace grpc

namespace vantrel::plugin {

inline constexpr int kProtocolVersion = 1;  // the framework's handshake
inline constexpr int kAppProtocol = 1;      // the application's own protocol version
inline constexpr std::string_view kCookieKey = "VANTREL_MODULES";
inline constexpr std::string_view kCookieValue = "vantrel-module-2f7c41d9";
// The other three handshake variables the host sets.
inline constexpr std::string_view kProtocolKey = "VANTREL_MODULE_PROTOCOL";
inline constexpr std::string_view kFolderKey = "VANTREL_MODULE_DIR";
inline constexpr std::string_view kHostCertKey = "VANTREL_MODULE_HOST_CERT";

inline constexpr size_t kMaxHandshakeLine = 16 * 1024;
inline constexpr int kMaxReceiveBytes = 4 * 1024 * 1024;

struct ClientOptions {
  std::vector<std::string> Argv;  // the program first
  std::vector<std::string> Env;   // "NAME=value"; the host's own is not passed on
  int ProgramFd = -1;             // run this open file instead of Argv[0]'s path
  std::chrono::milliseconds StartTimeout{10000};
  // The child's standard error, as it arrives (any thread); null drops it.
  std::function<void(std::string_view)> Stderr;
};

class Client {
 public:
  // Starts the child and completes the handshake; on failure the child is
  // gone and the folder removed. Errors: "no handshake within 10s", "the
  // handshake line is malformed", "it exited before its handshake (exit
  // status 1)", or why it could not start.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Start(ClientOptions opts);
  ~Client();  // kills a child still running, reaps it, removes the folder

  std::shared_ptr<grpc::Channel> Channel() const;
  pid_t Pid() const;
  const std::string& Folder() const;

  bool Exited() const;
  // "exit status 2", "signal: killed"; empty while it runs.
  std::string ExitState() const;
  // SIGTERM through the pidfd; returns once the child is reaped.
  void AskToExit();
  // SIGKILL to the child's process group, if it still runs.
  void Kill();
  // Waits until the child is reaped or the time passes; true when reaped.
  bool WaitExit(std::chrono::milliseconds within);

  struct State;

 private:
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The child's side. Register adds the services to the builder; started is
// called with the running server (may be null). Returns the exit code.
struct ServeOptions {
  std::function<void(grpc::ServerBuilder&)> Register;
  std::function<void(grpc::Server&)> Started;
  bool IgnoreTerm = false;    // keep serving after SIGTERM (test programs)
  std::string PinnedHostPEM;  // trust this certificate instead of the host's (test programs)
};
int Serve(const ServeOptions& opts);

// For tests: a fresh key pair as PEM texts (certificate, key), for "localhost".
struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CertDERBase64;
};
[[nodiscard]] base::Result<KeyPair> NewKeyPair();

}  // namespace vantrel::plugin
