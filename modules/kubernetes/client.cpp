/*
 * Builds Kubernetes API requests, sends them through the shared HTTP client and turns the answers
 * into listPage, watchEvent and objPtr values. Short requests go through doReq, which sets a body
 * limit, adds credentials and makes a statusError of any answer outside 200 to 299. A watch
 * streams instead, handing each JSON value to readWatchEvent and then to the caller's function.
 * newClientset has to settle the TLS material first, since the HTTP client takes it when it is
 * made. The two readers are free functions that need no connection.
 */
#include "modules/kubernetes/client.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "base/base64.h"
#include "base/format.h"
#include "base/jsonbound.h"
#include "base/http/http.h"
#include "base/utf8.h"

namespace vantrel::kubernetes {

using json = nlohmann::json;

namespace {

// Body limits in bytes, written as mebibytes shifted by 20: a list page may take 64 MiB (67108864
// bytes), one watch event 4 MiB, a single object or a change's answer 1 MiB, and a metrics read 32
// MiB.
constexpr int64_t kMaxPage = int64_t(64) << 20;
constexpr size_t kMaxWatchEvent = size_t(4) << 20;
constexpr int64_t kMaxSmall = int64_t(1) << 20;
constexpr int64_t kMaxMetrics = int64_t(32) << 20;

// The text of a string member; empty when absent or of another type.
std::string textOf(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A peer's JSON with the memory bounds; what failed to read, worded by why.
base::Error readJSON(std::string_view body, json& j, std::string_view what) {
  base::Error err = base::ParseJSON(body, j);
  if (!err) return {};
  // Only an exceeded bound keeps the parser's own text; other failures get one fixed wording, so
  // no parser detail about the body reaches the message.
  if (base::Is(err, base::ErrJSONTooLarge)) return base::Errorf("the API server's %s is %s", what, err.Text());
  return base::Errorf("the API server's %s is no JSON", what);
}


// Holds the configuration, the credential source and the HTTP client that its calls share. It is
// reached through the api interface only, as newClientset returns it by that type.
class clients final : public api {
 public:
  clients(restConfig cfg, std::shared_ptr<http::Client> http) : cfg_(std::move(cfg)), creds_(cfg_), http_(std::move(http)) {
    while (cfg_.host.ends_with('/')) cfg_.host.pop_back();
  }

  base::Result<listPage> list(const base::Context& ctx, const resource& r, const std::string& ns, int64_t limit,
                              const std::string& cont) override {
    std::string q;
    if (limit > 0) q += base::Sprintf("limit=%d", limit);
    // The continue token is the server's own text and may hold characters with a meaning in a
    // query, hence the escaping. With limit 500 and token "abc" the query is
    // "limit=500&continue=abc"; with neither, no question mark is added.
    if (!cont.empty()) q += (q.empty() ? "" : "&") + std::string("continue=") + http::QueryEscape(cont);
    auto body = get(ctx, url(r, ns, "", "") + (q.empty() ? "" : "?" + q), kMaxPage);
    if (!body) return base::Fail(body.error());
    return readListPage(r, *body);
  }

  base::Error watch(const base::Context& ctx, const resource& r, const std::string& ns, const std::string& rv,
                    int timeoutSeconds, const std::function<void()>& opened,
                    const std::function<base::Error(const watchEvent&)>& fn) override {
    http::Request req;
    req.URL = url(r, ns, "", "") +
              base::Sprintf("?watch=1&allowWatchBookmarks=true&timeoutSeconds=%d&resourceVersion=%s", timeoutSeconds,
                            http::QueryEscape(rv));
    // A stream does not pass through doReq, so the credentials are added here.
    if (base::Error err = authorize(ctx, req)) return err;
    // The local deadline lies 30 seconds beyond the one the server is asked to keep, so a healthy
    // server ends the stream first: for timeoutSeconds 300 the local limit is 330.
    auto [wctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(timeoutSeconds) + std::chrono::seconds(30));
    int status = 0;
    std::string errBody;
    base::Error err = http_->Stream(
        wctx, req, http::Split::JSONValues, kMaxWatchEvent,
        [&](const http::Response& head) -> base::Error {
          // Runs on the response head, before items are read. The statusError therefore carries no
          // server message, and opened is called only for a status of 200 to 299.
          status = head.Status;
          if (status < 200 || status > 299) return statusError(status, "");
          if (opened) opened();
          return {};
        },
        [&](std::string_view item) -> base::Error {
          // A fresh event for each item; an error from reading it or from fn is handed back to the
          // stream as the callback's result.
          watchEvent ev;
          if (base::Error err = readWatchEvent(r, item, ev)) return err;
          return fn(ev);
        });
    cancel();
    if (err && wctx.Err() && !ctx.Err()) return base::New("the watch went silent");
    return err;
  }

  base::Result<objPtr> Namespace(const base::Context& ctx, const std::string& name) override {
    // Namespaces are cluster-wide objects, so the path holds the name directly and not a namespace
    // segment in front of it.
    auto body = get(ctx, cfg_.host + "/api/v1/namespaces/" + pathSegment(name), kMaxSmall);
    if (!body) return base::Fail(body.error());
    json j;
    if (base::Error err = readJSON(*body, j, "namespace")) return base::Fail(err);
    return decode(kNamespaces, j);
  }

  base::Result<std::string> metrics(const base::Context& ctx, const std::vector<std::string>& segments) override {
    std::string u = cfg_.host + "/apis/metrics.k8s.io/v1beta1";
    // Each segment is encoded on its own, so a slash inside one cannot add a path level.
    for (const auto& s : segments) u += "/" + pathSegment(s);
    return get(ctx, u, kMaxMetrics);
  }

  // An empty sub patches the object itself, while "scale" addresses that subresource. In a merge
  // patch the fields given are replaced and those left out stay as they are, so the body needs
  // only what changes.
  base::Error patch(const base::Context& ctx, const resource& r, const std::string& ns, const std::string& name,
                    const std::string& sub, const std::string& body) override {
    http::Request req;
    req.Method = "PATCH";
    req.URL = url(r, ns, name, sub);
    req.Fields.emplace_back("Content-Type", "application/merge-patch+json");
    req.Body = body;
    return send(ctx, req);
  }

  base::Error remove(const base::Context& ctx, const resource& r, const std::string& ns, const std::string& name) override {
    http::Request req;
    req.Method = "DELETE";
    req.URL = url(r, ns, name, "");
    return send(ctx, req);
  }

 private:
  // Puts the path together from the API group down. For deployments, "shop", "web" and "scale" it
  // ends in /apis/apps/v1/namespaces/shop/deployments/web/scale. An empty ns leaves the namespace
  // part out, which lists across all namespaces; for a resource that is not namespaced, ns is
  // ignored.
  std::string url(const resource& r, const std::string& ns, const std::string& name, const std::string& sub) const {
    std::string u = cfg_.host + (r.apps ? "/apis/apps/v1" : "/api/v1");
    if (!ns.empty() && r.namespaced) u += "/namespaces/" + pathSegment(ns);
    u += "/" + std::string(r.name);
    if (!name.empty()) u += "/" + pathSegment(name);
    if (!sub.empty()) u += "/" + pathSegment(sub);
    return u;
  }

  // Appends headers without looking for earlier ones, so it must run once per request. A token
  // wins over basic credentials; with neither, no Authorization header is sent and a client
  // certificate may still identify the caller. If credentials cannot be had, the request is not
  // sent.
  base::Error authorize(const base::Context& ctx, http::Request& req) {
    req.Fields.emplace_back("User-Agent", cfg_.userAgent);
    req.Fields.emplace_back("Accept", "application/json");
    auto c = creds_.get(ctx);
    if (!c) return c.error();
    if (!c->token.empty()) {
      req.Fields.emplace_back("Authorization", "Bearer " + c->token);
    } else if (!c->basic.empty()) {
      req.Fields.emplace_back("Authorization", "Basic " + base::Base64Encode(c->basic));
    }
    return {};
  }

  base::Result<http::Response> doReq(const base::Context& ctx, http::Request req, int64_t max) {
    req.MaxBody = max;
    if (base::Error err = authorize(ctx, req)) return base::Fail(err);
    auto resp = http_->Do(ctx, req);
    if (!resp) return resp;
    // With a credential plugin, a 401 discards the held credentials so that a later call asks
    // again. The present request is not repeated and still fails with the 401.
    if (resp->Status == 401 && cfg_.exec) creds_.invalidate();
    if (resp->Status < 200 || resp->Status > 299) {
      std::string msg;
      json j;
      // ParseJSON returns an error, so the negation means the body was read. A body that is no
      // JSON, or has no message text, leaves msg empty and the status alone is reported.
      if (!base::ParseJSON(resp->Body, j)) msg = textOf(j, "message");
      return base::Fail(statusError(resp->Status, msg));
    }
    return resp;
  }

  base::Result<std::string> get(const base::Context& ctx, const std::string& u, int64_t max) {
    http::Request req;
    req.URL = u;
    auto resp = doReq(ctx, std::move(req), max);
    if (!resp) return base::Fail(resp.error());
    return std::move(resp->Body);
  }

  base::Error send(const base::Context& ctx, http::Request req) {
    auto resp = doReq(ctx, std::move(req), kMaxSmall);
    // The answer's body is dropped on success; callers learn only whether the change was accepted.
    return resp ? base::Error() : resp.error();
  }

  // Members are initialised in this order, and creds_ is built from cfg_, so cfg_ has to stay
  // first.
  restConfig cfg_;
  credentialSource creds_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace

// Checks the envelope first and decodes the object last. ev is reset only after the type has been
// read and found not to be ERROR, so on an earlier failure it keeps its old content.
base::Error readWatchEvent(const resource& r, std::string_view item, watchEvent& ev) {
  const base::Error unreadable = base::New("unreadable watch event");
  json j;
  if (base::ParseJSON(item, j) || !j.is_object()) return unreadable;
  auto typeIt = j.find("type");
  if (typeIt == j.end() || !typeIt->is_string()) return unreadable;
  std::string type = *typeIt;
  // A null value takes the place of an absent object, so the code below can hold a reference in
  // either case.
  static const json none;
  auto objIt = j.find("object");
  const json& obj = objIt != j.end() ? *objIt : none;
  if (type == "ERROR") {
    // A code that is missing, no integer or outside 100 to 999 counts as 500. An event with code
    // 410 becomes statusError(410), which statusOf can recognise.
    int code = 500;
    if (obj.is_object()) {
      auto c = obj.find("code");
      if (c != obj.end() && c->is_number_integer() && c->get<int64_t>() >= 100 && c->get<int64_t>() <= 999)
        code = int(c->get<int64_t>());
    }
    return statusError(code, textOf(obj, "message"));
  }
  // Clears what a reused event may still hold, so a bookmark never carries an earlier object.
  ev = watchEvent{};
  if (type == "BOOKMARK") {
    ev.type = watchType::Bookmark;
    if (obj.is_object()) {
      auto md = obj.find("metadata");
      if (md != obj.end()) {
        // Metadata or a version of the wrong type makes the bookmark unreadable, but an absent one
        // is accepted and leaves the version empty.
        if (!md->is_object()) return unreadable;
        auto v = md->find("resourceVersion");
        if (v != md->end() && !v->is_string()) return unreadable;
        ev.resourceVersion = textOf(*md, "resourceVersion");
      }
    }
    return {};
  }
  if (type == "ADDED") ev.type = watchType::Added;
  else if (type == "MODIFIED") ev.type = watchType::Modified;
  else if (type == "DELETED") ev.type = watchType::Deleted;
  else return base::Errorf("unknown watch event type %q", base::CutBytes(type, 32));
  auto o = decode(r, obj);
  if (!o) return base::Errorf("unreadable watch object: %w", o.error());
  // The version is copied before the next line moves the object away.
  ev.resourceVersion = metaOf(**o).resourceVersion;
  ev.obj = std::move(*o);
  return {};
}

base::Result<listPage> readListPage(const resource& r, std::string_view body) {
  json j;
  if (base::Error err = readJSON(body, j, "list")) return base::Fail(err);
  if (!j.is_object()) return base::Fail(base::New("the API server's list is no JSON object"));
  listPage page;
  if (auto md = j.find("metadata"); md != j.end() && md->is_object()) {
    if (auto v = md->find("resourceVersion"); v != md->end() && v->is_string()) page.resourceVersion = *v;
    if (auto v = md->find("continue"); v != md->end() && v->is_string()) page.cont = *v;
  }
  // A list without an items array gives an empty page and not an error. Because items that fail to
  // decode are skipped, a page may hold fewer than the server sent, so the end of a list shows in
  // cont and not in the count.
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    page.items.reserve(items->size());
    for (const json& it : *items) {
      auto o = decode(r, it);
      if (o) page.items.push_back(std::move(*o));
    }
  }
  return page;
}

std::string reasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The message is cut to 200 bytes before it enters the text. The error carries the apiStatus as
// its type, which lets statusOf find the code without parsing words.
base::Error statusError(int code, std::string_view message) {
  apiStatus s{code, reasonPhrase(code), base::CutBytes(message, 200)};
  std::string text = base::Sprintf("the server answered %d %s", code, s.phrase);
  if (!s.message.empty()) text += ": " + s.message;
  return base::NewTyped(std::move(s), std::move(text));
}

int statusOf(const base::Error& err) {
  const apiStatus* s = base::As<apiStatus>(err);
  return s != nullptr ? s->code : 0;
}

std::string pathSegment(std::string_view s) { return http::PathEscape(s); }

base::Result<std::shared_ptr<api>> newClientset(const base::Context& ctx, const restConfig& cfg) {
  http::ClientOptions o;
  o.Timeout = cfg.timeout;
  // This is the client's general limit; doReq replaces it with a smaller or equal one for each
  // request.
  o.MaxBody = kMaxPage;
  o.CAPEM = cfg.caPEM;
  o.CertPEM = cfg.certPEM;
  o.KeyPEM = cfg.keyPEM;
  o.InsecureSkipVerify = cfg.insecure;
  restConfig c = cfg;
  if (c.exec) {
    // A plugin may answer with a client certificate instead of a token: ask
    // it once now so the connection can present it.
    credentialSource probe(cfg);
    auto got = probe.get(ctx);
    if (!got) return base::Fail(got.error());
    // Certificate and key are replaced together, because a key fits only its own certificate.
    // Without a certificate from the plugin, the pair from the configuration stays.
    if (!got->certPEM.empty()) {
      o.CertPEM = got->certPEM;
      o.KeyPEM = got->keyPEM;
    }
  }
  auto h = http::Client::New(std::move(o));
  if (!h) return base::Fail(h.error());
  return std::shared_ptr<api>(std::make_shared<clients>(std::move(c), std::move(*h)));
}

}  // namespace vantrel::kubernetes
