#pragma once
// The API client of the "proxmox" module: one request at a time under a
// 10 s deadline, signed with the API token, answers bounded to 32 MiB and
// their `data` member decoded, redirects never followed, and every failure
// explained in a short text from which the secret, the token ID, its user
// and the cluster's address are scrubbed.
//
// Threading: a client is immutable once built and used by the run loop,
// series fetches and actions at once.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/url.h"
#include "modules/proxmox/options.h"
#include "sdk/secret/secret.h"

namespace vantrel::proxmox {

inline constexpr base::Duration kCallWithin = 10 * base::Second;
inline constexpr int64_t kMaxAnswer = int64_t(32) << 20;
// RRD requests in flight at most per series query.
inline constexpr int kRRDSlots = 8;

// An answer outside 200 to 299, by its status.
struct statusError {
  int status = 0;
};
base::Error statusErr(int status);

extern const base::Error errNotConfigured;  // "proxmox: not configured"
extern const base::Error errUnreadable;     // "unreadable answer"

using query = std::map<std::string, std::string>;
// Takes the answer's `data` member (null when absent); false when it is not
// what the request expects, which makes the answer unreadable.
using decoder = std::function<bool(const nlohmann::json& data)>;

class client {
 public:
  base::URL base;
  std::string origin;  // scheme://host[:port]
  std::shared_ptr<http::Client> http;
  std::string auth;                 // the whole Authorization value
  std::vector<std::string> secrets;  // scrubbed, in order of precedence

  // One request within 10 s; the answer's `data` goes to decode (when
  // given). what names the request in error texts.
  [[nodiscard]] base::Error call(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const query* q, const decoder& decode, std::string_view what) const;
  [[nodiscard]] base::Error get(const base::Context& ctx, std::string_view path, const decoder& decode) const {
    return call(ctx, "GET", path, nullptr, decode, path);
  }
  [[nodiscard]] base::Error getQuery(const base::Context& ctx, std::string_view path, const query& q,
                                     const decoder& decode) const {
    return call(ctx, "GET", path, &q, decode, path);
  }
  // The request itself, unexplained.
  [[nodiscard]] base::Error send(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const query* q, const decoder& decode) const;
  // The address of a request path with its query, keys sorted.
  std::string urlFor(std::string_view path, const query* q) const;
  // Every secret and the address replaced by "[redacted]".
  std::string scrub(std::string_view text) const;
};

// The short cause of a failed request.
base::Error explain(const base::Context& ctx, const base::Error& err);
// The text of a scrubbed explanation that wraps err.
base::Error scrubbed(std::string msg, const base::Error& err);

// Validation, the secret, the CA pool and the client.
[[nodiscard]] base::Result<std::shared_ptr<const client>> configured(options& o);
// caPEM: the trusted certificates, or empty for the system's.
[[nodiscard]] base::Result<std::shared_ptr<const client>> newClient(const options& o, const std::string& caPEM,
                                                                   const secret::Secret& s);

// A path segment from an answer: escaped; "" , "." and ".." refused.
[[nodiscard]] base::Result<std::string> segment(std::string_view s);

}  // namespace vantrel::proxmox
