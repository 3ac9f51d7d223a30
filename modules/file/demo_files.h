#pragma once
// The demo world's files written into a folder, with the prepared options of
// the profile's file module that reads them.
#include <string>

#include "base/error.h"
#include "modules/file/options.h"

namespace vantrel::file {

[[nodiscard]] base::Result<options> writeDemo(const std::string& folder);

}  // namespace vantrel::file
