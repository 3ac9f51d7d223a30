#pragma once
// The name rules every package, index and signature check shares: kind
// namespaces, module identifiers, semantic versions and their order, the
// reserved namespaces and the core kinds.
//
// Threading: pure functions and constant tables; any thread.
#include <array>
#include <string_view>

#include "sdk/manifest/valid_action.h"

namespace vantrel::manifest {

// No manifest or developer certificate may claim one of these.
inline constexpr std::array<std::string_view, 7> ReservedNamespaces = {
    "k8s", "vantrel", "localhost", "prometheus", "sql", "proxmox", "docker"};

// The world model's 16 core kinds, sorted.
inline constexpr std::array<std::string_view, 16> CoreKinds = {
    "alert", "cluster", "container", "database", "disk", "host",    "interface", "node",
    "person", "pod",    "process",   "queue",    "repo", "service", "table",     "team"};

bool IsCoreKind(std::string_view kind);
bool IsReservedNamespace(std::string_view ns);

// 2 to 32 bytes: a lower-case ASCII letter, then lower-case ASCII letters,
// digits and "-".
bool ValidNamespace(std::string_view ns);

// Two valid namespaces joined by the first "/": "acme/widget".
bool ValidID(std::string_view id);

// A semantic version without a leading "v": 1 to 64 bytes, a core of three
// numbers without leading zeros, an optional pre-release and build metadata.
bool ValidVersion(std::string_view v);

// -1, 0 or 1; build metadata is ignored. Does not validate: callers do.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace vantrel::manifest
