/*
 * Turns the engine options into HTTP clients, one per socket endpoint or a single one for tcp, and
 * runs GET requests through them. configured checks the options and passes endpoints and TLS
 * settings to make. get and stream prefix their path with the version that ping stored, so a ping
 * has to succeed first, while send takes its path as given. dial picks the client, moving to the
 * next socket when a connection could not be made. Failed requests pass through explain, which
 * yields one "what: why" line and keeps the cause attached for type checks.
 */
#include "modules/docker/client.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/format.h"
#include "base/http/pem.h"
#include "base/jsonbound.h"
#include "base/path.h"
#include "base/readfile.h"
#include "base/strconv.h"

namespace vantrel::docker {

using json = nlohmann::json;

const base::Error errNoSocket =
    base::New("found no Docker or Podman socket; is the engine running? Set host to its address");
// Matched by identity in reason, so errors that wrap it, such as those of tooLarge, show their own
// longer text.
const base::Error errUnreadable = base::New("unreadable answer");
const base::Error errNotConfigured = base::New("docker: not configured");

namespace {

// Upper limit of the negotiated version: ping never stores a newer one, whatever the engine
// offers.
constexpr std::string_view kNewest = "1.47";
constexpr size_t kErrorBody = 512;
constexpr size_t kMaxPEMFile = 1 << 20;
// A request URL needs a host even when the connection goes to a Unix socket, so this one fills the
// place.
constexpr std::string_view kPlaceholder = "http://engine.socket";

// An answer over one of the bounds (bytes, nesting, values):
// "unreadable answer: too large: <which>".
base::Error tooLarge(const base::Error& cause) {
  std::string why = cause.Text();
  // A cause that already starts with "too large" is left alone, so the prefix appears once either
  // way.
  if (!why.starts_with("too large")) why = "too large: " + why;
  return base::Wrap("unreadable answer: " + why, errUnreadable);
}

base::Error statusErr(int code, std::string msg) {
  // The text is built before msg is moved into the statusError below; the other order would format
  // a moved-from string.
  std::string text = msg.empty() ? base::Sprintf("HTTP %d", code) : base::Sprintf("HTTP %d: %s", code, msg);
  return base::NewTyped(statusError{code, std::move(msg)}, std::move(text));
}

std::string messageOf(std::string_view body) {
  // A long body, one that is no JSON object, or one without a text "message" yields an empty
  // string, and the error then reads just "HTTP 301" or the like.
  if (body.size() > kErrorBody) return {};
  json doc;
  if (base::ParseJSON(body, doc) || !doc.is_object()) return {};
  return textOf(doc, "message");
}

// These kinds mean that no connection came about, so dial may try the next socket without sending
// a request twice.
bool connectFailure(http::FailureKind k) {
  return k == http::FailureKind::NoSuchFile || k == http::FailureKind::Permission || k == http::FailureKind::Refused;
}

// The first max bytes of a regular file (a folder reads as the system
// says; a FIFO or device is refused before it can block).
base::Result<std::string> readHead(const std::string& path, size_t max) {
  auto fd = base::OpenRegularFile(path, 0, nullptr, base::Folder::ReadError);
  if (!fd) return base::Fail(fd.error());
  // The outcome is held until the descriptor is closed, so a failed read does not leak it.
  auto text = base::ReadAll(*fd, path, max);
  ::close(*fd);
  if (text && text->size() > max) text->resize(max);
  return text;
}

}  // namespace

// An exact key wins over one that differs in case, and the linear scan runs when the exact lookup
// finds nothing. The pointer refers into o, so it is valid while o lives unchanged.
const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  if (auto it = o.find(key); it != o.end()) return &*it;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A member of another type counts as absent, so callers get an empty string and no exception from
// get.
std::string textOf(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Absent, non-numeric and a real 0 all come back as 0. Integers above 2^53 may be rounded by the
// double.
double numberOf(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}

// "1.47" gives {1, 47} and "2" gives {2, 0}. The text after the first dot must be all digits, so
// "1.47.2" gives {1, 0}.
std::pair<int, int> versionParts(std::string_view v) {
  auto num = [](std::string_view s) {
    if (s.empty()) return 0;
    int n = 0;
    for (char c : s) {
      // The limit is tested before the multiplication: n is at most 100000000 here, so the result
      // is at most 1000000009 and fits an int.
      if (c < '0' || c > '9' || n > 100000000) return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return {num(v), 0};
  return {num(v.substr(0, dot)), num(v.substr(dot + 1))};
}

// Compares as numbers, since as text "1.9" would sort after "1.24" although 9 < 24 makes it older.
bool older(std::string_view a, std::string_view b) {
  auto [am, an] = versionParts(a);
  auto [bm, bn] = versionParts(b);
  return am < bm || (am == bm && an < bn);
}

base::Result<http::ClientOptions> tlsConfig(const options& o) {
  http::ClientOptions c;
  if (!o.tlsSet()) return c;
  if (!o.caFile.empty()) {
    auto text = readHead(base::ExpandHome(o.caFile), kMaxPEMFile);
    if (!text) return base::Fail(base::Errorf("ca_file: %w", text.error()));
    http::Certificates roots = http::ParseCertificates(*text);
    // A readable file without a certificate fails the configuration here, naming the path as the
    // user wrote it.
    if (roots.Count == 0) return base::Fail(base::Errorf("ca_file holds no PEM certificate: %s", o.caFile));
    c.CAPEM = std::move(roots.PEM);
  }
  if (!o.certFile.empty()) {
    // Read and checked now, so that a missing or mismatched pair fails the
    // configuration rather than the first connection.
    std::string certPath = base::ExpandHome(o.certFile), keyPath = base::ExpandHome(o.keyFile);
    auto cert = base::ReadRegularFile(certPath, kMaxPEMFile, base::Folder::ReadError);
    if (!cert) return base::Fail(base::Errorf("cert_file, key_file: %w", cert.error()));
    auto key = base::ReadRegularFile(keyPath, kMaxPEMFile, base::Folder::ReadError);
    if (!key) return base::Fail(base::Errorf("cert_file, key_file: %w", key.error()));
    if (base::Error err = http::CheckKeyPair(*cert, certPath, *key, keyPath)) {
      return base::Fail(base::Errorf("cert_file, key_file: %w", err));
    }
    c.CertPEM = std::move(*cert);
    c.KeyPEM = std::move(*key);
  }
  return c;
}

base::Result<std::shared_ptr<client>> client::configured(options& o) {
  if (base::Error err = o.validate()) return base::Fail(err);
  auto eps = endpoints(o);
  if (!eps) return base::Fail(eps.error());
  // The first endpoint stands for the whole list, as it does in make and dial. TLS settings for a
  // socket are refused, not silently ignored.
  if (o.tlsSet() && eps->front().network != "tcp") {
    return base::Fail(base::New("ca_file, cert_file, key_file and tls are for a tcp:// host"));
  }
  auto tls = tlsConfig(o);
  if (!tls) return base::Fail(tls.error());
  return make(std::move(*eps), std::move(*tls), o.tlsSet());
}

// eps must not be empty, since front() is read unchecked. useTLS decides just the URL scheme; the
// certificates travel in tls.
base::Result<std::shared_ptr<client>> client::make(std::vector<endpoint> eps, http::ClientOptions tls, bool useTLS) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<client> c(new client());
  // These four settings replace whatever the caller put in tls, so all clients share the same
  // limits.
  tls.Proxy = http::Proxy::None;
  tls.MaxIdlePerHost = 8;
  tls.MaxBody = kMaxAnswer;
  tls.Timeout = kGetWithin;
  if (eps.front().network == "tcp") {
    c->base_ = (useTLS ? "https://" : "http://") + eps.front().addr;
    auto h = http::Client::New(tls);
    if (!h) return base::Fail(h.error());
    c->http_.push_back(std::move(*h));
  } else {
    c->base_ = std::string(kPlaceholder);
    // http_[i] has to belong to eps_[i], because dial uses one index for both. A named pipe
    // therefore gets a client too, although dial never runs it.
    for (const endpoint& ep : eps) {
      http::ClientOptions one = tls;
      one.UnixSockets = {ep.network == "npipe" ? std::string() : ep.addr};
      auto h = http::Client::New(one);
      if (!h) return base::Fail(h.error());
      c->http_.push_back(std::move(*h));
    }
  }
  c->eps_ = std::move(eps);
  return c;
}

base::Error client::dial(const std::function<base::Error(http::Client&)>& fn) {
  // The error is returned as it is, without an endpointError, so reason adds no " on <addr>" for
  // tcp.
  if (eps_.front().network == "tcp") return fn(*http_.front());
  base::Error remembered;
  for (size_t i = 0; i < eps_.size(); i++) {
    const endpoint& ep = eps_[i];
    base::Error err;
    if (ep.network == "npipe") {
      err = base::New("named pipes are only on Windows");
    } else {
      err = fn(*http_[i]);
      // Success and any failure past the connection end the search: an engine that was reached is
      // the one whose outcome counts.
      if (!err || !connectFailure(http::KindOf(err))) return err;
    }
    bool missing = ep.network != "npipe" && http::KindOf(err) == http::FailureKind::NoSuchFile;
    // The first failure worth telling is kept. Given a missing and a locked socket, the locked one
    // is reported; given two missing ones, nothing is remembered and errNoSocket results; a sole
    // missing one is reported by its address.
    if (!remembered && (eps_.size() == 1 || !missing)) {
      remembered = base::NewTyped(endpointError{ep}, ep.addr + ": " + err.Text(), {err});
    }
  }
  return remembered ? remembered : errNoSocket;
}

base::Result<http::Response> client::send(const base::Context& ctx, std::string_view path, int64_t maxBody) {
  // A context that has already ended stops here, before any connection is tried.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  http::Request req;
  req.URL = base_ + std::string(path);
  req.MaxBody = maxBody;
  http::Response resp;
  // The function may run once per endpoint with the same req; resp is filled by the run that
  // succeeds.
  base::Error err = dial([&](http::Client& h) {
    auto r = h.Do(ctx, req);
    if (!r) return r.error();
    resp = std::move(*r);
    return base::Error();
  });
  if (err) return base::Fail(err);
  // Redirects are failures as well: a 301 ends as a statusError.
  if (resp.Status < 200 || resp.Status > 299) return base::Fail(statusErr(resp.Status, messageOf(resp.Body)));
  return resp;
}

// path must start with "/": with version 1.47, "/info" becomes "/v1.47/info". The lock covers the
// read of version_, which a ping on another thread may be replacing.
std::string client::versioned(std::string_view path) const {
  std::lock_guard g(mu_);
  return "/v" + version_ + std::string(path);
}

base::Error client::ping(const base::Context& ctx) {
  auto [child, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(kGetWithin.Nanoseconds()));
  auto r = send(child, "/_ping", 4096);
  if (!r) {
    // explain reads the state of child, so it runs before cancel(); afterwards the context could
    // look cancelled by the caller.
    base::Error err = explain(child, "ping", r.error());
    cancel();
    return err;
  }
  cancel();
  std::string v(http::HeaderValue(r->Fields, "Api-Version"));
  bool podman = !http::HeaderValue(r->Fields, "Libpod-Api-Version").empty();
  // Version and flag change under one lock, so state() never pairs an old value with a new one.
  std::lock_guard g(mu_);
  if (v.empty()) {
    version_ = "1.24";
  } else {
    // The lower of the two versions: an offered 1.41 is kept, while 1.51 becomes 1.47.
    version_ = older(v, kNewest) ? v : std::string(kNewest);
  }
  podman_ = podman;
  return {};
}

std::pair<std::string, bool> client::state() const {
  std::lock_guard g(mu_);
  return {version_, podman_};
}

// target is written on success alone; after a failure it still holds its earlier value.
base::Error client::get(const base::Context& ctx, std::string_view path, json* target) {
  auto [child, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(kGetWithin.Nanoseconds()));
  auto r = send(child, versioned(path), kMaxAnswer);
  base::Error out;
  if (!r) {
    base::Error err = r.error();
    if (http::KindOf(err) == http::FailureKind::TooLarge && !base::As<endpointError>(err)) err = tooLarge(err);
    // Trouble with the answer's content is labelled with the path as given, "/images/json"; other
    // failures get the short form, "containers/json" for "/containers/json?all=1". The kind is
    // taken from r.error() because err may have been wrapped by now.
    out = explain(child, http::KindOf(r.error()) == http::FailureKind::TooLarge ? path : shortName(path), err);
  } else {
    json doc;
    if (base::Error bad = base::ParseJSON(r->Body, doc)) {
      out = explain(child, path, base::Is(bad, base::ErrJSONTooLarge) ? tooLarge(bad) : errUnreadable);
    } else {
      *target = std::move(doc);
    }
  }
  cancel();
  return out;
}

// Sets no deadline of its own, unlike get, so a long-lived stream is bounded by ctx.
base::Error client::stream(const base::Context& ctx, std::string_view path, size_t maxItem,
                           const std::function<void()>& connected,
                           const std::function<base::Error(std::string_view)>& item) {
  http::Request req;
  req.URL = base_ + versioned(path);
  bool headed = false;
  base::Error err = dial([&](http::Client& h) {
    return h.Stream(
        ctx, req, http::Split::JSONValues, maxItem,
        [&](const http::Response& head) {
          if (head.Status < 200 || head.Status > 299) return statusErr(head.Status, "");
          headed = true;
          connected();
          return base::Error();
        },
        item);
  });
  // Once the header was accepted, errors go back unexplained, which lets the caller tell a broken
  // stream from a request that never started.
  if (err && !headed) return explain(ctx, shortName(path), err);
  return err;
}

std::string shortName(std::string_view path) {
  // Without a "?" find returns npos, and substr then keeps the whole path.
  path = path.substr(0, path.find('?'));
  size_t i = path.find_first_not_of('/');
  return i == std::string_view::npos ? std::string() : std::string(path.substr(i));
}

// The order of the checks matters: an answer that did arrive, bad status or unreadable, is
// reported as such even if the deadline has passed since. The deadline comes before the failure
// kinds, so a timeout is not described as an unreachable engine.
std::string reason(const base::Context& ctx, const base::Error& err) {
  std::string place;
  if (const endpointError* ep = base::As<endpointError>(err)) place = " on " + ep->ep.addr;
  if (const statusError* s = base::As<statusError>(err)) {
    return s->msg.empty() ? base::Sprintf("HTTP %d", s->code) : base::Sprintf("HTTP %d: %s", s->code, s->msg);
  }
  if (base::Is(err, errNoSocket)) return errNoSocket.Text();
  if (base::Is(err, errUnreadable)) return err.Text();
  if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) return base::Sprintf("no answer within %v", kGetWithin);
  switch (http::KindOf(err)) {
    case http::FailureKind::Permission:
      return "permission denied" + place + "; join the docker group, or use the rootless or Podman socket";
    case http::FailureKind::NoSuchFile: return "nothing listens" + place + "; is the engine running?";
    case http::FailureKind::Refused: return "connection refused" + place + "; is the engine running?";
    case http::FailureKind::Resolution: return "no such host";
    case http::FailureKind::TLSHost: return "TLS: the certificate is not for the host";
    case http::FailureKind::TLSTrust: return "TLS: the certificate is not trusted; set ca_file to the engine's CA";
    default: return "cannot reach the engine" + place;
  }
}

base::Error explain(const base::Context& ctx, std::string_view what, const base::Error& err) {
  // Cancellation is returned bare, without a requestError, so callers can tell it from a failure
  // of the engine.
  if (base::Is(ctx.Err(), base::ErrCanceled)) return ctx.Err();
  std::string why = reason(ctx, err);
  std::string text = std::string(what) + ": " + why;
  return base::NewTyped(requestError{std::string(what), std::move(why)}, std::move(text), {err});
}

}  // namespace vantrel::docker
