#pragma once
// Failures of the API in plain words: a listing's (describe), an action's
// (actionError), with the API server's address taken out of every text.
//
// Threading: pure functions.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::kubernetes {

std::string redact(std::string_view text, std::string_view address);
std::string apiReason(const base::Error& cause, std::string_view what);
std::string netReason(const base::Error& cause);
base::Error describe(const base::Error& cause, std::string_view what, std::string_view address);

// Who acted and on what, for an action's failure.
struct actionTarget {
  std::string resourceName;  // "pods", "deployments"
  std::string noun;          // "pod", "deployment"
  std::string ns, name;
  std::string who;
};
base::Error actionError(const base::Error& cause, std::string_view verb, std::string_view sub,
                        std::string_view address, const actionTarget& t);

}  // namespace vantrel::kubernetes
