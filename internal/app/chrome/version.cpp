/*
 * Builds the version text in two steps: versionStatus picks one state from the update notices, and
 * appendVersionText adds at most one suffix for it to the name.
 */
#include "internal/app/chrome/version.h"

#include "internal/app/world/world.h"

namespace vantrel::app {

std::string releaseName(const std::string& version, const std::string& date) {
  if (!version.empty()) return "Vantrel " + version;
  if (!date.empty()) return "Vantrel, built " + date;
  return "Vantrel development build";
}

versionState versionStatus(updateNotices& n, bool hasBuildDate, bool checks) {
  versionState st;
  // Asked before the settings are looked at, so an installed release calls for its restart even
  // with update checks off.
  if (std::string in = n.installed(); !in.empty()) {
    st.installed = std::move(in);
    st.level = model::StatusLevel::Warn;
    return st;
  }
  if (!hasBuildDate || !checks) return st;
  if (std::string newer = n.newerApp(); !newer.empty()) {
    st.newer = std::move(newer);
    st.level = model::StatusLevel::Warn;
    return st;
  }
  // An index held without a fetch in this run is enough for OK; with neither, the level stays
  // Unknown.
  if (n.fetched() || n.heldSequence() > 0) st.level = model::StatusLevel::OK;
  return st;
}

void appendVersionText(std::string& out, const std::string& name, const versionState& st) {
  out.append(name);
  if (!st.installed.empty()) {
    out.append("; restart for ").append(st.installed);
  } else if (!st.newer.empty()) {
    out.append("; ").append(st.newer).append(" is out");
  }
}

}  // namespace vantrel::app
