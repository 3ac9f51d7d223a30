#pragma once
// Readers of the configuration's sections, shared by config.cpp and the
// tests. Each is given the value node of its key (never a null one) and
// returns a hard error that ends the reading; problems the YAML reader finds
// itself (wrong types) go to errs and reading goes on.
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"
#include "internal/kernel/config.h"

namespace vantrel::kernel {

[[nodiscard]] base::Error readReduceMotion(const yaml::Node& v, ReduceMotion& out);
[[nodiscard]] base::Error readEffects(const yaml::Node& v, Effects& out);
[[nodiscard]] base::Error readMemoryLimit(const yaml::Node& v, ByteSize& out);
[[nodiscard]] base::Error readTopology(const yaml::Node& v, Topology& out);
[[nodiscard]] base::Error readGeo(const yaml::Node& v, Geo& out);
[[nodiscard]] base::Error readObservations(const yaml::Node& v, Observations& out, yaml::ErrorList& errs);
[[nodiscard]] base::Error readRevocations(const yaml::Node& v, Revocations& out);
[[nodiscard]] base::Error readUpdates(const yaml::Node& v, Updates& out);
[[nodiscard]] base::Error readIdentity(const yaml::Node& v, std::vector<IdentityRule>& out, yaml::ErrorList& errs);

[[nodiscard]] base::Error readModules(const yaml::Node& v, std::vector<ModuleConfig>& out, yaml::ErrorList& errs);
[[nodiscard]] base::Error readNL(const yaml::Node& v, NLConfig& out, yaml::ErrorList& errs);
[[nodiscard]] base::Error readPlaces(const yaml::Node& v, Places& out, yaml::ErrorList& errs);
[[nodiscard]] base::Error readKeymap(const yaml::Node& v, command::Overrides& out);

// A sequence section read entry by entry: null empties out; a non-sequence
// is a type error named typeName; an entry whose problems were gathered in
// errs is left out; a hard error from readOne ends the reading.
template <typename T, typename ReadOne>
[[nodiscard]] base::Error readList(const yaml::Node& node, std::vector<T>& out, yaml::ErrorList& errs,
                                   std::string_view typeName, ReadOne readOne) {
  const yaml::Node& n = node.Resolve();
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsSequence()) {
    errs.TypeError(n, typeName);
    return {};
  }
  std::vector<T> entries;
  for (const yaml::Node& item : n.Content()) {
    T entry;
    bool gathered = false;
    if (base::Error err = readOne(item, entry, errs, gathered)) return err;
    if (!gathered) entries.push_back(std::move(entry));
  }
  out = std::move(entries);
  return {};
}

// Module entries after reading: every duplicate name, one per line; the
// entries that run a first-party external program rewritten as built-in.
[[nodiscard]] base::Error validateModules(const std::vector<ModuleConfig>& modules);
std::vector<BuiltIn> runBuiltIn(std::vector<ModuleConfig>& modules);
// A program path's file name without a final ".exe" (any case).
std::string programName(std::string_view path);

// One place's {lat, lon}; the messages carry no line.
[[nodiscard]] base::Result<model::Place> decodePlace(const yaml::Node& v);

// Address checks of the nl section; no name is looked up.
[[nodiscard]] base::Error checkNLURL(std::string_view url, bool (*isLocal)(std::string_view), std::string_view where);
bool loopback(std::string_view host);  // "localhost", 127.0.0.0/8, ::1
bool local(std::string_view host);     // loopback, private or link-local
bool localURL(std::string_view url);   // local of the host; true for ""

// True when text parses as a URL with the https scheme, a host and no user.
bool isHTTPSURL(std::string_view text);

}  // namespace vantrel::kernel
