#pragma once
// The demo world written into a folder: the estate's data files and the
// configuration whose file module reads them.
#include <string>

#include "base/error.h"
#include "modules/file/options.h"

namespace vantrel::file {

// Writes every data file of the demo estate (seed 1, scale 1) under its own
// name and then "config.yaml" with the demo profile for folder, each with
// permissions 0600, stopping at the first failure. Gives the configuration's
// path. The data files are new files of a folder that does not hold them
// yet, not flushed to disk: the folder is thrown away after the run.
[[nodiscard]] base::Result<std::string> writeDemo(const std::string& folder);
// The two halves of writeDemo: the estate's data files, and "config.yaml"
// (which names them but does not need them) with its path.
[[nodiscard]] base::Error writeDemoData(const std::string& folder);
[[nodiscard]] base::Result<std::string> writeDemoConfig(const std::string& folder);

// The prepared options of the demo profile's file module for folder.
[[nodiscard]] base::Result<options> demoOptions(const std::string& folder);

}  // namespace vantrel::file
