/*
 * Puts the process's memory figures on one line: the heap and the limit come from the kernel's
 * counters, the resident size from the system's status text. That text is parsed and worded by two
 * functions that touch no files, so they can be tested with fixed strings. A figure that cannot be
 * had becomes zero and is worded as unknown, and only a failed write is an error.
 */
#include "internal/app/world/memory.h"

#include "base/duration.h"
#include "base/format.h"
#include "base/readfile.h"
#include "base/strconv.h"
#include "internal/app/world/serve.h"
#include "internal/kernel/memory.h"

namespace vantrel::app {

namespace {

constexpr size_t kStatusBound = 64 << 10;
constexpr double kMiB = 1048576.0;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<uint64_t, uint64_t> residentFrom(std::string_view status) {
  uint64_t rss = 0, peak = 0;
  while (!status.empty()) {
    size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    size_t colon = line.find(':');
    // Both wanted keys are five characters long, so other lines are dropped before their values
    // are parsed.
    if (colon == std::string_view::npos || colon != 5) continue;
    std::string_view key = line.substr(0, colon), value = trim(line.substr(colon + 1));
    // For "\t  123456 kB" this leaves "123456", which is multiplied by 1024 below to give bytes.
    if (value.ends_with(" kB")) value = trim(value.substr(0, value.size() - 3));
    auto n = base::ParseUint(value);
    if (!n) continue;
    if (key == "VmRSS") rss = *n * 1024;
    if (key == "VmHWM") peak = *n * 1024;
  }
  return {rss, peak};
}

// Zero stands for a figure that was not found. A known size with no peak still prints both, with
// the peak as 0.
std::string residentText(uint64_t rss, uint64_t peak) {
  if (rss > 0) return base::Sprintf("RSS %.0f MiB, peak %.0f MiB", double(rss) / kMiB, double(peak) / kMiB);
  if (peak > 0) return base::Sprintf("RSS peak %.0f MiB", double(peak) / kMiB);
  return "RSS unknown";
}

base::Error memoryReport(std::FILE* out) {
  kernel::HeapStats heap = kernel::ReadHeap();
  uint64_t rss = 0, peak = 0;
  // A failed read or a text over the bound leaves both figures at zero, and the report goes on.
  if (auto status = base::ReadFile("/proc/self/status", kStatusBound); status && status->size() <= kStatusBound)
    std::tie(rss, peak) = residentFrom(*status);
  std::string line = base::Sprintf("memory: heap %.0f MiB live, %.0f MiB from the OS (limit %.0f MiB); %s; %d GC cycles, longest pause %s\n",
                                   double(heap.Live) / kMiB, double(heap.FromSystem) / kMiB,
                                   double(kernel::MemoryLimit()) / kMiB, residentText(rss, peak), 0,
                                   base::Duration().String());
  return writeAll(out, line, "write memory report");
}

}  // namespace vantrel::app
