#pragma once
// The memory report that --mem prints after --dump-world: live heap and the
// memory obtained from the system (glibc's statistics), the soft limit in
// force, the resident size and its peak from /proc/self/status (read with a
// 64 KiB bound). Without a collector, 0 cycles and a longest pause of "0s".
//
// Threads: any.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantrel::app {

// The resident size and its peak in bytes from the text of a process status
// file (VmRSS, VmHWM; a later line wins; keys not five characters long and
// values that do not read are skipped).
std::pair<uint64_t, uint64_t> residentFrom(std::string_view status);
// "RSS %.0f MiB, peak %.0f MiB", "RSS peak %.0f MiB" or "RSS unknown".
std::string residentText(uint64_t rss, uint64_t peak);
// The one line, written to out; the failure of writing it, if any.
[[nodiscard]] base::Error memoryReport(std::FILE* out);

}  // namespace vantrel::app
