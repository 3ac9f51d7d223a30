/*
 * Turns a Google credential into access tokens and sends model requests under them. New parses the
 * credential, checks the parts that go into URLs and builds one tokens object, which a transport
 * holds beside the base transport; the chosen provider sends through that transport. Each attempt
 * calls sign, which asks tokens::get for a token; get runs exchange only when no usable one is
 * cached, and exchange posts the form made by grant. The cached token is guarded by one mutex,
 * which is released during the network call.
 */
#include "internal/nl/vertex/vertex.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/jsonbound.h"
#include "base/url.h"
#include "internal/nl/anthropic/anthropic.h"
#include "internal/nl/openai/openai.h"
#include "internal/nl/wire.h"

namespace vantrel::vertex {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxTokenBody = size_t(64) << 10;
// How much of a refused streamed answer is read and thrown away before Stream ends it and tries
// again.
constexpr size_t kMaxRefusedBody = size_t(64) << 10;
constexpr size_t kMaxDescription = 300;
// Set on a context derived from the caller's, so it limits the token exchange alone and not the
// model request that follows.
constexpr auto kExchangeWait = std::chrono::seconds(30);
constexpr base::Duration kHeaderWait = 2 * base::Minute;
constexpr auto kEarly = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(20);

// JWT parts use the URL alphabet without padding: the 256-byte signature of a 2048-bit key encodes
// to 344 characters, of which the two trailing '=' are removed.
std::string base64url(std::string_view data) {
  std::string s = base::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string formEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more still gives a table index from 0 to 15 when shifted.
  // A '/' is 0x2F: 2 and 15 give %2F.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::shared_ptr<EVP_PKEY>;

struct credential {
  std::string project, tokenURI;
  bool user = false;
  std::string email, keyID;
  pkey key;
  std::string privateKey;  // its PEM text, for redaction only
  std::string clientID, clientSecret, refreshToken;

  // text with every secret of the credential, and the form's assertion,
  // replaced: as sent, form-escaped and, for the key, line by line.
  void redact(std::string& text, std::string_view assertion) const {
    auto both = [&](std::string_view s) {
      // Fields of the other credential type stay empty, as does the assertion for a user login, so
      // there is nothing to look for.
      if (s.empty()) return;
      secret::Redact(text, s);
      secret::Redact(text, formEscape(s));
    };
    both(clientSecret);
    both(refreshToken);
    both(assertion);
    // The signature alone, should the service quote only that part.
    if (size_t dot = assertion.rfind('.'); dot != std::string_view::npos) both(assertion.substr(dot + 1));
    both(privateKey);
    for (size_t i = 0; i < privateKey.size();) {
      size_t j = privateKey.find('\n', i);
      if (j == std::string::npos) j = privateKey.size();
      std::string_view line = std::string_view(privateKey).substr(i, j - i);
      // Catches key text quoted with other line breaks or only in part. Lines under 16 bytes are
      // left alone because so short a piece could match ordinary text, and the BEGIN and END lines
      // hold nothing secret.
      if (line.size() >= 16 && !line.starts_with("-----")) both(line);
      i = j + 1;
    }
  }
};

// The first PEM block as an RSA private key (PKCS#1 or PKCS#8).
pkey rsaKey(const std::string& pem) {
  // The BIO reads pem's bytes in place, so pem must stay unchanged until the BIO is freed below.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return nullptr;
  // A non-null last argument is taken as the passphrase; with null, OpenSSL's default callback
  // would ask for one on the terminal when the key is encrypted.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(bio);
  if (k == nullptr) return nullptr;
  // Owned from here on, so the return below frees a key of another type. Shared ownership also
  // keeps credential copyable.
  pkey out(k, pkeyFree{});
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return nullptr;
  return out;
}

// Picks the fields by the document's "type" and fails on the first required one that is missing,
// so a credential that comes back has everything grant needs for its type. The error texts name
// fields but never quote their values.
base::Result<credential> parseCredential(const std::string& text) {
  json doc;
  if (base::ParseJSON(text, doc) || !doc.is_object()) {
    return base::Fail(base::New("the credential is not a service-account key file or a gcloud login"));
  }
  auto field = [&](const char* k) -> std::string {
    auto it = doc.find(k);
    // A member that is absent, not a string or empty gives the same empty result, and need reports
    // all three as missing.
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  credential c;
  std::string type = field("type");
  auto need = [&](std::initializer_list<const char*> keys) -> base::Error {
    for (const char* k : keys) {
      if (field(k).empty()) return base::Errorf("the credential has no %s", k);
    }
    return {};
  };
  if (type == "service_account") {
    if (base::Error err = need({"project_id", "client_email", "private_key", "token_uri"})) return base::Fail(err);
    c.project = field("project_id");
    c.email = field("client_email");
    c.keyID = field("private_key_id");
    c.tokenURI = field("token_uri");
    c.privateKey = field("private_key");
    c.key = rsaKey(c.privateKey);
    if (!c.key) return base::Fail(base::New("the credential's private_key is not an RSA key"));
  } else if (type == "authorized_user") {
    if (base::Error err = need({"client_id", "client_secret", "refresh_token"})) return base::Fail(err);
    c.user = true;
    // Optional, unlike project_id above: if it is empty, New needs the project from its caller.
    c.project = field("quota_project_id");
    c.clientID = field("client_id");
    c.clientSecret = field("client_secret");
    c.refreshToken = field("refresh_token");
    c.tokenURI = field("token_uri");
    if (c.tokenURI.empty()) c.tokenURI = kTokenURL;
  } else {
    return base::Fail(base::New(R"(the credential's type is not "service_account" or "authorized_user")"));
  }
  // The form posted to this address carries the client secret and refresh token or a signed
  // assertion, so plain http is refused for both types.
  base::Result<base::URL> u = base::ParseURL(c.tokenURI);
  if (!u || u->scheme != "https" || u->host.empty()) {
    return base::Fail(base::New("the credential's token_uri must be https://"));
  }
  return c;
}

// The signed assertion of a service account at time now.
base::Result<std::string> assertion(const credential& c, base::Clock::WallTime now) {
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json head = {{"alg", "RS256"}, {"kid", c.keyID}, {"typ", "JWT"}};
  // Times are whole seconds since the epoch: iat 1700000000 gives exp 1700003600, one hour later.
  // The audience is the same address the form is posted to.
  json claims = {{"aud", c.tokenURI}, {"exp", iat + 3600}, {"iat", iat}, {"iss", c.email}, {"scope", kScope}};
  std::string input = base64url(head.dump()) + "." + base64url(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  // The first EVP_DigestSign has no buffer and only reports the largest signature size in n. The
  // second writes the signature and sets n to its real length, hence the second resize.
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, c.key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(n);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail(base::New("token: the credential's key cannot sign"));
  // The signature covers these exact bytes of input, so they are sent as signed and not built
  // again from the JSON.
  return input + "." + base64url(sig);
}

// The token request's form; assertion gets the signed assertion sent in it.
base::Result<std::string> grant(const credential& c, base::Clock::WallTime now, std::string& signed_) {
  std::map<std::string, std::string> form;
  if (c.user) {
    form = {{"grant_type", "refresh_token"},
            {"client_id", c.clientID},
            {"client_secret", c.clientSecret},
            {"refresh_token", c.refreshToken}};
  } else {
    base::Result<std::string> a = assertion(c, now);
    if (!a) return base::Fail(a.error());
    // Copied before the move below empties it; exchange needs the assertion later to redact it
    // from error texts. For a user login signed_ stays as it was.
    signed_ = *a;
    form = {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", std::move(*a)}};
  }
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += formEscape(k) + "=" + formEscape(v);
  }
  return out;
}

// The access-token cache every request of one provider shares.
class tokens {
 public:
  tokens(credential c, std::shared_ptr<nl::Transport> rt, base::Clock* clock)
      : cred_(std::move(c)), rt_(std::move(rt)), now_(clock) {}

  // Returns the cached token or fetches a new one. Of several callers that find none usable, one
  // sets fetching_ and does the exchange while the others wait; they then check the cache again. A
  // failed exchange is reported only to the caller that ran it, and the next waiter tries for
  // itself.
  base::Result<std::string> get(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    // One exchange at a time; a waiter gives up when its own context ends.
    while (fetching_) {
      if (base::Error end = ctx.Err()) return base::Fail(end);
      // The wait ends after 20 ms at the latest, so the loop looks at ctx again even if nobody
      // signals changed_.
      changed_.wait_for(lock, kPoll);
    }
    if (!tok_.empty() && now_->Now() < until_) return tok_;
    fetching_ = true;
    // Released for the network call, so that waiters can still see their own context end and drop
    // is not held up.
    lock.unlock();
    base::Result<std::pair<std::string, int64_t>> got = exchange(ctx);
    lock.lock();
    // Cleared before the result is looked at; if a failure returned first, every later caller
    // would wait until its context ended.
    fetching_ = false;
    changed_.notify_all();
    if (!got) return base::Fail(got.error());
    tok_ = got->first;
    // With expires_in 3600 the token is reused for 3540 s. With 60 or less, or none given (0),
    // until_ is not in the future: this caller still gets the token, but the next one starts a new
    // exchange.
    until_ = now_->Now() + std::chrono::seconds(got->second) - kEarly;
    return tok_;
  }

  // Clears the cache only if it still holds the refused token. When several requests get a 401 for
  // the same old token, a late one must not throw away the new token another has already fetched.
  void drop(const std::string& refused) {
    std::lock_guard g(mu_);
    if (tok_ == refused) tok_.clear();
  }

  const credential& cred() const { return cred_; }

 private:
  base::Result<std::pair<std::string, int64_t>> exchange(const base::Context& ctx) {
    std::string signed_;
    base::Result<std::string> form = grant(cred_, now_->Now(), signed_);
    if (!form) return base::Fail(form.error());
    http::Request req;
    req.Method = "POST";
    req.URL = cred_.tokenURI;
    req.Fields = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.Body = std::move(*form);
    req.MaxBody = int64_t(kMaxTokenBody);
    // Following a redirect could hand the form and its secrets to another host, so each one is
    // answered with an error.
    req.Redirect = [](std::string_view, int) { return base::New("the token service answered with a redirect"); };
    auto [wctx, cancel] = base::WithTimeout(ctx, kExchangeWait);
    base::Result<http::Response> res = rt_->Do(wctx, req);
    cancel();
    if (!res) {
      // Checked first and given a fixed text, so the error of a request that could not be made is
      // not quoted.
      if (http::KindOf(res.error()) == http::FailureKind::Request) {
        return base::Fail(base::New("token: the token_uri is not usable"));
      }
      // Asks the caller's ctx, not wctx: a cancelled caller gets its own error back, while running
      // out of the 30 s is reported as a token failure.
      if (base::Error end = ctx.Err()) return base::Fail(end);
      std::string text = res.error().Text();
      cred_.redact(text, signed_);
      return base::Fail(base::New("token: " + text));
    }
    std::string token, error, description;
    int64_t expires = 0;
    json doc;
    if (!base::ParseJSON(res->Body, doc) && doc.is_object()) {
      auto text = [&](const char* k) {
        auto it = doc.find(k);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      token = text("access_token");
      error = text("error");
      description = text("error_description");
      if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer()) expires = it->get<int64_t>();
    }
    // Both are required: a 200 without an access_token falls through and becomes an error like any
    // other status.
    if (res->Status == 200 && !token.empty()) return std::pair{token, expires};
    // Neither the form nor the answer's token is quoted; both are replaced
    // before the description is cut, so no part of one is left.
    for (std::string* t : {&error, &description}) {
      secret::Redact(*t, token);
      cred_.redact(*t, signed_);
    }
    // Status 400 with error "invalid_grant" and description "Bad" gives "token: 400 invalid_grant:
    // Bad"; without an error member the status text takes its place.
    std::string what = error.empty() ? std::string(nl::StatusText(res->Status)) : error;
    if (!description.empty()) what += ": " + std::string(nl::CutAtCharacter(description, kMaxDescription));
    return base::Fail(base::Errorf("token: %d %s", res->Status, what));
  }

  credential cred_;
  std::shared_ptr<nl::Transport> rt_;
  base::Clock* now_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool fetching_ = false;
  std::string tok_;
  base::Clock::WallTime until_;
};

// Signs each request with a token, rewrites a Claude request for Vertex AI
// and sends once more after a 401.
class transport final : public nl::Transport {
 public:
  transport(std::shared_ptr<nl::Transport> base, std::shared_ptr<tokens> t, std::string claude, std::string charge)
      : base_(std::move(base)), tokens_(std::move(t)), claude_(std::move(claude)), charge_(std::move(charge)) {}

  // Makes at most two attempts. A 401 on the first drops the token and signs the untouched req
  // afresh; on the second it goes back to the caller like any other status, since a new token
  // would not help.
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req) override {
    for (int attempt = 0;; attempt++) {
      base::Result<std::pair<http::Request, std::string>> signed_ = sign(ctx, req);
      if (!signed_) return base::Fail(signed_.error());
      const std::string& tok = signed_->second;
      base::Result<http::Response> res = base_->Do(ctx, signed_->first);
      if (!res) return base::Fail(redact(res.error(), tok));
      if (res->Status == 401 && attempt == 0) {
        tokens_->drop(tok);
        continue;
      }
      // An error answer may quote the request's token; the body of a 200 is passed on unchanged.
      if (res->Status != 200) secret::Redact(res->Body, tok);
      return res;
    }
  }

  // Retries as Do does, but has to decide in the middle of a stream: on a first 401 neither of the
  // caller's callbacks runs, so the caller sees only the second attempt. After any other status
  // both get the answer as it arrives.
  base::Error Stream(const base::Context& ctx, const http::Request& req, http::Split split, size_t maxItem,
                     const std::function<base::Error(const http::Response& head)>& head,
                     const std::function<base::Error(std::string_view item)>& item) override {
    for (int attempt = 0;; attempt++) {
      base::Result<std::pair<http::Request, std::string>> signed_ = sign(ctx, req);
      if (!signed_) return signed_.error();
      const std::string tok = signed_->second;
      int status = 0;
      bool again = false;
      size_t dropped = 0;
      auto h = [&](const http::Response& r) -> base::Error {
        status = r.Status;
        if (status == 401 && attempt == 0) {
          again = true;
          return {};
        }
        return head(r);
      };
      auto it = [&](std::string_view text) -> base::Error {
        if (again) {
          // Counts bytes over all items: after 40000 and then 30000 the sum is above 65536, and
          // the error ends the stream.
          dropped += text.size();
          return dropped > kMaxRefusedBody ? errEnough() : base::Error{};
        }
        if (status == 200) return item(text);
        std::string clean(text);
        secret::Redact(clean, tok);
        return item(clean);
      };
      base::Error err = base_->Stream(ctx, signed_->first, split, maxItem, h, it);
      // err is not looked at here, because it may be no more than errEnough; the second attempt
      // reports its own outcome.
      if (again) {
        tokens_->drop(tok);
        continue;
      }
      return redact(err, tok);
    }
  }

 private:
  static const base::Error& errEnough() {
    // Built on first use and then shared, so it does not depend on the order in which globals are
    // initialised.
    static const base::Error e = base::New("enough of the refused answer");
    return e;
  }

  static base::Error redact(const base::Error& err, const std::string& tok) {
    // No error, or one whose text lacks the token, is returned as it is; only the remaining case
    // is wrapped under a cleaned text.
    if (!err || tok.empty() || err.Text().find(tok) == std::string::npos) return err;
    std::string text = err.Text();
    secret::Redact(text, tok);
    return base::Wrap(std::move(text), err);
  }

  // Works on a copy and returns the token beside it, so the caller can drop or redact exactly the
  // one that was sent. Called again for each attempt, because the token may have changed in
  // between.
  base::Result<std::pair<http::Request, std::string>> sign(const base::Context& ctx, const http::Request& req) {
    http::Request out = req;
    if (!claude_.empty()) {
      json body;
      if (base::ParseJSON(req.Body, body) || !body.is_object()) {
        return base::Fail(base::New("a request to Claude is not JSON"));
      }
      // For Claude the model is named in the path (claude_), and the API version travels in the
      // body.
      body.erase("model");
      body["anthropic_version"] = kAnthropicVersion;
      out.Body = body.dump();
      base::Result<base::URL> u = base::ParseURL(req.URL);
      if (!u) return base::Fail(base::New("the url is not usable"));
      out.URL = u->scheme + "://" + u->host + (u->port.empty() ? "" : ":" + u->port) + claude_;
    }
    // Comes after the body and URL checks, so a request that cannot be sent costs no token
    // exchange.
    base::Result<std::string> tok = tokens_->get(ctx);
    if (!tok) return base::Fail(tok.error());
    // Field names are compared in lower case because HTTP ignores their case. Without this step a
    // key or project set by the provider would go out beside the ones added below.
    std::erase_if(out.Fields, [](const auto& f) {
      std::string n = f.first;
      for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
      return n == "x-api-key" || n == "authorization" || n == "x-goog-user-project";
    });
    out.Fields.emplace_back("Authorization", "Bearer " + *tok);
    if (!charge_.empty()) out.Fields.emplace_back("X-Goog-User-Project", charge_);
    return std::pair{std::move(out), *tok};
  }

  std::shared_ptr<nl::Transport> base_;
  std::shared_ptr<tokens> tokens_;
  std::string claude_, charge_;
};

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '@';
}

// The model becomes one path segment, so '/', '?', '#' and '%' are refused; "." and ".." pass the
// character check but would change the path, so they are refused by name.
bool pathSafe(std::string_view model) {
  if (model.empty() || model == "." || model == "..") return false;
  for (char c : model) {
    if (!nameChar(c)) return false;
  }
  return true;
}

// Used for the project too. A region also becomes the start of a host name, so dots, slashes and
// colons, which could point the request at another host, are refused, as is a hyphen at either
// end.
bool regionSafe(std::string_view region) {
  if (region.empty() || region.front() == '-' || region.back() == '-') return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<nl::Provider>> New(std::string model, std::string project, std::string region,
                                                std::string baseURL, secret::Secret key,
                                                std::shared_ptr<nl::Transport> base, base::Clock* clock) {
  base::Result<credential> cred = parseCredential(key.Reveal());
  if (!cred) return base::Fail(base::New("vertex: " + cred.error().Text()));
  if (project.empty()) project = cred->project;
  if (project.empty()) return base::Fail(base::New("vertex: the credential names no project; set project in the nl config"));
  if (!regionSafe(project)) return base::Fail(base::Errorf("vertex: project %s cannot be put in a request path", project));
  if (region.empty()) region = "global";
  if (!regionSafe(region)) return base::Fail(base::Errorf("vertex: region %s is not a region's name", region));
  bool claude = model.starts_with("claude-");
  if (claude && !pathSafe(model)) {
    return base::Fail(base::Errorf("vertex: model %s cannot be put in a request path", model));
  }
  std::string url = !baseURL.empty() ? std::move(baseURL)
                    : region == "global" ? "https://" + std::string(kGlobalHost)
                                         : "https://" + region + "-" + std::string(kGlobalHost);
  while (url.ends_with('/')) url.pop_back();
  if (!base) base = nl::DefaultTransport(kHeaderWait);
  // Must be read before cred is moved from on the next line. For a service account it stays empty,
  // and sign then adds no project field.
  std::string charge = cred->user ? project : std::string();
  auto t = std::make_shared<tokens>(std::move(*cred), base, clock != nullptr ? clock : &base::SystemClock());
  std::string location = "/v1/projects/" + project + "/locations/" + region;
  if (claude) {
    auto tr = std::make_shared<transport>(base, t, location + "/publishers/anthropic/models/" + model +
                                                       ":streamRawPredict", charge);
    // The provider gets no key of its own, since sign sets the authorization. It still gets url,
    // from which sign takes the host.
    return std::shared_ptr<nl::Provider>(anthropic::New("vertex", model, url, secret::Secret(), tr));
  }
  // "gemini-x" becomes "google/gemini-x", while a name that already has a publisher, such as
  // "meta/m", is kept.
  if (model.find('/') == std::string::npos) model = "google/" + model;
  auto tr = std::make_shared<transport>(base, t, "", charge);
  return std::shared_ptr<nl::Provider>(
      openai::New("vertex", model, url + location + "/endpoints/openapi", secret::Secret(), tr));
}

}  // namespace vantrel::vertex
