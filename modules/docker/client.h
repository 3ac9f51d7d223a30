#pragma once
// The engine client of the "docker" module: GET requests to a Docker or
// Podman engine over its Unix socket or tcp:// (with TLS), the negotiated
// API version prefix, and failures explained in one short line.
//
// Threading: a client is shared by the run loop, the event watcher, the
// sampler and series queries; mu_ guards the negotiated version and the
// Podman flag, everything else is fixed once made.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "modules/docker/options.h"

namespace vantrel::docker {

// A non-2xx answer: "HTTP %d" or "HTTP %d: %s" with the engine's message.
struct statusError {
  int code = 0;
  std::string msg;
};
// A failed connection to one endpoint: "addr: failure".
struct endpointError {
  endpoint ep;
};
// A failed request: "what: why".
struct requestError {
  std::string what;
  std::string why;
};

extern const base::Error errNoSocket;       // "found no Docker or Podman socket; ..."
extern const base::Error errUnreadable;     // "unreadable answer"
extern const base::Error errNotConfigured;  // "docker: not configured"

inline constexpr base::Duration kGetWithin = 10 * base::Second;
inline constexpr int64_t kMaxAnswer = int64_t(32) << 20;

bool older(std::string_view a, std::string_view b);
std::pair<int, int> versionParts(std::string_view v);

// The client's TLS settings from the options (empty when none are set).
[[nodiscard]] base::Result<http::ClientOptions> tlsConfig(const options& o);

class client {
 public:
  // Validation, endpoints, the TLS check, TLS settings and the client; o is
  // left as the module keeps it.
  [[nodiscard]] static base::Result<std::shared_ptr<client>> configured(options& o);
  [[nodiscard]] static base::Result<std::shared_ptr<client>> make(std::vector<endpoint> eps,
                                                                 http::ClientOptions tls, bool useTLS);

  // Negotiates the API version and tells Podman apart.
  [[nodiscard]] base::Error ping(const base::Context& ctx);
  std::pair<std::string, bool> state() const;
  // GET of a versioned path within 10 s, decoded as one JSON value.
  [[nodiscard]] base::Error get(const base::Context& ctx, std::string_view path, nlohmann::json* target);
  // GET of a versioned path whose body is a stream of JSON values, each at
  // most maxItem bytes; connected is called once the answer's header is in.
  [[nodiscard]] base::Error stream(const base::Context& ctx, std::string_view path, size_t maxItem,
                                   const std::function<void()>& connected,
                                   const std::function<base::Error(std::string_view)>& item);
  // GET of an unversioned path.
  [[nodiscard]] base::Result<http::Response> send(const base::Context& ctx, std::string_view path, int64_t maxBody);

  const std::string& base() const { return base_; }
  const std::vector<endpoint>& eps() const { return eps_; }

 private:
  client() = default;
  // Runs fn against each client of the endpoints in order, as dialling does.
  base::Error dial(const std::function<base::Error(http::Client&)>& fn);
  std::string versioned(std::string_view path) const;

  std::vector<endpoint> eps_;
  std::vector<std::shared_ptr<http::Client>> http_;  // one per socket endpoint, or the one tcp client
  std::string base_;
  mutable std::mutex mu_;
  std::string version_;
  bool podman_ = false;
};

// The explanation of a failed request: the bare cancellation, or
// requestError "what: reason".
base::Error explain(const base::Context& ctx, std::string_view what, const base::Error& err);
std::string reason(const base::Context& ctx, const base::Error& err);
// The short name of a path: up to any "?", without leading "/".
std::string shortName(std::string_view path);

// A JSON object's member by key, matched without regard to case; null when absent.
const nlohmann::json* member(const nlohmann::json& o, std::string_view key);
std::string textOf(const nlohmann::json& o, std::string_view key);
double numberOf(const nlohmann::json& o, std::string_view key);

}  // namespace vantrel::docker
