#pragma once
// Configured external modules whose package is not installed, offered once
// per run in the updates panel; and the part of that panel the shell drives.
//
// Threads: the main thread only.
#include <string>
#include <vector>

#include "sdk/model/vocab.h"

namespace vantrel::app {

struct missingModule {
  std::string id;       // the package identifier of the instance's module option
  std::string version;  // the version option, possibly empty
  std::vector<model::ModuleID> names;
};

// The updates panel as far as the shell opens, closes and fills it.
struct updatesPanel {
  bool open = false;
  bool stale = false;
  std::vector<missingModule> missing;
};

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
