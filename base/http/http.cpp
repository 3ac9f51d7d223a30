// The client over libcurl: each request runs on its caller's thread through
// a multi handle polled in short slices, so that a cancel or a deadline ends
// it promptly; (multi, easy) pairs are pooled per origin, and with them the
// connections they hold.
#include "base/http/http.h"

#include <cctype>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>

#include "base/format.h"
#include "base/http/split.h"
#include "base/readfile.h"
#include "base/strconv.h"
#include "base/url.h"
#include "base/utf8.h"

namespace vantrel::http {

namespace {

constexpr int64_t kMaxCAFile = 1 << 20;
constexpr int kMaxRedirects = 10;
// The longest single wait in curl_multi_poll; context and deadline are looked at again at least
// this often while a transfer is quiet.
constexpr auto kSlice = std::chrono::milliseconds(50);
// Bytes of header fields of one answer read at most.
constexpr size_t kMaxHeader = size_t(256) << 10;

void globalInit() {
  static std::once_flag once;
  // curl_global_init has to finish before handles are made, and clients may be created on several
  // threads at once; call_once covers both.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Attaches a Failure to the error, so that KindOf can read the kind back later; wrapped keeps the
// cause visible to Is.
base::Error fail(FailureKind k, std::string text, std::vector<base::Error> wrapped = {}) {
  return base::NewTyped(Failure{k}, std::move(text), std::move(wrapped));
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::string env(const char* upper, const char* lower) {
  // The upper-case name wins, and an empty value counts as unset, so the lower-case one is then
  // tried.
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

// Scheme, host and port of an absolute URL, the port filled in.
struct origin {
  std::string scheme, host, port;
  bool operator==(const origin&) const = default;
  std::string key() const { return scheme + "://" + base::JoinHostPort(host, port); }
};

base::Result<origin> originOf(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u) return base::Fail(fail(FailureKind::Request, "unusable request address"));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Fail(fail(FailureKind::Request, "request address must be http:// or https:// with a host"));
  }
  origin o{u->scheme, lowerASCII(u->host), u->port};
  // With the default port filled in and the host lowered, the same origin written with and without
  // :443 compares equal and shares one pool key.
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

bool loopback(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  // Digits and dots only: a DNS name that merely begins with 127. is not taken for a loopback
  // address.
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// A pooled pair: the multi handle keeps the connection cache.
struct slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either pointer is null when curl cannot make the handle; run checks both before use.
  slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~slot() {
    // The easy handle is cleaned up before the multi handle, the order curl asks for.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
};

// One transfer's state, seen by the callbacks.
struct transfer {
  int64_t maxBody = 0;
  bool tooLarge = false;
  bool headerTooLarge = false;
  size_t headerBytes = 0;
  bool headDone = false;
  // When bytes last arrived, for a stream's idle limit.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  int status = 0;
  Header fields;
  std::string body;
  // Streams only.
  splitter* split = nullptr;
  const std::function<base::Error(const Response&)>* onHead = nullptr;
  base::Error cbErr;
  // Downloads only: the body goes to write once head accepted the answer; a
  // redirect's body is skipped.
  const std::function<base::Error(std::string_view)>* write = nullptr;
  bool skip = false;
  bool headCalled = false;
  // Content-Length of a download's answer, -1 while none was seen.
  int64_t declared = -1;
  int64_t written = 0;

  base::Error large() const {
    return fail(FailureKind::TooLarge, base::Sprintf("answer longer than %d bytes", maxBody));
  }
};

base::Error headerTooLarge() { return fail(FailureKind::TooLarge, "the answer's header is too large"); }

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a callback threw, kept as the transfer's error: nothing may unwind
// through the transport library.
base::Error thrown() {
  // Rethrows the exception being handled to sort it by type, so this may be called only from
  // inside a catch block.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return fail(FailureKind::TooLarge, "out of memory while reading the answer");
  } catch (const std::exception&) {
    return fail(FailureKind::Network, "reading the answer failed");
  } catch (...) {
    return fail(FailureKind::Network, "reading the answer failed");
  }
}

// Takes one header line from curl. Returning the full byte count means go on; returning 0 makes
// curl abort the transfer, and the flag or cbErr set just before tells run why. The blank line
// ends the header, and that is where head gets called for streams and downloads; a whole answer
// has its header read from fields afterwards.
size_t onHeaderLine(transfer* t, char* data, size_t size, size_t n) {
  std::string_view line(data, size * n);
  size_t total = size * n;
  t->headerBytes += total;
  if (t->headerBytes > kMaxHeader) {
    t->headerTooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    t->headerBytes = total;  // each answer (an interim one, a redirect) counts alone
    // Fields of an earlier answer, such as a 100 Continue, must not mix with those of this one.
    t->fields.clear();
    t->status = 0;
    t->declared = -1;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) code = code * 10 + (line[i] - '0');
      t->status = code;
    }
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status < 200) return total;  // 100 Continue and other interim answers
    t->headDone = true;
    if (t->write != nullptr) {
      // The body of a redirect is not handed to write, and head is not called yet: follow decides
      // first whether the redirect is taken, and calls head itself if it is not.
      if (redirectStatus(t->status) && !HeaderValue(t->fields, "location").empty()) {
        t->skip = true;
        return total;
      }
      t->headCalled = true;
      if (t->onHead != nullptr && *t->onHead) {
        Response head;
        head.Status = t->status;
        head.Fields = t->fields;
        if (base::Error err = (*t->onHead)(head)) {
          t->cbErr = err;
          return 0;
        }
      }
      // head has seen the status by now, so its own error comes before the verdict on size; write
      // has received nothing of this answer.
      if (t->declared > t->maxBody) {
        t->tooLarge = true;
        return 0;
      }
      return total;
    }
    // A stream's head runs before any of this answer's body is fed to the splitter, and its error
    // ends the transfer.
    if (t->onHead != nullptr && t->split != nullptr) {
      Response head;
      head.Status = t->status;
      head.Fields = t->fields;
      if (base::Error err = (*t->onHead)(head)) {
        t->cbErr = err;
        return 0;
      }
    }
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  if (t->write != nullptr && equalFold(name, "content-length") && t->status >= 200) {
    t->declared = std::atoll(value.c_str());
  } else if (t->split == nullptr && equalFold(name, "content-length") && t->status >= 200) {
    // A declared length over the bound ends the transfer before the body is read, and a fitting
    // one reserves the memory at once. For a compressed answer it counts the packed bytes, so
    // onBodyChunk still checks the inflated size.
    int64_t len = std::atoll(value.c_str());
    if (len > t->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    if (len > 0) t->body.reserve(size_t(len));
  }
  t->fields.emplace_back(std::move(name), std::move(value));
  return total;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  // Header bytes count as activity for the idle limit too.
  t->last = std::chrono::steady_clock::now();
  try {
    return onHeaderLine(t, data, size, n);
  } catch (...) {
    t->cbErr = thrown();
    return 0;
  }
}

size_t onBodyChunk(transfer* t, char* data, size_t size, size_t n) {
  size_t total = size * n;
  if (t->split != nullptr) {
    if (base::Error err = t->split->feed(std::string_view(data, total))) {
      t->cbErr = err;
      return 0;
    }
    return total;
  }
  if (t->write != nullptr) {
    if (t->skip) {
      // A skipped redirect body is thrown away but still counted, so an endless one runs into
      // maxBody too.
      t->written += int64_t(total);
      if (t->written > t->maxBody) {
        t->tooLarge = true;
        return 0;
      }
      return total;
    }
    // Lets one byte more than maxBody through, which is how an overlong body is told from one of
    // exactly that length. With maxBody 10 and 8 written, a chunk of 5 finds room 3: write gets 3
    // bytes, written becomes 11 and the transfer ends as too large.
    int64_t room = t->maxBody + 1 - t->written;
    size_t n = std::min<size_t>(total, size_t(std::max<int64_t>(room, 0)));
    if (n > 0) {
      if (base::Error err = (*t->write)(std::string_view(data, n))) {
        t->cbErr = err;
        return 0;
      }
      t->written += int64_t(n);
    }
    if (t->written > t->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    return total;
  }
  // Checked before appending, so body does not grow past the bound.
  if (int64_t(t->body.size() + total) > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, total);
  return total;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  t->last = std::chrono::steady_clock::now();
  try {
    return onBodyChunk(t, data, size, n);
  } catch (...) {
    t->cbErr = thrown();
    return 0;
  }
}

}  // namespace

std::string String(FailureKind k) {
  switch (k) {
    case FailureKind::Status: return "status";
    case FailureKind::Deadline: return "deadline";
    case FailureKind::Cancelled: return "cancelled";
    case FailureKind::Refused: return "refused";
    case FailureKind::NoSuchFile: return "no such file";
    case FailureKind::Permission: return "permission";
    case FailureKind::Resolution: return "resolution";
    case FailureKind::TLSHost: return "TLS host";
    case FailureKind::TLSTrust: return "TLS trust";
    case FailureKind::NotTLS: return "not TLS";
    case FailureKind::TooLarge: return "too large";
    case FailureKind::TLS: return "TLS";
    case FailureKind::Network: return "network";
    case FailureKind::Request: return "request";
  }
  return base::Sprintf("FailureKind(%d)", int(k));
}

// An error without a Failure, for instance one made by a caller's callback, counts as Network.
FailureKind KindOf(const base::Error& err) {
  const Failure* f = base::As<Failure>(err);
  return f != nullptr ? f->Kind : FailureKind::Network;
}

base::Error StatusError(int status) {
  return base::NewTyped(Failure{FailureKind::Status, status}, base::Sprintf("HTTP %d", status));
}

// Returns the first match, ignoring ASCII case, as a view into h: it lives only as long as those
// fields. A missing field and an empty value look the same.
std::string_view HeaderValue(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// The settings are written in New and only read afterwards; idle is what changes later, and mu
// guards it. take removes a slot from the map, so a transfer has its slot to itself and runs
// without the lock.
struct Client::impl {
  ClientOptions o;
  std::string caPem;
  std::string sysCAFile, sysCAPath;
  std::string httpProxy, httpsProxy;
  std::vector<std::string> noProxy;  // lower-case names, leading "." dropped
  bool noProxyAll = false;

  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<slot>>> idle;

  std::unique_ptr<slot> take(const std::string& key) {
    {
      std::lock_guard g(mu);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        // Newest first: the pair returned last is the likeliest to hold a connection that is still
        // open.
        std::unique_ptr<slot> s = std::move(it->second.back());
        it->second.pop_back();
        return s;
      }
    }
    return std::make_unique<slot>();
  }
  void give(const std::string& key, std::unique_ptr<slot> s) {
    std::lock_guard g(mu);
    auto& list = idle[key];
    // When the list is full, s is destroyed on return and its connections close with it.
    if (int(list.size()) < o.MaxIdlePerHost) list.push_back(std::move(s));
  }

  bool bypass(const origin& to) const {
    if (noProxyAll) return true;
    for (const std::string& entry : noProxy) {
      std::string host = entry;
      // An entry with a port applies to that port alone: example.com:8080 leaves port 443 of the
      // same host to the proxy.
      if (auto hp = base::SplitHostPort(entry); hp && !hp->second.empty()) {
        if (hp->second != to.port) continue;
        host = hp->first;
      }
      // The added dot keeps the match on label borders: example.com covers api.example.com but not
      // myexample.com.
      if (to.host == host || to.host.ends_with("." + host)) return true;
    }
    return false;
  }

  // The proxy for a request to that origin, or empty for none.
  std::string proxyFor(const origin& to) const {
    // Unix sockets and loopback hosts get no proxy, whatever the environment says.
    if (o.Proxy == Proxy::None || !o.UnixSockets.empty() || loopback(to.host) || bypass(to)) return "";
    return to.scheme == "https" ? httpsProxy : httpProxy;
  }

  base::Error run(const base::Context& ctx, const Request& req, const origin& to, const std::string* socket,
                  transfer& t, bool stream);
  base::Error runOver(const base::Context& ctx, const Request& req, const origin& to, transfer& t, bool stream);
  base::Result<Response> follow(const base::Context& ctx, const Request& req,
                                const std::function<base::Error(const Response&)>* head,
                                const std::function<base::Error(std::string_view)>* write);
};

Client::Client(std::unique_ptr<impl> p) : p_(std::move(p)) {}
// Defined here because destroying the unique_ptr needs the complete impl.
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  globalInit();
  auto p = std::make_unique<impl>();
  // CAPEM wins over CAFile, and with either one SSL_CERT_FILE and SSL_CERT_DIR are not read.
  if (!o.CAPEM.empty()) {
    if (int64_t(o.CAPEM.size()) > kMaxCAFile) return base::Fail(base::New("CA data is larger than 1 MiB"));
    if (o.CAPEM.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return base::Fail(base::New("CA data holds no PEM certificate"));
    }
    p->caPem = o.CAPEM;
  } else if (!o.CAFile.empty()) {
    auto pem = base::ReadFile(o.CAFile, kMaxCAFile);
    if (!pem) return base::Fail(base::Errorf("CA file: %w", pem.error()));
    if (int64_t(pem->size()) > kMaxCAFile) return base::Fail(base::Errorf("CA file %s is larger than 1 MiB", o.CAFile));
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return base::Fail(base::Errorf("CA file %s holds no PEM certificate", o.CAFile));
    }
    p->caPem = std::move(*pem);
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') p->sysCAFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') p->sysCAPath = d;
  }
  // Both or neither: a certificate without its key, or the reverse, is refused here rather than at
  // the first handshake.
  if (o.CertPEM.empty() != o.KeyPEM.empty()) {
    return base::Fail(base::New("a client certificate needs both its certificate and its key"));
  }
  if (o.CertFile.empty() != o.KeyFile.empty()) {
    return base::Fail(base::New("a client certificate needs both its certificate and its key file"));
  }
  if (o.MaxIdlePerHost < 0) o.MaxIdlePerHost = 0;
  // A zero or negative limit falls back to 64 MiB for bodies and 30 seconds for the timeout.
  if (o.MaxBody <= 0) o.MaxBody = int64_t(64) << 20;
  if (o.Timeout <= base::Duration()) o.Timeout = 30 * base::Second;
  if (o.Proxy == Proxy::FromEnvironment) {
    p->httpProxy = env("HTTP_PROXY", "http_proxy");
    p->httpsProxy = env("HTTPS_PROXY", "https_proxy");
    std::string no = env("NO_PROXY", "no_proxy");
    size_t start = 0;
    // Splits the list at commas; start ends at size + 1, so the last entry is taken as well.
    // Leading dots and *. are removed, which leaves .example.com and *.example.com as example.com,
    // and brackets around an IPv6 address go too.
    while (start <= no.size()) {
      size_t comma = no.find(',', start);
      if (comma == std::string::npos) comma = no.size();
      std::string e = lowerASCII(trim(std::string_view(no).substr(start, comma - start)));
      if (e == "*") p->noProxyAll = true;
      while (e.starts_with('.') || e.starts_with("*.")) e.erase(0, e[0] == '*' ? 2 : 1);
      if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
      if (!e.empty()) p->noProxy.push_back(std::move(e));
      start = comma + 1;
    }
  }
  p->o = std::move(o);
  return std::shared_ptr<Client>(new Client(std::move(p)));
}

// Runs one transfer without following redirects: takes a slot for the key, sets the options anew,
// drives the multi handle until the transfer ends or is given up, then turns the outcome into an
// error. The answer itself lands in t through the callbacks.
base::Error Client::impl::run(const base::Context& ctx, const Request& req, const origin& to,
                              const std::string* socket, transfer& t, bool stream) {
  // The socket path belongs in the key, since the same origin over another socket is another peer.
  std::string key = socket != nullptr ? "unix:" + *socket + "|" + to.key() : to.key();
  std::unique_ptr<slot> s = take(key);
  if (s->multi == nullptr || s->easy == nullptr) return fail(FailureKind::Request, "cannot make a transfer handle");
  CURL* e = s->easy;
  // A pooled handle still has the last request's options, with pointers into that call's locals;
  // the reset drops them. The live connections sit in the multi handle and are kept.
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would reach the whole process while
  // transfers run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Whole answers may come compressed (the bound applies to what they
  // inflate to); streams ask for plain bytes so that items arrive at once.
  if (!stream && t.write == nullptr) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (o.ConnectTimeout > base::Duration()) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(o.ConnectTimeout.Nanoseconds() / 1'000'000));
  }
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 1024L * 1024);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // Otherwise a proxy's reply to CONNECT would reach onHeader and be taken for the server's
  // answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.InsecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.InsecureSkipVerify ? 0L : 2L);
  if (!caPem.empty()) {
    curl_blob blob{caPem.data(), caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // Keeps the default certificate directory from adding roots beside the supplied PEM.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    if (!sysCAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, sysCAFile.c_str());
    if (!sysCAPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, sysCAPath.c_str());
  }
  if (!o.CertPEM.empty()) {
    curl_blob cert{o.CertPEM.data(), o.CertPEM.size(), CURL_BLOB_COPY};
    curl_blob key{o.KeyPEM.data(), o.KeyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!o.CertFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, o.CertFile.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, o.KeyFile.c_str());
  }
  if (socket != nullptr) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket->c_str());
  std::string proxy = proxyFor(to);
  // Set even when empty: an empty string turns off curl's own look at the proxy variables, so
  // proxyFor alone decides. NOPROXY is emptied for the same reason.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  if (req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  bool hasType = !HeaderValue(req.Fields, "content-type").empty();
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    // curl keeps this pointer instead of copying the bytes; req outlives the transfer because run
    // returns only when it is over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.Body.size()));
  }
  curl_slist* fields = nullptr;
  for (const auto& [k, v] : req.Fields) fields = curl_slist_append(fields, (k + ": " + v).c_str());
  // A name with a colon and no value removes the header: no Expect, which could have curl wait for
  // a 100 Continue before a large body, and no Content-Type that curl would make up for posted
  // data.
  fields = curl_slist_append(fields, "Expect:");
  if (!hasType) fields = curl_slist_append(fields, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, fields);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  auto ctxDeadline = ctx.Deadline();
  // The context's deadline replaces the client's timeout. Without one the timeout starts here, so
  // each redirect hop and each socket tried gets the full span.
  auto deadline = ctxDeadline ? *ctxDeadline : std::chrono::steady_clock::now() + std::chrono::nanoseconds(o.Timeout.Nanoseconds());
  bool headOnly = stream && !ctxDeadline;  // the client's timeout covers a stream's header only
  auto idle = stream ? std::chrono::nanoseconds(req.Idle.Nanoseconds()) : std::chrono::nanoseconds(0);

  CURLM* m = s->multi;
  curl_multi_add_handle(m, e);
  // A cancel wakes the poll at once instead of after the rest of the slice.
  std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
  base::Error ended;
  CURLcode code = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    // Tested before the context and the clocks, so a transfer that has just completed keeps its
    // result even if the deadline passed meanwhile.
    if (finished || running == 0) break;
    if (base::Error err = ctx.Err()) {
      ended = base::Is(err, base::ErrDeadlineExceeded) ? fail(FailureKind::Deadline, err.Text(), {err})
                                                       : fail(FailureKind::Cancelled, err.Text(), {err});
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // Idle time is judged only after the header; before that the deadline applies.
    if (idle > std::chrono::nanoseconds(0) && t.headDone && now - t.last >= idle) {
      ended = fail(FailureKind::Deadline,
                   base::Sprintf("nothing arrived for %v: %s", req.Idle, base::ErrDeadlineExceeded.Text()),
                   {base::ErrDeadlineExceeded});
      break;
    }
    if (!(headOnly && t.headDone) && now >= deadline) {
      ended = fail(FailureKind::Deadline, base::Sprintf("no answer within %v: %s", o.Timeout, base::ErrDeadlineExceeded.Text()),
                   {base::ErrDeadlineExceeded});
      if (ctxDeadline) ended = fail(FailureKind::Deadline, base::ErrDeadlineExceeded.Text(), {base::ErrDeadlineExceeded});
      break;
    }
    auto wait = kSlice;
    if (!(headOnly && t.headDone)) {
      // The cast cuts off fractions, and the extra millisecond makes up for it: with 0.4 ms left,
      // a wait of 0 would spin until the deadline.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                std::chrono::milliseconds(1));
    }
    curl_multi_poll(m, nullptr, 0, int(wait.count()), nullptr);
  }
  // Read while this call still owns the handle; after give another thread may take and reset it.
  long verify = 0, osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  curl_multi_remove_handle(m, e);
  // The list is detached before it is freed, so the handle keeps no pointer to it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(fields);
  // A transfer cut short may leave its connection mid-answer: only a
  // finished one goes back to the pool.
  if (!ended && !t.cbErr && !t.tooLarge && !t.headerTooLarge && code == CURLE_OK) give(key, std::move(s));

  // The reasons noted here come before curl's code: a callback that returned 0 shows up there only
  // as a write error, and a cancelled transfer may still have CURLE_OK.
  if (ended) return ended;
  if (t.cbErr) return t.cbErr;
  if (t.tooLarge) return t.large();
  if (t.headerTooLarge) return headerTooLarge();
  switch (code) {
    case CURLE_OK:
      return {};
    case CURLE_COULDNT_CONNECT:
      // The system's error number tells a missing or forbidden socket file from other failures to
      // connect, which count as Refused.
      if (osErrno == ENOENT || osErrno == ENOTDIR) return fail(FailureKind::NoSuchFile, "connect: no such file or directory");
      if (osErrno == EACCES || osErrno == EPERM) return fail(FailureKind::Permission, "connect: permission denied");
      return fail(FailureKind::Refused, "connect: connection refused");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fail(FailureKind::Resolution, code == CURLE_COULDNT_RESOLVE_PROXY ? "no such proxy host" : "no such host");
    case CURLE_PEER_FAILED_VERIFICATION:
      // The chain checks set the verify result; the name check, done after
      // them, leaves it unset or at 1 and says so in the error buffer.
      if (verify == X509_V_OK || verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH ||
          std::string_view(errbuf).find("match") != std::string_view::npos)
        return fail(FailureKind::TLSHost, "TLS: the certificate is not valid for the host name");
      return fail(FailureKind::TLSTrust, "TLS: the certificate is not signed by a trusted authority");
    case CURLE_SSL_CONNECT_ERROR:
      // Texts left in the error buffer when the peer answers with something other than TLS, such
      // as plain HTTP.
      if (std::string_view(errbuf).find("wrong version number") != std::string_view::npos ||
          std::string_view(errbuf).find("packet length too long") != std::string_view::npos) {
        return fail(FailureKind::NotTLS, "TLS: the peer does not speak TLS");
      }
      return fail(FailureKind::TLS, "TLS: the handshake failed");
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return fail(FailureKind::TLS, "TLS: the client certificate or the trusted roots cannot be used");
    case CURLE_OPERATION_TIMEDOUT:
      return fail(FailureKind::Deadline, base::ErrDeadlineExceeded.Text(), {base::ErrDeadlineExceeded});
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail(FailureKind::Request, "unusable request address");
    case CURLE_GOT_NOTHING:
      return fail(FailureKind::Network, "the peer closed the connection without an answer");
    case CURLE_PARTIAL_FILE:
      return fail(FailureKind::Network, "the answer ended early");
    case CURLE_WEIRD_SERVER_REPLY:
      return fail(FailureKind::Network, "the answer is not HTTP");
    case CURLE_SEND_ERROR:
      return fail(FailureKind::Network, "connection lost while sending");
    case CURLE_RECV_ERROR:
      return fail(FailureKind::Network, "connection lost while reading");
    case CURLE_BAD_CONTENT_ENCODING:
      return fail(FailureKind::Network, "the answer's compression is broken");
    case CURLE_OUT_OF_MEMORY:
      // The library refuses a header line longer than it keeps with this code.
      if (!t.headDone) return headerTooLarge();
      return fail(FailureKind::TooLarge, "out of memory while reading the answer");
    default:
      return fail(FailureKind::Network, base::Sprintf("transfer failed (code %d)", int(code)));
  }
}

base::Error Client::impl::runOver(const base::Context& ctx, const Request& req, const origin& to, transfer& t,
                                  bool stream) {
  if (o.UnixSockets.empty()) return run(ctx, req, to, nullptr, t, stream);
  base::Error first;
  for (const std::string& path : o.UnixSockets) {
    // Each path starts from a clean copy, so nothing a failed try left behind reaches t. The next
    // path is tried only when the failure kind says that the connection was not made; any other
    // result, good or bad, is final.
    transfer fresh = t;
    base::Error err = run(ctx, req, to, &path, fresh, stream);
    FailureKind k = err ? KindOf(err) : FailureKind::Network;
    if (!err || (k != FailureKind::Refused && k != FailureKind::NoSuchFile && k != FailureKind::Permission)) {
      t = std::move(fresh);
      return err;
    }
    // When no path works, the first one's error is reported.
    if (!first) first = err;
  }
  return first;
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  return p_->follow(ctx, req, nullptr, nullptr);
}

base::Error Client::Download(const base::Context& ctx, const Request& req,
                             const std::function<base::Error(const Response& head)>& head,
                             const std::function<base::Error(std::string_view chunk)>& write) {
  auto r = p_->follow(ctx, req, &head, &write);
  return r ? base::Error() : r.error();
}

base::Result<Response> Client::impl::follow(const base::Context& ctx, const Request& req,
                                            const std::function<base::Error(const Response&)>* head,
                                            const std::function<base::Error(std::string_view)>* write) {
  // A copy, since redirects change the address, method, body and fields from hop to hop.
  Request cur = req;
  for (int hop = 0;; hop++) {
    auto to = originOf(cur.URL);
    if (!to) return base::Fail(to.error());
    transfer t;
    t.maxBody = cur.MaxBody > 0 ? cur.MaxBody : o.MaxBody;
    t.write = write;
    t.onHead = head;
    if (base::Error err = runOver(ctx, cur, *to, t, false)) return base::Fail(err);
    Response r{t.status, std::move(t.fields), std::move(t.body)};
    // A download's answer that head has not seen yet (one not followed).
    auto answer = [&]() -> base::Result<Response> {
      if (write != nullptr && !t.headCalled && head != nullptr && *head) {
        if (base::Error err = (*head)(r)) return base::Fail(err);
      }
      return r;
    };
    bool redirect = redirectStatus(r.Status);
    // A view into r.Fields, so r must stay as it is until the target is resolved.
    std::string_view location = HeaderValue(r.Fields, "location");
    if (!redirect || location.empty()) return answer();
    // Resolve the target against the current address with curl's URL parser.
    CURLU* u = curl_url();
    std::string next;
    if (curl_url_set(u, CURLUPART_URL, cur.URL.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, std::string(location).c_str(), 0) == CURLUE_OK) {
      char* s = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) next = s;
      curl_free(s);
    }
    curl_url_cleanup(u);
    if (cur.Redirect) {
      // The callback sees the target and the hop number starting at 1, and its error ends the
      // request; it takes the place of the same-origin test below.
      if (base::Error err = cur.Redirect(next, hop + 1)) return base::Fail(err);
      std::erase_if(cur.Fields, [](const auto& f) { return equalFold(f.first, "referer"); });
    } else {
      // A target that could not be resolved counts as another origin, so the 3xx is returned as it
      // came.
      auto nextOrigin = next.empty() ? base::Result<origin>(base::Fail(base::New(""))) : originOf(next);
      if (!nextOrigin || !(*nextOrigin == *to)) return answer();  // another origin: the 3xx is the answer
    }
    // hop starts at 0, so ten redirects are followed and the eleventh fails.
    if (hop + 1 > kMaxRedirects) return base::Fail(fail(FailureKind::Network, "stopped after 10 redirects"));
    // 303 turns into GET, as do 301 and 302 after a POST; 307 and 308 keep method and body. HEAD
    // stays HEAD. With the body gone its Content-Type goes too.
    if (r.Status == 303 || ((r.Status == 301 || r.Status == 302) && cur.Method == "POST")) {
      if (cur.Method != "HEAD") cur.Method = "GET";
      cur.Body.clear();
      std::erase_if(cur.Fields, [](const auto& f) { return equalFold(f.first, "content-type"); });
    }
    cur.URL = std::move(next);
  }
}

// Makes a single request: a redirect is not followed here, so head gets a 3xx like any other
// status. sp and t are locals that the callbacks point to, which holds because runOver blocks
// until the transfer is over.
base::Error Client::Stream(const base::Context& ctx, const Request& req, Split split, size_t maxItem,
                           const std::function<base::Error(const Response& head)>& head,
                           const std::function<base::Error(std::string_view item)>& item) {
  auto to = originOf(req.URL);
  if (!to) return to.error();
  splitter sp(split, maxItem, item);
  transfer t;
  t.maxBody = p_->o.MaxBody;
  t.split = &sp;
  t.onHead = &head;
  if (base::Error err = p_->runOver(ctx, req, *to, t, true)) return err;
  if (!t.headDone && head) {
    Response r{t.status, t.fields, {}};
    if (base::Error err = head(r)) return err;
  }
  // Reached only when the transfer ended without error; a stream that broke off returns its own
  // error instead.
  return sp.finish();
}


}  // namespace vantrel::http
