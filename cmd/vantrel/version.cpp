/*
 * Builds the version text of the strip, handles clicks on it and opens the updates view when
 * modules are missing. stripVersion takes the state from versionStatus and the name from
 * releaseName, and appendVersionText joins them. The last state is kept, so the text is rebuilt
 * when that state changes.
 */
#include "cmd/vantrel/version.h"

#include "cmd/vantrel/app.h"
#include "cmd/vantrel/world.h"

namespace vantrel::app {

std::string releaseName(const std::string& version, const std::string& date) {
  if (!version.empty()) return "Vantrel " + version;
  if (!date.empty()) return "Vantrel, built " + date;
  return "Vantrel development build";
}

// An installed release waiting for a restart comes first, even with checks off or no build date,
// and hides a newer one. OK needs an index fetched or held; until then the level stays at its
// default.
versionState versionStatus(updateNotices& n, bool hasBuildDate, bool checks) {
  versionState st;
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


// ---- the application's side ----

void app::stripVersion() {
  if (!world) return;
  versionState st = versionStatus(*notices, !buildDate().empty(), config.Updates.Check);
  // The test for an empty text makes the first call build it even when the state equals the
  // default one.
  if (st == version && !strip.Version.empty()) return;
  version = st;
  strip.Version.clear();
  appendVersionText(strip.Version, releaseName(releaseVersion(), buildDate()), st);
  strip.VersionLevel = st.level;
}

bool app::versionClick(const input::Event& ev) {
  if (ev.Kind != input::Kind::PointerDown || ev.Button != 1 || !pane_->chrome) return false;
  if (!pane_->chrome->VersionHit(draw::Point{ev.Pos.X, ev.Pos.Y})) return false;
  hooks->toggleUpdates();
  return true;
}

bool app::askMissing() {
  pane& p = *pane_;
  if (askedMissing || !world || p.updates.open) return false;
  // Set before the search, so that finding nothing also counts as having asked.
  askedMissing = true;
  std::vector<missingModule> found = findMissing ? findMissing() : world->missingModules();
  if (found.empty()) return false;
  p.sources.Close();
  p.updates.open = true;
  p.updates.stale = true;
  p.updates.missing = std::move(found);
  return true;
}

}  // namespace vantrel::app
