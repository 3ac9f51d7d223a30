#pragma once
// --demo: the demo world in a private temporary folder of its own, which
// also holds the run's configuration, state and cache folders.
#include <string>

#include "base/error.h"
#include "cmd/vantrel/start.h"

namespace vantrel::app {

struct demoFolder {
  std::string config;  // the configuration file's path
  Cleanup cleanup;     // removes the whole folder
};

// Makes "vantrel-demo-" and a random suffix in the system's temporary
// folder, writes the demo's files and configuration into it and points the
// configuration, state and cache folders of the process into its "home"
// subfolder. On failure nothing is left behind.
[[nodiscard]] base::Result<demoFolder> openDemo();

// Sets XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME, in that order, to
// the folder's "home" subfolder.
[[nodiscard]] base::Error homeIn(const std::string& folder);

// The system's temporary folder: TMPDIR when it is an absolute path, else /tmp.
std::string tempRoot();

}  // namespace vantrel::app
