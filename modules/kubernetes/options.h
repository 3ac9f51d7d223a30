#pragma once
// Options of the "kubernetes" module with their checks, and the RFC 1123
// name checks that namespaces and action targets share.
//
// Threading: plain values and pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/module/options.h"

namespace vantrel::kubernetes {

struct options {
  std::string kubeconfig;
  std::string context;
  std::vector<std::string> namespaces;
  bool inCluster = false;
  base::Duration timeout = 10 * base::Second;
  int64_t maxReplicas = 20;

  void Describe(module::Fields& f) {
    f.Field("kubeconfig", kubeconfig);
    f.Field("context", context);
    f.Field("namespaces", namespaces);
    f.Field("in_cluster", inCluster);
    f.Field("timeout", timeout);
    f.Field("max_replicas", maxReplicas);
  }

  // The first failed rule.
  [[nodiscard]] base::Error validate() const;
};

// The problems of value as an RFC 1123 label, in order; none when valid.
std::vector<std::string> labelProblems(std::string_view value);
bool isLabel(std::string_view value);
// An RFC 1123 subdomain: at most 253 bytes of dot-separated labels.
bool isSubdomain(std::string_view value);
[[nodiscard]] base::Error checkNamespaces(const std::vector<std::string>& ns);
// The kubeconfig option with a leading "~" or "~/" made the home folder.
[[nodiscard]] base::Result<std::string> kubeconfigPath(const std::string& option);

}  // namespace vantrel::kubernetes
