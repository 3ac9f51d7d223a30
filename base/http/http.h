#pragma once
// The program's outbound HTTP: one Client per peer (a Prometheus server, a
// container engine behind a Unix socket, a cluster's API server, the update
// index), holding that peer's TLS trust, proxy choice and a pool of reused
// connections. Every request has a deadline and a caller-set bound on what it
// reads; a stream hands its body over as bounded lines or JSON values.
//
// Failures are error values with a typed Failure payload (base::As<Failure>)
// telling what went wrong; their texts never hold a URL, a header or the
// transport library's own message, so callers may show them.
//
// Threading: a Client is immutable once made and safe to use from any number
// of threads at once; each request runs on its caller's thread and returns
// within 100 ms of its context being cancelled.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantrel::http {

// What a failed request ran into.
enum class FailureKind : uint8_t {
  Status,      // the peer answered with a status the caller refused (set by callers, see StatusError)
  Deadline,    // no answer within the deadline
  Cancelled,   // the caller's context was cancelled
  Refused,     // nothing listens there
  NoSuchFile,  // the Unix socket does not exist
  Permission,  // the Unix socket may not be opened
  Resolution,  // the host name does not resolve
  TLSHost,     // the certificate is trusted but made out to another name
  TLSTrust,    // the certificate does not chain to a trusted root
  NotTLS,      // the peer does not speak TLS
  TooLarge,    // the body is longer than the caller's bound
  TLS,         // another TLS failure (a refused client certificate, no common version)
  Network,     // another failed network operation (reset, closed early)
  Request,     // the request itself is unusable (a bad URL, a bad option)
};
std::string String(FailureKind k);
inline std::string FormatArg(FailureKind k) { return String(k); }

struct Failure {
  FailureKind Kind = FailureKind::Network;
  int Status = 0;  // the HTTP status, for Status
};

// The kind of the Failure anywhere in err's chain; Network when err holds
// none (an empty err is not a failure: check it first).
FailureKind KindOf(const base::Error& err);
// "HTTP %d" carrying a Status failure, for callers that refuse a status.
base::Error StatusError(int status);

// Header fields in order; names as given (compared without regard to case).
using Header = std::vector<std::pair<std::string, std::string>>;
// The first value of a field, or empty.
std::string_view HeaderValue(const Header& h, std::string_view name);

struct Request {
  std::string Method = "GET";
  std::string URL;  // absolute http:// or https://; with Unix sockets the host only names the peer
  Header Fields;
  std::string Body;
  int64_t MaxBody = 0;  // bytes of body read at most; 0: the client's bound
  // Streams only: once the header is in, a body that sends nothing for this
  // long fails as a deadline; zero: no such limit.
  base::Duration Idle;
  // Do and Download: when set, judges every redirect in place of the
  // same-origin rule, given the absolute address it leads to and the count
  // of requests made so far; a failure it returns ends the request with that
  // error. A followed request carries no Referer field.
  std::function<base::Error(std::string_view to, int requests)> Redirect;
};

struct Response {
  int Status = 0;
  Header Fields;
  std::string Body;
};

enum class Proxy : uint8_t {
  FromEnvironment,  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, in either case
  None,
};

struct ClientOptions {
  // The deadline of a request whose context has none (of a stream's header).
  base::Duration Timeout = 30 * base::Second;
  // The limit of setting up a connection (TCP and the TLS handshake); zero:
  // only the request's deadline.
  base::Duration ConnectTimeout;
  // Connections kept open for reuse, per scheme, host and port.
  int MaxIdlePerHost = 6;
  // Default bound of a body, in bytes.
  int64_t MaxBody = int64_t(64) << 20;
  // Trusted roots: exactly those of this PEM file (at most 1 MiB) when set,
  // else the system's (SSL_CERT_FILE and SSL_CERT_DIR honoured).
  std::string CAFile;
  // A client certificate and its key, PEM files; both or neither.
  std::string CertFile;
  std::string KeyFile;
  // The same as PEM text held in memory (used instead of the files when set):
  // trusted roots, and a client certificate with its key, both or neither.
  std::string CAPEM;
  std::string CertPEM;
  std::string KeyPEM;
  // The person's explicit choice to accept any server certificate (a
  // kubeconfig's insecure-skip-tls-verify); nothing else turns checks off.
  bool InsecureSkipVerify = false;
  // When set, every request goes over the first of these Unix sockets that
  // accepts a connection, tried in order.
  std::vector<std::string> UnixSockets;
  http::Proxy Proxy = http::Proxy::FromEnvironment;
};

// How a stream's body is cut into items.
enum class Split : uint8_t {
  Lines,       // at each line feed (a trailing "\r" dropped); empty lines skipped
  JSONValues,  // one complete JSON value after another, white space between
  Events,      // one server-sent event: its lines ("\r" dropped) up to a blank line, joined by "\n"
};

class Client {
 public:
  // Reads the CA file and the proxy settings now; fails on a CA file that is
  // missing, larger than 1 MiB or holds no certificate, or a key pair with
  // one half missing.
  [[nodiscard]] static base::Result<std::shared_ptr<Client>> New(ClientOptions o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and reads the whole answer. Same-origin redirects (same scheme,
  // host and port) are followed, at most 10; any other 3xx is the answer.
  [[nodiscard]] base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Sends req as Do does and hands the final answer's body, as it arrives
  // and never decoded, to write. head is called once that answer's status
  // and fields are in; a failure it returns ends the transfer before any of
  // the body is read. Then a declared length above the bound fails TooLarge,
  // and write is given at most the bound + 1 bytes before the transfer fails
  // TooLarge. A failure write returns is the result, unchanged.
  [[nodiscard]] base::Error Download(const base::Context& ctx, const Request& req,
                                     const std::function<base::Error(const Response& head)>& head,
                                     const std::function<base::Error(std::string_view chunk)>& write);

  // Sends req; once the status and header fields are in, head is called
  // (a failure it returns ends the stream with that error); then item is
  // called for each line or JSON value as it arrives, each at most maxItem
  // bytes (a longer one fails TooLarge). Returns when the body ends, ctx
  // ends (its error), or a callback fails (its error). Redirects are not
  // followed. Without a deadline in ctx, the client's Timeout covers only
  // the wait for the header.
  [[nodiscard]] base::Error Stream(const base::Context& ctx, const Request& req, Split split, size_t maxItem,
                                   const std::function<base::Error(const Response& head)>& head,
                                   const std::function<base::Error(std::string_view item)>& item);

  struct impl;

 private:
  explicit Client(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// Form encoding of key/value pairs in the order given: spaces as "+",
// everything but unreserved characters percent-escaped.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values);
// Percent-escapes one query component.
std::string QueryEscape(std::string_view s);
// Percent-escapes one path segment: everything but unreserved characters,
// "/" and spaces included; "." and ".." stay as they are, so callers refuse
// them as segments.
std::string PathEscape(std::string_view s);

}  // namespace vantrel::http
