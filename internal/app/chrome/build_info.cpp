// Kept apart so that a new build date recompiles only this file.
#include <string>

#include "modules/self/module.h"

#include "internal/app/chrome/version.h"

#ifndef VANTREL_RELEASE_VERSION
#define VANTREL_RELEASE_VERSION ""
#endif
#ifndef VANTREL_BUILD_DATE
#define VANTREL_BUILD_DATE ""
#endif

namespace vantrel::app {

// One version for the version line and the program's own module.
std::string appVersion() { return self::version(); }

namespace {
// Set by a test program before anything starts.
struct release {
  bool set = false;
  std::string version, date;
};
release& overridden() {
  static release r;
  return r;
}
}  // namespace

void useRelease(std::string version, std::string date) { overridden() = {true, std::move(version), std::move(date)}; }

// Without the fallbacks of appVersion.
std::string releaseVersion() { return overridden().set ? overridden().version : VANTREL_RELEASE_VERSION; }

namespace {
bool digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; i++)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}
}  // namespace

std::string buildDate() {
  std::string d = overridden().set ? overridden().date : VANTREL_BUILD_DATE;
  if (d.size() != 10 || !digits(d, 0, 4) || d[4] != '-' || !digits(d, 5, 2) || d[7] != '-' || !digits(d, 8, 2))
    return "";
  int month = std::stoi(d.substr(5, 2)), day = std::stoi(d.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return "";
  return d;
}

}  // namespace vantrel::app
