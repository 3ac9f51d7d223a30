#pragma once
// The file that holds the program's own code, even when the system's dynamic
// loader started the program (then /proc/self/exe names the loader).
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::selfpath {

// The absolute path of the file holding the program's code.
base::Result<std::string> Executable();

// True when Executable() and the executable link both succeed and differ.
bool StartedByLoader();

// The target of /proc/self/exe without a trailing " (deleted)".
base::Result<std::string> systemExecutable();

// One line of a memory-map listing: the path of the mapping that covers
// addr, or nullopt when the line does not cover it. A covering line without a
// usable path gives an empty string.
std::optional<std::string> fileAt(std::string_view line, uint64_t addr);

// Reads a listing (bounded: 16 MiB in all, lines of at most 8192 bytes) and
// gives the path of the first line covering addr; empty when none yields one.
std::string mappedFile(std::istream& in, uint64_t addr);

}  // namespace vantrel::selfpath
