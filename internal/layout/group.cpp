/*
 * Turns an entity into a group key, a key into a display name, and a key into a repeatable point.
 * ByGroup writes a prefix, a colon and a rest, which for namespaces and groups is source/name;
 * groupNames and groupName split that same form, so the separators must change on both sides
 * together. Nothing here keeps state.
 */
#include <cmath>
#include <numbers>
#include <set>

#include "base/hash.h"
#include "internal/layout/layout.h"

namespace vantrel::layout {

namespace {
std::string_view text(const model::Entity& e, std::string_view key) {
  auto it = e.Attrs.find(key);
  return it == e.Attrs.end() ? std::string_view() : it->second.Str();
}

// prefix, then the parts with a "/" between them, built in one string.
std::string joined(std::string_view prefix, std::string_view a, std::string_view b = {}, bool two = false) {
  std::string out;
  out.reserve(prefix.size() + a.size() + (two ? 1 + b.size() : 0));
  out.append(prefix).append(a);
  if (two) out.append("/").append(b);
  return out;
}

}  // namespace

// The first match wins and an empty attribute counts as missing: node n1 of source k8s gives
// "cluster:a" with cluster a, but "nodes:k8s" with an empty cluster. Cluster keys leave the source
// out, so equal cluster names from two sources share one group.
std::string ByGroup(const model::Entity& e) {
  const std::string& src = e.Source.str();
  if (auto c = text(e, "cluster"); !c.empty()) return joined("cluster:", c);
  if (e.Kind == "k8s/namespace") return joined("namespace:", src, e.Name, true);
  if (e.Kind == "node") return joined("nodes:", src);
  if (auto ns = text(e, "namespace"); !ns.empty()) return joined("namespace:", src, ns, true);
  if (auto g = text(e, "group"); !g.empty()) return joined("group:", src, g, true);
  return joined("module:", src);
}

Vec seed(std::string_view key, int64_t n, Vec centre) {
  const uint64_t h = base::Fnv1a(key);
  constexpr double two32 = 4294967296.0;
  double angle = static_cast<double>(h >> 32) / two32 * 2 * std::numbers::pi;
  // The square root of the fraction spreads points evenly by area: for n = 4, a fraction of 0.25
  // gives 0.5 · 24 · 2 = 24, half the disc's radius of 48.
  double r = std::sqrt(static_cast<double>(h & 0xffffffffu) / two32) * 24 * std::sqrt(static_cast<double>(n));
  return Vec{centre.X + r * std::cos(angle), centre.Y + r * std::sin(angle)};
}

Vec snapped(Vec v) { return Vec{std::round(v.X * 1024) / 1024, std::round(v.Y * 1024) / 1024}; }

std::string groupName(std::string_view key, bool severalSources) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  std::string_view prefix = key.substr(0, colon), rest = key.substr(colon + 1);
  if (prefix == "module") return "";
  if (prefix == "namespace" || prefix == "group") {
    if (severalSources) return std::string(rest);
    size_t slash = rest.find('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  }
  if (prefix == "nodes") return severalSources ? std::string(rest) + " nodes" : "nodes";
  return std::string(rest);
}

// Cluster and module keys do not count as sources: "module:csv" beside "nodes:k8s" still gives
// plain "nodes".
std::vector<std::string> groupNames(const std::vector<std::string>& keys) {
  std::set<std::string_view> sources;
  for (std::string_view k : keys) {
    size_t colon = k.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view prefix = k.substr(0, colon);
    if (prefix != "namespace" && prefix != "nodes" && prefix != "group") continue;
    std::string_view rest = k.substr(colon + 1);
    sources.insert(rest.substr(0, rest.find('/')));
  }
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& k : keys) names.push_back(groupName(k, sources.size() > 1));
  return names;
}

}  // namespace vantrel::layout
