#include "sdk/model/identity_rule.h"

#include <algorithm>

#include "base/format.h"
#include "base/netip.h"
#include "base/url.h"
#include "base/utf8.h"
#include "sdk/model/record.h"

namespace vantrel::model {

base::Error IdentityRule::Validate() const {
  std::vector<base::Error> problems;
  if (Name.empty()) problems.push_back(base::New("identity rule needs a name"));
  if (Match != "hostname" && Match != "ip" && Match != "attribute") {
    problems.push_back(
        base::Errorf("identity rule %q: match %q (want hostname, ip or attribute)", Name, Match));
  }
  if (Keys.empty()) problems.push_back(base::Errorf("identity rule %q needs keys", Name));
  for (const auto& k : Kinds) {
    if (base::Error err = k.Validate()) problems.push_back(err);
  }
  return base::Join(problems);
}

bool IdentityRule::appliesTo(const Kind& kind) const {
  return Kinds.empty() || std::find(Kinds.begin(), Kinds.end(), kind) != Kinds.end();
}

namespace {

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    base::Rune r = base::DecodeRune(s, start);
    if (!base::IsSpace(r.r)) break;
    start += r.size;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    i += r.size;
    if (!base::IsSpace(r.r)) end = i;
  }
  return s.substr(start, end - start);
}

std::string stripPort(std::string_view s) {
  // Without a colon there is no port to split off.
  if (s.find(':') != std::string_view::npos) {
    if (auto hp = base::SplitHostPort(s)) return std::move(hp->first);
  }
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

// The texts of one attribute value: lists give their non-list elements.
void flatten(const Value& v, std::vector<std::string>& out) {
  if (v.Type() == Type::None) return;
  if (v.Type() != Type::List) {
    std::string s = v.String();
    if (!s.empty()) out.push_back(std::move(s));
    return;
  }
  for (const Value& item : v.List()) {
    if (item.Type() == Type::List || item.Type() == Type::None) continue;
    std::string s = item.String();
    if (!s.empty()) out.push_back(std::move(s));
  }
}

}  // namespace

// Only a text with a colon, or of digits and dots alone, can parse as an
// address: others are turned away before the parser builds its error.
static bool maybeAddr(std::string_view s) {
  return s.find(':') != std::string_view::npos || (!s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos);
}

std::string normalHostname(std::string_view text) {
  std::string s = stripPort(trimSpace(text));
  if (!s.empty() && s.back() == '.') s.pop_back();
  s = base::ToLowerString(s);
  if (maybeAddr(s) && base::ParseAddr(s)) return {};
  if (size_t dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  if (s == "localhost") return {};
  return s;
}

std::string normalIP(std::string_view text) {
  std::string s = stripPort(trimSpace(text));
  if (!maybeAddr(s)) return {};
  auto a = base::ParseAddr(s);
  if (!a) return {};
  base::Addr addr = a->Unmap().WithZone("");
  if (addr.IsLoopback() || addr.IsUnspecified() || addr.IsLinkLocalUnicast() || addr.IsMulticast()) return {};
  return addr.String();
}

void IdentityRule::appendNormal(std::vector<std::string>& out, std::string_view text) const {
  std::string v;
  if (Match == "hostname") {
    v = normalHostname(text);
  } else if (Match == "ip") {
    v = normalIP(text);
  } else if (Match == "attribute") {
    v = std::string(text);
  }
  if (!v.empty()) out.push_back(std::move(v));
}

std::vector<std::string> IdentityRule::values(const Entity& e) const {
  std::vector<std::string> out;
  if (!appliesTo(e.Kind)) return out;
  std::vector<std::string> texts;
  for (const std::string& key : Keys) {
    if (key == "name") {
      appendNormal(out, e.Name);
      continue;
    }
    auto it = e.Attrs.find(key);
    if (it == e.Attrs.end()) continue;
    texts.clear();
    flatten(it->second, texts);
    for (const std::string& t : texts) appendNormal(out, t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<IdentityRule> DefaultIdentityRules() {
  return {
      {"hostname", "hostname", {"host", "node"}, {"name", "hostname", "instance", "address"}},
      {"ip", "ip", {"host", "node"}, {"name", "ip", "instance", "address"}},
      {"cloud-instance", "attribute", {}, {"cloud.instance_id"}},
      {"local-process", "attribute", {}, {"local.pid"}},
  };
}

}  // namespace vantrel::model
