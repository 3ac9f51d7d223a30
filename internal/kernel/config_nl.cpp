// The language-model section: provider, model, address, key source and
// local-only use.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/kernel/config_read.h"
#include "sdk/secret/secret.h"

namespace vantrel::kernel {

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return lower(c) || digit(c) || (c >= 'A' && c <= 'Z'); }
bool anyOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// ^[A-Za-z0-9][A-Za-z0-9._:/@-]*$
bool modelName(std::string_view s) {
  if (s.empty() || !alnum(s[0])) return false;
  for (char c : s) {
    if (!alnum(c) && !anyOf(c, "._:/@-")) return false;
  }
  return true;
}

// ^[a-z][a-z0-9-]*$
bool regionName(std::string_view s) {
  if (s.empty() || !lower(s[0])) return false;
  for (char c : s) {
    if (!lower(c) && !digit(c) && c != '-') return false;
  }
  return true;
}

// ^[a-z][a-z0-9.:-]*[a-z0-9]$
bool projectID(std::string_view s) {
  if (s.size() < 2 || !lower(s[0]) || !(lower(s.back()) || digit(s.back()))) return false;
  for (char c : s) {
    if (!lower(c) && !digit(c) && !anyOf(c, ".:-")) return false;
  }
  return true;
}

// The parts of an address that the checks look at.
struct URLParts {
  std::string scheme;  // lower case
  bool user = false;   // a user name or password was written
  std::string host;    // without brackets or port, escapes undone
  bool query = false;
  bool fragment = false;
};

int unhex(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes; false on a malformed one.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// A small URL splitter after RFC 3986, strict where a malformed address
// would otherwise pass: control bytes, bad escapes, a bad port or brackets.
bool splitURL(std::string_view raw, URLParts& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return false;
  }
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.fragment = true;
    raw = raw.substr(0, hash);
  }
  if (size_t q = raw.find('?'); q != std::string_view::npos) {
    u.query = true;
    raw = raw.substr(0, q);
  }
  size_t colon = raw.find(':');
  size_t slash = raw.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return false;  // missing scheme
    std::string_view scheme = raw.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme) {
      if (!alnum(c) && !anyOf(c, "+-.")) return false;
    }
    for (char c : scheme) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    raw.remove_prefix(colon + 1);
  }
  std::string scratch;
  if (!raw.starts_with("//")) return unescape(raw, scratch);  // no authority: no host
  raw.remove_prefix(2);
  std::string_view authority = raw.substr(0, raw.find('/'));
  if (!unescape(raw.substr(authority.size()), scratch)) return false;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.user = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    for (char c : host) {
      if (!alnum(c) && !anyOf(c, "-._~!$&'()*+,;=%") && static_cast<unsigned char>(c) < 0x80) return false;
    }
  }
  for (char c : port) {
    if (!digit(c)) return false;
  }
  return unescape(host, u.host);
}

// An IP address (IPv6 with an optional zone), IPv4 inside IPv6 unmapped.
struct IP {
  bool v4 = false;
  unsigned char b[16] = {};
};

bool parseIP(const std::string& host, IP& ip) {
  if (inet_pton(AF_INET, host.c_str(), ip.b) == 1) {
    ip.v4 = true;
    return true;
  }
  std::string addr = host.substr(0, host.find('%'));
  if (addr.size() != host.size() && addr.size() + 1 == host.size()) return false;  // an empty zone
  if (inet_pton(AF_INET6, addr.c_str(), ip.b) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b, mapped, 12) == 0) {
    std::memmove(ip.b, ip.b + 12, 4);
    ip.v4 = true;
  }
  return true;
}

}  // namespace

bool loopback(std::string_view host) {
  if (host == "localhost") return true;
  IP ip;
  if (!parseIP(std::string(host), ip)) return false;
  if (ip.v4) return ip.b[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, one, 16) == 0;
}

bool local(std::string_view host) {
  if (loopback(host)) return true;
  IP ip;
  if (!parseIP(std::string(host), ip)) return false;
  const unsigned char* b = ip.b;
  if (ip.v4) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool localURL(std::string_view url) {
  if (url.empty()) return true;
  URLParts u;
  return splitURL(url, u) && local(u.host);
}

base::Error checkNLURL(std::string_view url, bool (*isLocal)(std::string_view), std::string_view where) {
  if (url.empty()) return {};
  URLParts u;
  if (!splitURL(url, u)) return base::New("url is not a URL");
  if (u.user) return base::New("url must not hold credentials; use secret_file, secret_env or secret_keyring");
  if ((u.scheme != "https" && u.scheme != "http") || u.host.empty()) return base::New("url must be https:// with a host");
  if (u.query || u.fragment) return base::New("url must not have a query or fragment");
  if (u.scheme == "https" || isLocal(u.host)) return {};
  return base::Errorf("url must be https:// unless it is %s", where);
}

base::Error NLConfig::validatePlace() const {
  if (!Region.empty() && !regionName(Region)) {
    return base::Errorf("region %q is not a region, such as global or us-east5", Region);
  }
  if (!Project.empty() && !projectID(Project)) {
    return base::Errorf("project %q is not a project ID, such as my-project-123", Project);
  }
  return {};
}

base::Error NLConfig::validateCloud() const {
  auto [set, err] = secret::CheckSources(SecretFile, SecretEnv, SecretKeyring);
  if (LocalOnly) return base::New("local_only allows only provider ollama at a local address");
  if (err) return err;
  if (!set) return base::Errorf("provider %s needs one of secret_file, secret_env or secret_keyring", Provider);
  return checkNLURL(URL, loopback, "this machine");
}

base::Error NLConfig::validateOllama() const {
  if (Model.empty()) return base::New("provider ollama needs a model, such as qwen3:8b");
  if (!SecretFile.empty() || !SecretEnv.empty() || !SecretKeyring.empty()) {
    return base::New("provider ollama takes no key");
  }
  if (LocalOnly && !localURL(URL)) {
    return base::New(
        "local_only allows only an address on this machine or network, such as http://192.168.1.20:11434");
  }
  return checkNLURL(URL, local, "this machine or network");
}

base::Error NLConfig::validateProvider() const {
  if (Provider == "anthropic") return validateCloud();
  if (Provider == "ollama") return validateOllama();
  if (Provider == "zen" || Provider == "vertex") {
    if (Model.empty()) {
      return base::Errorf("provider %s needs a model, such as %s", Provider,
                          Provider == "zen" ? "kimi-k3 or claude-sonnet-5" : "gemini-3-pro or claude-sonnet-5");
    }
    return validateCloud();
  }
  return base::Errorf("provider %q is not %s, %s, %s or %s", Provider, "anthropic", "ollama", "zen", "vertex");
}

base::Error NLConfig::Validate() const {
  if (Provider.empty()) {
    bool any = !Model.empty() || !URL.empty() || !Region.empty() || !Project.empty() || !SecretFile.empty() ||
               !SecretEnv.empty() || !SecretKeyring.empty() || LocalOnly || Confirm;
    if (any) return base::New("model, url, region, project, secrets, local_only and confirm need a provider");
    return {};
  }
  if (!Model.empty() && !modelName(Model)) return base::Errorf("model %q is not a model name", Model);
  if ((!Region.empty() || !Project.empty()) && Provider != "vertex") {
    return base::New("region and project are only for provider vertex");
  }
  if (base::Error err = validatePlace()) return err;
  return validateProvider();
}

base::Result<secret::Secret> NLConfig::Key() const {
  auto s = secret::SecretRef{SecretEnv, SecretFile, SecretKeyring}.Resolve();
  if (!s) return base::Fail(s.error());
  std::string_view text = s->Reveal();
  while (!text.empty() && base::IsSpace(base::DecodeRune(text, 0).r)) text.remove_prefix(base::DecodeRune(text, 0).size);
  while (!text.empty()) {
    size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i--;
    if (!base::IsSpace(base::DecodeRune(text, i).r)) break;
    text = text.substr(0, i);
  }
  if (text.empty()) return base::Fail(base::New("secret: the key is empty"));
  return secret::Secret(std::string(text));
}

base::Error readNL(const yaml::Node& v, NLConfig& out, yaml::ErrorList& errs) {
  yaml::MappingReader r(v, "kernel.NLConfig", errs);
  r.Read("provider", out.Provider);
  r.Read("model", out.Model);
  r.Read("url", out.URL);
  r.Read("region", out.Region);
  r.Read("project", out.Project);
  r.Read("secret_file", out.SecretFile);
  r.Read("secret_env", out.SecretEnv);
  r.Read("secret_keyring", out.SecretKeyring);
  r.Read("local_only", out.LocalOnly);
  r.Read("confirm", out.Confirm);
  (void)r.Finish();
  return {};
}

}  // namespace vantrel::kernel
