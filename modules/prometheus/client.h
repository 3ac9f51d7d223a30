#pragma once
// The module's client of one server (the Prometheus server, or the
// Alertmanager when `bare`): builds each request from the base address,
// signs it, bounds its time and its answer, decodes the API envelope or a
// plain JSON answer, and words every failure with the route, credentials
// scrubbed.
//
// Threading: immutable once made; any number of threads send through it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/http.h"
#include "modules/prometheus/options.h"
#include "sdk/secret/secret.h"

namespace vantrel::prometheus {

// The server's own error answer: "<kind>: <msg>".
struct apiError {
  std::string kind;
  std::string msg;
};
// Refused credentials: "authentication failed (HTTP %d)".
struct authError {
  int code = 0;
};

using values = std::map<std::string, std::string>;

class client {
 public:
  base::URL base;
  std::string origin;  // scheme://host[:port], worked out once
  std::shared_ptr<http::Client> http;
  base::Duration timeout;
  std::string header;  // the whole Authorization value, or empty
  bool bare = false;

  // result, when given, receives the answer's data (the envelope's `data`,
  // or the whole plain answer).
  [[nodiscard]] base::Error get(const base::Context& ctx, std::string_view path, const values& query,
                                nlohmann::json* result) const;
  [[nodiscard]] base::Error post(const base::Context& ctx, std::string_view path, const values& form,
                                 nlohmann::json* result) const;
  [[nodiscard]] base::Error send(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const nlohmann::json* body, nlohmann::json* result) const;
  [[nodiscard]] base::Error call(const base::Context& ctx, nlohmann::json* result, std::string_view method,
                                 std::string_view path, const values& query, const std::string* body,
                                 std::string_view contentType) const;
  // The same with a decoder of the whole answer in place of the JSON
  // result; its failures are worded like the decoding failures above.
  using decoder = std::function<base::Error(const http::Response&)>;
  [[nodiscard]] base::Error callWith(const base::Context& ctx, const decoder& decode, std::string_view method,
                                     std::string_view path, const values& query, const std::string* body,
                                     std::string_view contentType) const;
  base::Error redact(const base::Error& err) const;

  // The address of a route with its query, as sent.
  std::string urlFor(std::string_view path, const values& query) const;
};

// The envelope's failures for an answer that is not a success: an
// authError for 401 and 403, else an apiError (errorType, error).
base::Error envelopeFailure(const http::Response& r, std::string_view errorType, std::string_view error);
base::Error authErr(int code);

// A client for e over transport; the header is worked out from the secret.
std::shared_ptr<const client> newClient(const endpoint& e, base::Duration timeout,
                                        std::shared_ptr<http::Client> transport, const secret::Secret& s);

// The transport an instance keeps: proxies from the environment, 6 idle
// connections per host, bodies up to 64 MiB.
base::Result<std::shared_ptr<http::Client>> newTransport();

inline constexpr int64_t kMaxAnswer = int64_t(64) << 20;

}  // namespace vantrel::prometheus
