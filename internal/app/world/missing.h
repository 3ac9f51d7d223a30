#pragma once
// Configured external modules whose package is not installed, offered once
// per run in the updates panel; and the part of that panel the shell drives.
//
// Threads: the main thread only.
#include <string>
#include <vector>

#include "internal/update/updates.h"
#include "sdk/model/vocab.h"

namespace vantrel::app {

using missingModule = updates::missingModule;
// Each window's updates panel.
using updatesPanel = updates::panel;

// One instance as the missing-module search sees it.
struct externalRef {
  model::ModuleID name;
  bool external = false;
  bool missing = false;  // its package folder is absent
  std::string id, version;
};

// Groups the missing ones by (id, version), first appearance first.
std::vector<missingModule> groupMissing(const std::vector<externalRef>& refs);

}  // namespace vantrel::app
