#pragma once
// Where the cluster is and how to prove who we are: a kubeconfig (one file,
// or the files $KUBECONFIG names, merged; else ~/.kube/config) or the
// service account of the pod the program runs in. Certificates come as files
// or inline data, credentials as a token, a token file, a user and password,
// a client certificate, or an exec plugin run without a shell.
//
// Threading: loading reads files and the environment on the caller's
// thread. A credentialSource is shared by a client's threads and guards its
// cached plugin answer with its own lock.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantrel::kubernetes {

struct execPlugin {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string apiVersion;
};

// A client configuration. Secrets stay in memory and are never formatted.
struct restConfig {
  std::string host;  // the API server URL
  std::string caPEM, certPEM, keyPEM;
  bool insecure = false;
  std::string token;
  std::string tokenFile;
  std::string username, password;
  std::optional<execPlugin> exec;
  base::Duration timeout = 10 * base::Second;
  std::string userAgent = "vantrel";
  bool inCluster = false;
};

// Where in-pod configuration comes from; tests point it elsewhere.
struct podEnv {
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
};
podEnv& podEnvironment();

// The configuration from the kubeconfig at path (empty: $KUBECONFIG, then
// ~/.kube/config; in a pod with none found, the pod's account), with
// context overriding the current context when not empty.
[[nodiscard]] base::Result<restConfig> loadConfig(const std::string& path, const std::string& context);
// The in-pod configuration; the library's error text is the caller's to drop.
[[nodiscard]] base::Result<restConfig> inClusterConfig();

// What a request presents: a bearer token, basic credentials, or a client
// certificate from the plugin.
struct credentials {
  std::string token;
  std::string basic;  // "user:password", already joined
  std::string certPEM, keyPEM;
};

// Runs the exec plugin when its answer is missing or expired.
class credentialSource {
 public:
  explicit credentialSource(restConfig cfg) : cfg_(std::move(cfg)) {}
  // Runs the plugin under ctx when it must; a cancel ends it (and its
  // group) at once.
  [[nodiscard]] base::Result<credentials> get(const base::Context& ctx);
  // Forget a plugin answer the server refused.
  void invalidate();

 private:
  restConfig cfg_;
  std::mutex mu_;
  std::optional<credentials> cached_;
  std::chrono::system_clock::time_point expires_{};
};

// Runs a plugin once under ctx: its ExecCredential status.
[[nodiscard]] base::Result<credentials> runPlugin(const base::Context& ctx, const execPlugin& p,
                                                  std::chrono::system_clock::time_point* expires);

}  // namespace vantrel::kubernetes
