#pragma once
// Parsers of the kernel's text files: pure functions from a file's bytes to a
// record. The reader puts the file's path in front of their errors.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "modules/localhost/sample.h"

namespace vantrel::localhost {

// A line longer than this ends a reading as if the text ended before it.
inline constexpr size_t kMaxLine = 1 << 20;

// Calls fn with each line: split at "\n", a trailing "\r" dropped, the last
// line needing no "\n"; fn returns false to stop.
void forLines(std::string_view text, const std::function<bool(std::string_view)>& fn);
// Runs of characters between Unicode white space.
std::vector<std::string_view> fields(std::string_view s);
// s without Unicode white space around it.
std::string_view trimSpace(std::string_view s);

[[nodiscard]] base::Result<procStat> parseStat(std::string_view b);
[[nodiscard]] base::Result<cpuTimes> parseCPUTimes(const std::vector<std::string_view>& f);
[[nodiscard]] base::Result<memInfo> parseMeminfo(std::string_view b);
[[nodiscard]] base::Result<std::map<std::string, ioCounters>> parseDiskstats(std::string_view b);
[[nodiscard]] base::Result<std::map<std::string, netCounters>> parseNetDev(std::string_view b);
[[nodiscard]] base::Result<std::vector<mount>> parseMountinfo(std::string_view b);
std::string unescapeOctal(std::string_view s);
[[nodiscard]] base::Result<pidStat> parsePidStat(std::string_view b);
std::string parseCmdline(std::string_view b);
// The user ID of a status file; found is false when it has none.
struct uidFound {
  int64_t uid = 0;
  bool found = false;
};
uidFound parseUID(std::string_view b);
std::map<int64_t, std::string> parsePasswd(std::string_view b);
std::string parseOSRelease(std::string_view b);
[[nodiscard]] base::Result<std::vector<uint64_t>> uints(const std::vector<std::string_view>& texts);

// The cgroup path of a process's cgroup file: the "name=systemd" hierarchy's,
// else the last unified-hierarchy line's, else empty.
std::string parseCgroup(std::string_view b);

}  // namespace vantrel::localhost
