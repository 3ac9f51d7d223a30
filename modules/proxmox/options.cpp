/*
 * Checks the options and derives what the client is built from: the API's base URL and the PEM
 * text of the trusted certificates. validate() collects the faults of all options into one joined
 * error instead of stopping at the first, and as a side effect stores the parsed URL in base,
 * which is therefore meaningful only after it succeeds. roots() stands apart because it reads a
 * file.
 */
#include "modules/proxmox/options.h"

#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/http/pem.h"
#include "base/readfile.h"

namespace vantrel::proxmox {

namespace {

constexpr int64_t kMaxCAFile = 1 << 20;

// A user or realm character of the token pattern: no white space, "@",
// "!", "=" or ":".
bool partChar(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '\v' && c != '@' && c != '!' &&
         c != '=' && c != ':';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// <user>@<realm>!<name>: user and realm of partChar, the name a letter
// then letters, digits, ".", "_" or "-".
bool tokenValid(std::string_view id) {
  // For "test@pve!tok", at is 4, bang is 8 and the name is "tok". The "!" is searched for after
  // the "@", so an earlier one falls into the user part and is refused by partChar, as is a second
  // "@" before the "!".
  size_t at = id.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  size_t bang = id.find('!', at + 1);
  if (bang == std::string_view::npos || bang == at + 1) return false;
  for (size_t i = 0; i < bang; i++) {
    if (i != at && !partChar(id[i])) return false;
  }
  std::string_view name = id.substr(bang + 1);
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Without a "!" the whole id is returned.
std::string tokenUser(std::string_view id) { return std::string(id.substr(0, id.find('!'))); }

// With HOME=/root, "~/ca.pem" becomes "/root/ca.pem". A lone "~", a "~name/" path, and any path
// while HOME is unset or empty come back unchanged.
std::string expandHome(const std::string& path) {
  if (path.size() <= 1 || !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  std::string h = home;
  if (!h.ends_with('/')) h += '/';
  return h + path.substr(2);
}

// The error texts are fixed and never quote raw, which may hold a password.
base::Result<base::URL> parseURL(std::string_view raw) {
  if (raw.empty()) return base::Fail(base::New("url is required, as https://<host>:8006"));
  auto u = base::ParseURL(raw);
  if (!u || u->scheme != "https" || u->host.empty()) return base::Fail(base::New("url must be https:// with a host"));
  if (!u->userInfo.empty() || raw.find('@') < raw.find('/', raw.find("//") + 2)) {
    return base::Fail(
        base::New("url must not hold credentials; use token_id and secret_file, secret_env or secret_keyring"));
  }
  if (u->hasQuery || u->hasFragment) return base::Fail(base::New("url must not have a query or fragment"));
  base::URL b = *u;
  // One trailing slash is dropped to avoid a double one: "/pve/" becomes "/pve/api2/json", and "/"
  // becomes "/api2/json".
  if (b.path.ends_with('/')) b.path.pop_back();
  b.path += "/api2/json";
  return b;
}

base::Error checkToken(const options& o) {
  std::vector<base::Error> errs;
  if (o.TokenID.empty()) {
    errs.push_back(base::New("token_id is required, as <user>@<realm>!<name>"));
  } else if (!tokenValid(o.TokenID)) {
    errs.push_back(base::New("token_id must be <user>@<realm>!<name>"));
  }
  // At most one complaint about the secret: a missing one is reported only if the setting is
  // otherwise valid.
  if (base::Error err = o.Secret.Validate()) {
    errs.push_back(err);
  } else if (!o.Secret.Set()) {
    errs.push_back(base::New("needs the token's secret: secret_file, secret_env or secret_keyring"));
  }
  return base::Join(errs);
}

base::Error checkZones(const std::map<std::string, std::string>& zones) {
  // Returns at once, which also bounds the number of messages the loop can gather.
  if (zones.size() > size_t(kMaxZones)) return base::Errorf("zones names %d nodes; at most %d", zones.size(), kMaxZones);
  std::vector<base::Error> errs;
  for (const auto& [node, zone] : zones) {  // std::map: ascending byte order
    // Tested first and without quoting the name, so the messages below only ever contain names
    // within the limit. Each entry gives at most one message.
    if (node.size() > kMaxZoneText) {
      errs.push_back(base::Errorf("zones: a node name is longer than %d bytes", kMaxZoneText));
    } else if (zone.empty()) {
      errs.push_back(base::Errorf("zones: %s has no zone", node));
    } else if (zone.size() > kMaxZoneText) {
      errs.push_back(base::Errorf("zones: %s's zone is longer than %d bytes", node, kMaxZoneText));
    }
  }
  return base::Join(errs);
}

base::Error options::validate() {
  std::vector<base::Error> errs;
  if (Interval < base::Second || Interval > base::Hour) {
    errs.push_back(base::Errorf("interval %v must be between 1s and 1h", Interval));
  }
  if (MaxGuests < 1 || MaxGuests > kMaxGuestsLimit) {
    errs.push_back(base::Errorf("max_guests %d must be between 1 and %d", MaxGuests, kMaxGuestsLimit));
  }
  // base is replaced only by a URL that parsed; on failure it keeps its former value.
  if (auto b = parseURL(URL)) {
    base = std::move(*b);
  } else {
    errs.push_back(b.error());
  }
  // Added even when empty, so a valid result depends on Join leaving out empty errors.
  errs.push_back(checkToken(*this));
  errs.push_back(checkZones(Zones));
  return base::Join(errs);
}

base::Result<std::string> roots(const options& o) {
  // Empty text selects the system's certificates. A file that was named but holds none is an error
  // below, so a wrong path never falls back to them unnoticed.
  if (o.CAFile.empty()) return std::string();
  std::string path = expandHome(o.CAFile);
  auto pem = base::ReadFile(path, kMaxCAFile);
  if (!pem) return base::Fail(base::Errorf("ca_file: %w", pem.error()));
  if (pem->size() > size_t(kMaxCAFile)) pem->resize(size_t(kMaxCAFile));
  http::Certificates pool = http::ParseCertificates(*pem);
  if (pool.Count == 0) return base::Fail(base::Errorf("ca_file holds no PEM certificate: %s", o.CAFile));
  return std::move(pool.PEM);
}

}  // namespace vantrel::proxmox
