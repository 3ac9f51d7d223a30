#pragma once
// Sharing bookmarks through exchange files, for the place.export and
// place.import commands and the bookmarks subcommand: where a command's file
// argument points, reading and importing a file, the summaries, and the
// subcommand's own work on the person's places file.
//
// Threads: any thread; each call works on the bookmarks it is given or
// opens its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/nav/bookmarks.h"

namespace vantrel::app {

// "a file is needed" for an empty or blank argument.
[[nodiscard]] base::Error checkFileArg(std::string_view text);
// A command's file: "~/" and paths without "/" first are in the home
// folder; "/..." as written; the text itself without a home folder.
std::string homeFile(std::string_view text);
// Reads the exchange file and imports it.
[[nodiscard]] base::Result<std::vector<nav::Imported>> importFile(nav::Bookmarks& b, const std::string& path,
                                                                  bool replace);
// "exported 2 bookmarks to <path>".
std::string exportSummary(int64_t count, std::string_view path);
// "imported 3 bookmarks: 1 added, 1 already saved; incident saved as incident-2".
std::string importSummary(const std::vector<nav::Imported>& done);
// The subcommand's work ("export" or "import") on the places file of the
// state paths: its summary.
[[nodiscard]] base::Result<std::string> shareOwn(std::string_view sub, const std::string& file,
                                                 const std::vector<std::string>& names, bool replace);

}  // namespace vantrel::app
