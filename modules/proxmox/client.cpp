/*
 * Makes requests to the cluster's API and turns their failures into short texts that can be shown.
 * configured checks the options, reads the secret and the CA, and has newClient build a client
 * that is const from then on. Its call method bounds send in time, words a failure through explain
 * and redacts it through scrub, keeping the original error as a cause. send passes the answer's
 * "data" member to the caller's decoder. Names that go into a path must first pass through
 * segment.
 */
#include "modules/proxmox/client.h"

#include <nlohmann/json.hpp>

#include "base/jsonbound.h"
#include "base/format.h"

namespace vantrel::proxmox {

using json = nlohmann::json;

const base::Error errNotConfigured = base::New("proxmox: not configured");
const base::Error errUnreadable = base::New("unreadable answer");

namespace {

// Ends a stream once its first JSON value is in.
const base::Error errGotValue = base::New("got the value");

std::string statusText(int status) {
  if (status == 401 || status == 403) {
    return base::Sprintf("authentication failed (HTTP %d); check token_id, its secret and its privileges", status);
  }
  if (status >= 300 && status <= 399) {
    return base::Sprintf("HTTP %d: redirects are not followed; set url to the cluster's own address", status);
  }
  return base::Sprintf("HTTP %d", status);
}

struct explained {
  std::string msg;
};

}  // namespace

base::Error statusErr(int status) { return base::NewTyped(statusError{status}, statusText(status)); }

// Only msg is shown, while err stays reachable as a cause for base::As and base::Is. The copy
// comes first because msg is moved into the typed value.
base::Error scrubbed(std::string msg, const base::Error& err) {
  std::string text = msg;
  return base::NewTyped(explained{std::move(msg)}, std::move(text), {err});
}

// Turns an error into a fixed text that does not quote the underlying one. A status error goes
// first, since a server that sent a status did answer.
base::Error explain(const base::Context& ctx, const base::Error& err) {
  if (const statusError* s = base::As<statusError>(err)) return statusErr(s->status);
  // Checked before errUnreadable because send reports a body cut off by the deadline as
  // unreadable; the time limit is the real reason then.
  if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) return base::Errorf("no answer within %v", kCallWithin);
  if (base::Is(err, errUnreadable)) return errUnreadable;
  switch (http::KindOf(err)) {
    case http::FailureKind::Deadline:
      return base::Errorf("no answer within %v", kCallWithin);
    case http::FailureKind::Refused:
      return base::New("connection refused");
    case http::FailureKind::Resolution:
      return base::New("no such host");
    case http::FailureKind::TLSHost:
      return base::New("TLS: the certificate is not for the url's host");
    case http::FailureKind::TLSTrust:
      return base::New("TLS: the certificate is not trusted; set ca_file to the cluster's CA for a self-signed cluster");
    case http::FailureKind::NotTLS:
      return base::New("TLS: the server does not answer TLS");
    default:
      return base::New("cannot reach the cluster");
  }
}

// Tries the secrets in list order at each position, and the first match wins. Near the end substr
// returns a shorter piece, which simply does not match.
std::string client::scrub(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const std::string& n : secrets) {
      // An empty entry would match everywhere without moving i on, and the loop would never end.
      if (!n.empty() && text.substr(i, n.size()) == n) {
        out += secret::kRedacted;
        i += n.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

// The path is used as given, so callers must have escaped its segments already; only the query is
// encoded here.
std::string client::urlFor(std::string_view path, const query* q) const {
  std::string u = origin + base.path + "/" + std::string(path);
  if (q != nullptr && !q->empty()) u += "?" + http::FormEncode({q->begin(), q->end()});  // std::map: keys sorted
  return u;
}

base::Error client::send(const base::Context& ctx, std::string_view method, std::string_view path, const query* q,
                         const decoder& decode) const {
  http::Request req;
  req.Method = std::string(method);
  req.URL = urlFor(path, q);
  req.Fields.emplace_back("Authorization", auth);
  bool bodyStarted = false, got = false;
  base::Error err = http->Stream(
      ctx, req, http::Split::JSONValues, size_t(kMaxAnswer),
      [&](const http::Response& head) -> base::Error {
        // Failing on the head ends the stream before the body is read, so an error page is never
        // parsed as JSON.
        if (head.Status < 200 || head.Status > 299) return statusErr(head.Status);
        bodyStarted = true;
        return {};
      },
      [&](std::string_view item) -> base::Error {
        got = true;
        json doc;
        if (base::ParseJSON(item, doc) || !doc.is_object()) return errUnreadable;
        if (decode) {
          auto it = doc.find("data");
          bool ok = false;
          try {
            // A missing "data" reaches the decoder as JSON null, so each caller decides whether
            // that is acceptable. A JSON exception thrown in the decoder counts as an unreadable
            // answer.
            ok = decode(it != doc.end() ? *it : json());
          } catch (const json::exception&) {
            ok = false;
          }
          if (!ok) return errUnreadable;
        }
        // Returning an error is how the handler stops the stream after one value. The check below
        // Stream turns this one back into success, so it has to come before the other error
        // checks.
        return errGotValue;
      });
  if (base::Is(err, errGotValue)) return {};
  if (err) {
    if (base::As<statusError>(err) != nullptr || base::Is(err, errUnreadable)) return err;
    // Once the body began, any failure to read it is a failure to decode it.
    if (bodyStarted && http::KindOf(err) != http::FailureKind::Cancelled) return errUnreadable;
    return err;
  }
  if (!got) return errUnreadable;  // an empty body
  return {};
}

// Success returns an empty error. A failure comes back worded and redacted, with what in front, as
// in "start: HTTP 500".
base::Error client::call(const base::Context& ctx, std::string_view method, std::string_view path, const query* q,
                         const decoder& decode, std::string_view what) const {
  auto [child, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(kCallWithin.Nanoseconds()));
  base::Error err = send(child, method, path, q, decode);
  // Read before cancel is called, since afterwards the child would look cancelled even when the
  // caller never ended it.
  base::Error childErr = child.Err();
  if (!err) {
    cancel();
    return {};
  }
  // When the caller cancelled, the raw error goes back without wording or redaction.
  if (base::Is(childErr, base::ErrCanceled)) {
    cancel();
    return err;
  }
  base::Error why = explain(child, err);
  cancel();
  // err stays attached as a cause, which lets refusal in the actions still find a 403.
  return scrubbed(scrub(std::string(what) + ": " + why.Text()), err);
}

base::Result<std::shared_ptr<const client>> newClient(const options& o, const std::string& caPEM,
                                                      const secret::Secret& s) {
  http::ClientOptions ho;
  ho.CAPEM = caPEM;
  ho.MaxBody = kMaxAnswer;
  ho.Timeout = kCallWithin;
  ho.MaxIdlePerHost = 2 * kRRDSlots;  // the fan-out reuses its connections
  auto h = http::Client::New(std::move(ho));
  if (!h) return base::Fail(h.error());
  auto c = std::make_shared<client>();
  c->base = o.base;
  // An IPv6 host is kept without brackets but needs them in a URL, so "::1" becomes "[::1]".
  std::string host = o.base.host.find(':') != std::string::npos ? "[" + o.base.host + "]" : o.base.host;
  c->origin = o.base.scheme + "://" + host + (o.base.port.empty() ? "" : ":" + o.base.port);
  c->http = std::move(*h);
  c->auth = "PVEAPIToken=" + o.TokenID + "=" + s.Reveal();
  std::string hostPort = o.base.port.empty() ? o.base.host : host + ":" + o.base.port;
  // Order matters, because scrub takes the first match: the full token ID stands before its user
  // part and host with port before the bare host. The other way round, "h:1" would leave ":1"
  // behind. An empty entry is skipped there.
  c->secrets = {s.Reveal(), o.TokenID, tokenUser(o.TokenID), hostPort, o.base.host};
  return std::shared_ptr<const client>(std::move(c));
}

// Stops at the first failure, so no client is built unless the options, the secret and the CA are
// all usable.
base::Result<std::shared_ptr<const client>> configured(options& o) {
  if (base::Error err = o.validate()) return base::Fail(err);
  auto s = o.Secret.Read();
  if (!s) return base::Fail(s.error());
  auto ca = roots(o);
  if (!ca) return base::Fail(ca.error());
  return newClient(o, *ca, *s);
}

// "." and ".." are refused because escaping normally leaves dots alone, and the two would then
// change which path is meant. An empty name would leave an empty segment.
base::Result<std::string> segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return base::Fail(base::Errorf("%q cannot stand in a path", s));
  return http::PathEscape(s);
}

}  // namespace vantrel::proxmox
