#include "sdk/model/identity_rule.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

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

namespace {

// True when a and b give flatten the same texts. Numbers compare by their
// bits: 0 and -0 are equal numbers with different texts.
bool sameText(const Value& a, const Value& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case Type::None:
      return true;
    case Type::String:
      return a.Str() == b.Str();
    case Type::Number:
      return std::bit_cast<uint64_t>(a.Num()) == std::bit_cast<uint64_t>(b.Num());
    case Type::Bool:
      return a.Bool() == b.Bool();
    case Type::Time:
      return a.UnixNano() == b.UnixNano();
    case Type::List: {
      std::span<const Value> x = a.List(), y = b.List();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        if (!sameText(x[i], y[i])) return false;
      }
      return true;
    }
  }
  return false;
}

// Asks the cache for the fields of a record that identityReads looks at.
// Inlined early on purpose: GCC takes a function that only prefetches for
// one without effects and drops its calls.
[[gnu::always_inline]] inline void askRecord(const Entity* e, bool attrs) {
  __builtin_prefetch(&e->Kind);
  __builtin_prefetch(&e->Name);
  __builtin_prefetch(&e->Source);
  if (attrs) __builtin_prefetch(&e->Attrs);
}

// One walk over an attribute map beside the sorted keys, a step at a time:
// it fills out[k] with the value under keys[k], or null.
struct attrWalk {
  AttrMap::const_iterator it, end;
  const Value** out;
  size_t k = 0;

  // Takes one step; false once every key has its answer.
  bool step(const std::vector<std::string>& keys) {
    if (k == keys.size()) return false;
    if (it == end) {
      while (k < keys.size()) out[k++] = nullptr;
      return false;
    }
    int c = std::string_view(it->first).compare(keys[k]);
    if (c > 0) {
      out[k++] = nullptr;
      return true;
    }
    if (c == 0) out[k++] = &it->second;
    if (++it != end) {
      // The next entry is asked for now and read a round later.
      const char* n = reinterpret_cast<const char*>(&*it);
      __builtin_prefetch(n);
      __builtin_prefetch(n + 64);
    }
    return true;
  }
};

}  // namespace

identityReads::identityReads(const std::vector<IdentityRule>& rules) {
  for (const IdentityRule& r : rules) {
    for (const std::string& key : r.Keys) {
      if (key == "name") {
        name_ = true;
      } else {
        attrs_.push_back(key);
      }
    }
  }
  std::sort(attrs_.begin(), attrs_.end());
  attrs_.erase(std::unique(attrs_.begin(), attrs_.end()), attrs_.end());
}

void identityReads::held(const Entity& e, std::vector<heldAttr>& out) const {
  out.clear();
  if (attrs_.empty()) return;
  auto it = e.Attrs.begin();
  for (uint32_t k = 0; k < attrs_.size() && it != e.Attrs.end();) {
    int c = std::string_view(it->first).compare(attrs_[k]);
    if (c < 0) {
      ++it;
    } else if (c > 0) {
      k++;
    } else {
      out.push_back(heldAttr{k++, it->second});
      ++it;
    }
  }
}

bool identityReads::same(const Entity& was, const Entity& is) const {
  std::vector<heldAttr> h;
  held(was, h);
  pair p{&was, &h, &is};
  same(std::span<pair>(&p, 1));
  return p.same;
}

void identityReads::same(std::span<pair> pairs) const {
  // Pairs go in groups whose walks take their steps in turn; each pair's
  // records are asked for a group ahead of its turn.
  constexpr size_t kGroup = 16;
  const size_t nk = attrs_.size();
  std::vector<const Value*> vals(kGroup * nk);
  attrWalk walks[kGroup];
  auto ask = [&](size_t j) __attribute__((always_inline)) {
    if (j >= pairs.size()) return;
    const pair& p = pairs[j];
    askRecord(p.was, false);
    askRecord(p.is, nk > 0);
    if (p.held && !p.held->empty()) __builtin_prefetch(p.held->data());
  };
  for (size_t j = 0; j < kGroup; j++) ask(j);
  for (size_t from = 0; from < pairs.size(); from += kGroup) {
    const size_t to = std::min(pairs.size(), from + kGroup);
    size_t nw = 0;
    for (size_t i = from; i < to; i++) {
      ask(i + kGroup);
      pair& p = pairs[i];
      const Entity& a = *p.was;
      const Entity& b = *p.is;
      p.same = a.Kind == b.Kind && a.Source == b.Source && (!name_ || a.Name == b.Name);
      if (!p.same || nk == 0) continue;
      attrWalk& w = walks[nw++];
      w = attrWalk{b.Attrs.begin(), b.Attrs.end(), vals.data() + (i - from) * nk, 0};
      if (w.it != w.end) __builtin_prefetch(&*w.it);
    }
    for (bool more = nw > 0; more;) {
      more = false;
      for (size_t j = 0; j < nw; j++) more = walks[j].step(attrs_) || more;
    }
    for (size_t i = from; i < to; i++) {
      pair& p = pairs[i];
      if (!p.same || nk == 0) continue;
      const Value** vb = vals.data() + (i - from) * nk;
      size_t h = 0, nh = p.held ? p.held->size() : 0;
      for (uint32_t k = 0; k < nk && p.same; k++) {
        const Value* va = h < nh && (*p.held)[h].key == k ? &(*p.held)[h++].val : nullptr;
        p.same = va && vb[k] ? sameText(*va, *vb[k]) : va == vb[k];
      }
    }
  }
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
