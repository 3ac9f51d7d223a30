// The child's end of the framework.
#include <signal.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/plugin/plugin.h"
#include "sdk/plugin/tls.h"

namespace vantrel::plugin {

namespace {

// Turns the module program into a gRPC server for its host. Serve checks the environment the host
// set, blocks SIGTERM, makes its own key pair, listens on a socket in the host's folder and prints
// the handshake line. The main thread then sleeps in sigwait until SIGTERM leads to the shutdown.
std::string env(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? v : "";
}

int fail(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  return 1;
}

}  // namespace

int Serve(const ServeOptions& opts) {
  if (env(kCookieKey) != kCookieValue) return fail("this program is a Vantrel module; Vantrel starts it");
  if (env(kProtocolKey) != std::to_string(kAppProtocol)) return fail("this module speaks another plug-in protocol");
  std::string folder = env(kFolderKey);
  auto hostPEM = certPEMFromBase64(env(kHostCertKey));
  if (folder.empty() || !hostPEM) return fail("the host's handshake variables are missing");
  if (!opts.PinnedHostPEM.empty()) hostPEM = opts.PinnedHostPEM;

  // SIGTERM is taken by sigwait below; every thread gRPC makes inherits the mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Must come before the server is built: a thread with SIGTERM unblocked would take it, and the
  // default action would end the process without the shutdown below.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto keys = NewKeyPair();
  if (!keys) return fail(keys.error().Text().c_str());
  std::string socket = folder + "/module.sock";
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = *hostPEM;
  tls.pem_key_cert_pairs.push_back({keys->KeyPEM, keys->CertPEM});
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::SslServerCredentials(tls));
  builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  if (opts.Register) opts.Register(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return fail("the module could not listen on its socket");
  // Printed only once the server listens, so the host can connect as soon as it reads the line.
  std::printf("%d|%d|unix|%s|grpc|%s\n", kProtocolVersion, kAppProtocol, socket.c_str(), keys->CertDERBase64.c_str());
  // A pipe makes stdout fully buffered, so without the flush the line would stay here and the host
  // would time out.
  std::fflush(stdout);
  if (opts.Started) opts.Started(*server);
  for (;;) {
    int sig = 0;
    if (sigwait(&term, &sig) != 0) continue;
    if (!opts.IgnoreTerm) break;
  }
  // Calls still open (a Run stream) are cancelled at once.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  ::unlink(socket.c_str());
  return 0;
}

}  // namespace vantrel::plugin
