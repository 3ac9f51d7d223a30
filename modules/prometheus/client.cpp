/*
 * Sends HTTP requests to one server and hands back decoded JSON or an error. get, post and send
 * shape their arguments for call, which picks the envelope or the plain decoder by `bare`;
 * callWith then runs the exchange under a child deadline. The decoders see the answer but not the
 * route, which callWith adds when it words a failure. The methods are const and share the fields
 * that newClient fills, so those must be set before the client is handed out.
 */
#include "modules/prometheus/client.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/jsonbound.h"
#include "base/utf8.h"

namespace vantrel::prometheus {

using json = nlohmann::json;

namespace {

constexpr size_t kErrorText = 300;

base::Error apiErr(std::string kind, std::string msg) {
  // Put together before kind and msg are moved from, since the typed value takes both strings
  // over.
  std::string text = kind + ": " + msg;
  return base::NewTyped(apiError{std::move(kind), std::move(msg)}, std::move(text));
}


base::Result<json> parse(std::string_view body) {
  json doc;
  if (base::Error err = base::ParseJSON(body, doc)) return base::Fail(err);
  return doc;
}

bool ok2xx(int status) { return status >= 200 && status < 300; }

// After 401 and 403 the body's own `status` decides, so a 422 with an envelope gives the server's
// message; the HTTP status counts again when the body is not a JSON object. On failure *result is
// left as it was.
base::Error decodeEnvelope(const http::Response& r, json* result) {
  if (r.Status == 401 || r.Status == 403) return authErr(r.Status);
  auto doc = parse(r.Body);
  if (!doc || !doc->is_object()) {
    if (!ok2xx(r.Status)) return base::Errorf("HTTP %d", r.Status);
    base::Error why = doc ? base::New("the answer is not a JSON object") : doc.error();
    return base::Errorf("unreadable answer: %w", why);
  }
  // A member that is absent or not a string reads as empty, so get<std::string>() never meets
  // another type and throws.
  auto str = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (str("status") == "success") {
    if (result != nullptr) {
      // A success without `data` sets *result to null, so nothing from an earlier call stays in
      // it.
      auto it = doc->find("data");
      *result = it != doc->end() ? std::move(*it) : json();
    }
    return {};
  }
  std::string kind = str("errorType");
  if (kind.empty()) kind = "error";
  return apiErr(kind, base::CutBytes(str("error"), kErrorText));
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  // Blank input ends here; substr would throw for a start of npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

base::Error decodeBare(const http::Response& r, json* result) {
  if (r.Status == 401 || r.Status == 403) return authErr(r.Status);
  if (ok2xx(r.Status)) {
    // Without a result to fill, a 2xx body is not even parsed.
    if (result == nullptr) return {};
    auto doc = parse(r.Body);
    if (!doc) return base::Errorf("unreadable answer: %w", doc.error());
    *result = std::move(*doc);
    return {};
  }
  // Cutting first bounds the work on a long error page. Then "  first line\nsecond" is trimmed and
  // ends at its first newline, giving "first line"; with no newline find returns npos and substr
  // keeps the whole text.
  std::string text = trimSpace(std::string_view(r.Body).substr(0, kErrorText));
  text = text.substr(0, text.find('\n'));
  return base::Errorf("HTTP %d: %s", r.Status, base::CutBytes(text, kErrorText));
}

// Replaces each occurrence of any of needles (tried in order at each place)
// with "[secret]", left to right.
std::string scrub(std::string_view text, const std::vector<std::string>& needles) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const std::string& n : needles) {
      // An empty needle would match everywhere and move i by 0, so the loop would not end.
      if (!n.empty() && text.substr(i, n.size()) == n) {
        out += "[secret]";
        i += n.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

}  // namespace

base::Error authErr(int code) {
  return base::NewTyped(authError{code}, base::Sprintf("authentication failed (HTTP %d)", code));
}

base::Error envelopeFailure(const http::Response&, std::string_view errorType, std::string_view error) {
  std::string kind(errorType);
  if (kind.empty()) kind = "error";
  return apiErr(kind, base::CutBytes(error, kErrorText));
}

std::string client::urlFor(std::string_view path, const values& query) const {
  // The parts are joined as they are, so path has to bring its own leading slash: "/prometheus"
  // and "/api/v1/targets".
  std::string u = origin + base.path + std::string(path);
  if (!query.empty()) {
    u += '?';
    u += http::FormEncode({query.begin(), query.end()});
  }
  return u;
}

base::Error client::redact(const base::Error& err) const {
  if (header.empty() || !err) return err;
  size_t sp = header.find(' ');
  std::string cred = sp == std::string::npos ? std::string() : header.substr(sp + 1);
  // The whole header comes first so that "Bearer t0ken" becomes one "[secret]" and not "Bearer
  // [secret]". For basic auth the decoded credential adds the password, the part after the first
  // colon.
  std::vector<std::string> needles = {header, cred};
  if (auto dec = base::Base64Decode(cred)) {
    size_t colon = dec->find(':');
    if (colon != std::string::npos && colon + 1 < dec->size()) needles.push_back(dec->substr(colon + 1));
  }
  return base::Wrap(scrub(err.Text(), needles), err);
}

base::Error bareFailure(const http::Response& r) { return decodeBare(r, nullptr); }

base::Error client::call(const base::Context& ctx, json* result, std::string_view method, std::string_view path,
                         const values& query, const std::string* body, std::string_view contentType) const {
  // Captures result by reference, which holds because callWith runs the decoder before it returns.
  decoder d = [&](const http::Response& r) { return bare ? decodeBare(r, result) : decodeEnvelope(r, result); };
  return callWith(ctx, d, method, path, query, body, contentType);
}

base::Error client::callWith(const base::Context& ctx, const decoder& decode, std::string_view method,
                             std::string_view path, const values& query, const std::string* body,
                             std::string_view contentType) const {
  auto [child, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(timeout.Nanoseconds()));
  http::Request req;
  req.Method = std::string(method);
  req.URL = urlFor(path, query);
  req.MaxBody = kMaxAnswer;
  if (body != nullptr) req.Body = *body;
  if (!contentType.empty()) req.Fields.emplace_back("Content-Type", std::string(contentType));
  if (!header.empty()) req.Fields.emplace_back("Authorization", header);
  req.Fields.emplace_back("Accept", "application/json");
  base::Error err;
  auto r = http->Do(child, req);
  if (!r) {
    err = r.error();
    // An answer over the size bound is worded like one that does not decode.
    if (http::KindOf(err) == http::FailureKind::TooLarge) err = base::Errorf("unreadable answer: %w", err);
  } else {
    err = decode(*r);
  }
  // Read before cancel(), so that it tells how the exchange ended and not what cancel() did to the
  // child.
  base::Error childErr = child.Err();
  cancel();
  if (!err) return {};
  // The child's deadline has passed while the caller's context is still live, so it was this
  // client's own timeout that ran out.
  if (base::Is(childErr, base::ErrDeadlineExceeded) && !ctx.Err()) {
    return base::Errorf("%s: no answer within %v: %w", path, timeout, base::ErrDeadlineExceeded);
  }
  // The caller's own cancellation or deadline goes back as it is, without the route.
  if (base::Error ce = ctx.Err()) return ce;
  // This text is made of the route and a status code, with nothing the server wrote, so it does
  // not go through redact.
  if (base::As<authError>(err) != nullptr) return base::Errorf("%s: %w", path, err);
  return redact(base::Errorf("%s: %w", path, err));
}

base::Error client::get(const base::Context& ctx, std::string_view path, const values& query, json* result) const {
  return call(ctx, result, "GET", path, query, nullptr, "");
}

base::Error client::post(const base::Context& ctx, std::string_view path, const values& form, json* result) const {
  std::string body = http::FormEncode({form.begin(), form.end()});
  return call(ctx, result, "POST", path, {}, &body, "application/x-www-form-urlencoded");
}

base::Error client::send(const base::Context& ctx, std::string_view method, std::string_view path,
                         const json* body, json* result) const {
  if (body == nullptr) return call(ctx, result, method, path, {}, nullptr, "");
  std::string text = body->dump();
  return call(ctx, result, method, path, {}, &text, "application/json");
}

std::shared_ptr<const client> newClient(const endpoint& e, base::Duration timeout,
                                        std::shared_ptr<http::Client> transport, const secret::Secret& s) {
  auto c = std::make_shared<client>();
  c->base = e.base;
  // An IPv6 host needs brackets, or its colons would run into the port: "::1" with port 9090 gives
  // "[::1]:9090".
  std::string host = e.base.host.find(':') != std::string::npos ? "[" + e.base.host + "]" : e.base.host;
  c->origin = e.base.scheme + "://" + host + (e.base.port.empty() ? "" : ":" + e.base.port);
  c->http = std::move(transport);
  c->timeout = timeout;
  // With any other auth the header stays empty, which leaves out the Authorization field and makes
  // redact return its error unchanged.
  if (e.auth == "basic") c->header = "Basic " + base::Base64Encode(e.username + ":" + s.Reveal());
  if (e.auth == "bearer") c->header = "Bearer " + s.Reveal();
  return c;
}

base::Result<std::shared_ptr<http::Client>> newTransport() {
  http::ClientOptions o;
  o.MaxIdlePerHost = 6;
  o.MaxBody = kMaxAnswer;
  o.Timeout = 5 * base::Minute;  // each call sets its own deadline
  return http::Client::New(std::move(o));
}

}  // namespace vantrel::prometheus
