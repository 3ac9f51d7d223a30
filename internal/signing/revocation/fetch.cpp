// The HTTPS fetcher: one bounded GET with its own redirect rule, every
// failure one of five short kinds.
#include "base/format.h"
#include "base/http/http.h"
#include "base/url.h"
#include "internal/signing/revocation/store.h"

namespace vantrel::revocation {

namespace {

// Streams one https body to a caller's writer, or gathers it into a string over the same path. The
// starting host is fixed first and each redirect is held to it; one deadline spans the whole
// transfer. A writer's own error comes back untouched, while other failures leave as a FetchError.
constexpr int64_t kDefaultLimit = 2097152;
const std::string kBadRedirect = "a bad redirect";

// The host with its port as written, or empty for an address that is not https.
std::string httpsHost(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u || u->scheme != "https" || u->host.empty()) return {};
  // The port is compared as text, so a redirect that adds or drops it counts as another host.
  return u->port.empty() ? u->host : base::JoinHostPort(u->host, u->port);
}

std::string classify(const base::Error& err) {
  // Errors raised inside the redirect and header callbacks already carry their kind and keep it.
  if (const FetchError* f = base::As<FetchError>(err)) return f->Kind;
  switch (http::KindOf(err)) {
    case http::FailureKind::Deadline: return "timed out";
    case http::FailureKind::TooLarge: return "too large";
    default: return "no network";
  }
}

}  // namespace

base::Error NewFetchError(std::string kind) {
  std::string text = kind;
  return base::NewTyped(FetchError{std::move(kind)}, std::move(text));
}

Copied HTTP::FetchTo(const base::Context& ctx, const Writer& w) const {
  int64_t limit = Limit > 0 ? Limit : kDefaultLimit;
  std::string first = httpsHost(URL);
  if (first.empty()) return {0, NewFetchError(kBadRedirect)};
  std::shared_ptr<http::Client> client = Transport;
  if (!client) {
    http::ClientOptions o;
    o.ConnectTimeout = 10 * base::Second;
    auto c = http::Client::New(std::move(o));
    if (!c) return {0, NewFetchError("no network")};
    client = std::move(*c);
  }
  base::Duration timeout = Timeout > base::Duration() ? Timeout : 30 * base::Second;
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(timeout.Nanoseconds()));

  http::Request req;
  req.URL = URL;
  req.MaxBody = limit;
  req.Fields = {{"User-Agent", "Vantrel"}};
  req.Redirect = [&first](std::string_view to, int requests) -> base::Error {
    // The count is of requests already sent: three redirects pass, and the fourth arrives with 4
    // and is refused. An address that is not https yields an empty host, which never equals first.
    if (requests >= 4 || httpsHost(to) != first) return NewFetchError(kBadRedirect);
    return {};
  };
  int64_t written = 0;
  base::Error writeErr;
  base::Error err = client->Download(
      tctx, req,
      [](const http::Response& head) -> base::Error {
        if (head.Status != 200) return NewFetchError(base::Sprintf("status %d", head.Status));
        return {};
      },
      [&](std::string_view chunk) -> base::Error {
        if (base::Error e = w(chunk)) {
          // Kept aside so that classify cannot turn the writer's error into a network one.
          writeErr = e;
          return e;
        }
        // Counted after the writer accepts the chunk, so a refused chunk is not included.
        written += int64_t(chunk.size());
        return {};
      });
  cancel();
  if (writeErr) return {written, writeErr};
  if (err) return {written, NewFetchError(classify(err))};
  return {written, {}};
}

base::Result<std::string> HTTP::Fetch(const base::Context& ctx) const {
  std::string body;
  Copied c = FetchTo(ctx, [&body](std::string_view chunk) {
    body.append(chunk);
    return base::Error();
  });
  if (c.Err) return base::Fail(c.Err);
  return body;
}

}  // namespace vantrel::revocation
