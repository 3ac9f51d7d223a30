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

// Sections whose readers come later: they take only an absent or empty value.
[[nodiscard]] base::Error readModules(const yaml::Node& v, std::vector<ModuleConfig>& out);
[[nodiscard]] base::Error readNL(const yaml::Node& v, NLConfig& out);
[[nodiscard]] base::Error readPlaces(const yaml::Node& v, Places& out);
[[nodiscard]] base::Error readKeymap(const yaml::Node& v, command::Overrides& out);

// True when text parses as a URL with the https scheme, a host and no user.
bool isHTTPSURL(std::string_view text);

}  // namespace vantrel::kernel
