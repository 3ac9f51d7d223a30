// The language-model section: provider, model, address, key source and
// local-only use.
#include "base/format.h"
#include "base/netip.h"
#include "base/url.h"
#include "base/utf8.h"
#include "internal/kernel/config_read.h"
#include "sdk/secret/secret.h"

namespace vantrel::kernel {

namespace {

// Plain ASCII ranges, independent of the locale; bytes of a multi-byte character match none of
// lower, digit and alnum, so the name checks refuse them.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return lower(c) || digit(c) || (c >= 'A' && c <= 'Z'); }
bool anyOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// ^[A-Za-z0-9][A-Za-z0-9._:/@-]*$
bool modelName(std::string_view s) {
  // The first character is tested apart because the loop would let a leading dot or dash through:
  // qwen3:8b passes, -x does not.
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
  // The first and last characters are separate ones, so one letter is too short. The size test
  // comes first to keep s[0] and s.back() off empty text.
  if (s.size() < 2 || !lower(s[0]) || !(lower(s.back()) || digit(s.back()))) return false;
  for (char c : s) {
    if (!lower(c) && !digit(c) && !anyOf(c, ".:-")) return false;
  }
  return true;
}

// The parts of an address (its host without brackets, its zone unescaped);
// false when the text is not a URL.
bool urlParts(std::string_view raw, base::URL& u) {
  auto parsed = base::ParseURL(raw);
  if (!parsed) return false;
  u = std::move(*parsed);
  return true;
}

// An IP address with IPv4 inside IPv6 unmapped; invalid when host is none.
base::Addr ipOf(std::string_view host) {
  auto a = base::ParseAddr(host);
  // Unmapping makes an IPv4 loopback address written inside IPv6 count as loopback. A host name
  // gives the default Addr, on which loopback and local rely to answer no.
  return a ? a->Unmap() : base::Addr{};
}

}  // namespace

bool loopback(std::string_view host) { return host == "localhost" || ipOf(host).IsLoopback(); }

bool local(std::string_view host) {
  if (loopback(host)) return true;
  base::Addr ip = ipOf(host);
  return ip.IsPrivate() || ip.IsLinkLocalUnicast();
}

bool localURL(std::string_view url) {
  if (url.empty()) return true;
  base::URL u;
  return urlParts(url, u) && local(u.host);
}

// Plain http passes only when isLocal accepts the host, and where is the phrase that names this
// allowance in the message. A private-network host over http passes with local and fails with
// loopback. An empty url is accepted, since the address is optional.
base::Error checkNLURL(std::string_view url, bool (*isLocal)(std::string_view), std::string_view where) {
  if (url.empty()) return {};
  base::URL u;
  if (!urlParts(url, u)) return base::New("url is not a URL");
  if (!u.userInfo.empty()) return base::New("url must not hold credentials; use secret_file, secret_env or secret_keyring");
  if ((u.scheme != "https" && u.scheme != "http") || u.host.empty()) return base::New("url must be https:// with a host");
  if (u.hasQuery || u.hasFragment) return base::New("url must not have a query or fragment");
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
  // Tested before err so that local_only is reported first, whatever is wrong with the key
  // sources.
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
  // Needed besides checkNLURL, which lets https to a host anywhere through. With local_only set,
  // such an address stops here.
  if (LocalOnly && !localURL(URL)) {
    return base::New(
        "local_only allows only an address on this machine or network, such as http://192.168.1.20:11434");
  }
  return checkNLURL(URL, local, "this machine or network");
}

base::Error NLConfig::validateProvider() const {
  // The one provider that may leave Model empty; the other three fail without one.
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
    // Without a provider the section must be wholly unset, so a forgotten provider is an error and
    // not a setting silently ignored.
    bool any = !Model.empty() || !URL.empty() || !Region.empty() || !Project.empty() || !SecretFile.empty() ||
               !SecretEnv.empty() || !SecretKeyring.empty() || LocalOnly || Confirm;
    if (any) return base::New("model, url, region, project, secrets, local_only and confirm need a provider");
    return {};
  }
  if (!Model.empty() && !modelName(Model)) return base::Errorf("model %q is not a model name", Model);
  // Comes before validatePlace, so a region under another provider is reported as misplaced even
  // when it is also malformed.
  if ((!Region.empty() || !Project.empty()) && Provider != "vertex") {
    return base::New("region and project are only for provider vertex");
  }
  if (base::Error err = validatePlace()) return err;
  return validateProvider();
}

base::Result<secret::Secret> NLConfig::Key() const {
  auto s = secret::SecretRef{SecretEnv, SecretFile, SecretKeyring}.Resolve();
  if (!s) return base::Fail(s.error());
  // A view that the loops narrow from both ends without copying, so s must live until the copy in
  // the return.
  std::string_view text = s->Reveal();
  while (!text.empty() && base::IsSpace(base::DecodeRune(text, 0).r)) text.remove_prefix(base::DecodeRune(text, 0).size);
  while (!text.empty()) {
    // Trailing space is found by stepping back over UTF-8 continuation bytes, 10xxxxxx, to the
    // start of the last character. A no-break space is C2 A0: i starts at A0, moves to C2, and
    // both bytes are cut together.
    size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i--;
    if (!base::IsSpace(base::DecodeRune(text, i).r)) break;
    text = text.substr(0, i);
  }
  // A key of nothing but white space counts as empty.
  if (text.empty()) return base::Fail(base::New("secret: the key is empty"));
  return secret::Secret(std::string(text));
}

// Wrong types land in errs, and the returned error is empty on every path. Values are checked by
// Validate, which this does not call.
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
