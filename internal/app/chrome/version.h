#pragma once
// The version text at the right of the status strip, with the status colour
// that says whether a newer release is out or an installed one waits for a
// restart; and where those answers come from. Until the update machinery
// exists, notices answers that nothing was fetched, held or installed.
//
// Threads: the main thread only.
#include <string>

#include "sdk/model/record.h"

namespace vantrel::app {

struct versionState {
  std::string newer;
  std::string installed;
  model::StatusLevel level = model::StatusLevel::Unknown;
  bool operator==(const versionState&) const = default;
};

// What the update machinery knows; every answer "none" by default.
class updateNotices {
 public:
  virtual ~updateNotices() = default;
  // The version of a release installed and waiting for a restart, or "".
  virtual std::string installed() { return ""; }
  // The version of a newer release for this platform in the held index, or "".
  virtual std::string newerApp() { return ""; }
  // The index was fetched during this run.
  virtual bool fetched() { return false; }
  // The held signed index's sequence number, 0 when none is held.
  virtual int64_t heldSequence() { return 0; }
};

// The release version and build date set when the program was built ("" when
// not set; a date only as year-month-day).
std::string releaseVersion();
std::string buildDate();
// Replaces both for the rest of the process (test programs, at start).
void useRelease(std::string version, std::string date);
// The release version set at build time, else the program's own version,
// else "(devel)".
std::string appVersion();

// "Vantrel 1.2.3", "Vantrel, built 2026-12-01" or "Vantrel development build".
std::string releaseName(const std::string& version, const std::string& date);
// The status, first match wins; checks is the configuration's updates.check.
versionState versionStatus(updateNotices& n, bool hasBuildDate, bool checks);
// The strip text for a status.
void appendVersionText(std::string& out, const std::string& name, const versionState& st);

}  // namespace vantrel::app
