/*
 * Parses a process's CPU ticks and per-thread sleep counts out of /proc; what cannot be read adds
 * nothing.
 */
#include "base/testing/procstat.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vantrel::base {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

ProcUsage UsageOf(pid_t pid) {
  ProcUsage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = slurp(proc + "/stat");
  // The command name in parentheses may itself hold blanks and ')', so counting starts after the
  // last one, at field 3; fields 14 and 15 are user and system time.
  if (size_t at = stat.rfind(')'); at != std::string::npos) {
    std::istringstream in(stat.substr(at + 2));
    std::string f;
    for (int i = 3; i <= 15 && in >> f; i++)
      if (i == 14 || i == 15) u.ticks += std::stol(f);
  }
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::string status = slurp(t.path() / "status");
    // The leading newline keeps nonvoluntary_ctxt_switches from matching; the 25 below is the
    // pattern's length.
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at == std::string::npos) continue;
    long n = std::atol(status.c_str() + at + 25);
    u.sleeps += n;
    if (t.path().filename() == std::to_string(pid)) u.mainSleeps = n;
  }
  return u;
}

}  // namespace vantrel::base
