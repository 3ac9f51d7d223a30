// The application's version text in the status strip and its missing-module
// question.
#include "internal/app/chrome/version.h"
#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/update/updates.h"

namespace vantrel::app {

void app::stripVersion() {
  if (!world) return;
  versionState st = versionStatus(*notices, !buildDate().empty(), config.Updates.Check);
  // The text is rebuilt only when the state differs from the last one. The emptiness test covers
  // the first call, when the state may equal the initial value although nothing has been written
  // yet.
  if (st == version && !strip.Version.empty()) return;
  version = st;
  strip.Version.clear();
  appendVersionText(strip.Version, releaseName(releaseVersion(), buildDate()), st);
  strip.VersionLevel = st.level;
}

bool app::versionClick(const input::Event& ev) {
  if (ev.Kind != input::Kind::PointerDown || ev.Button != 1 || !pane_->chrome) return false;
  if (!pane_->chrome->VersionHit(draw::Point{ev.Pos.X, ev.Pos.Y})) return false;
  if (auto* u = updater()) u->toggleUpdates();
  hooks->toggleUpdates();
  return true;
}

bool app::askMissing() {
  pane& p = *pane_;
  // These early returns leave askedMissing unset, so the question is put off while there is no
  // world or the panel is open. Past this point it is marked as asked before the search, and an
  // empty result is not searched again.
  if (askedMissing || !world || p.updates.open) return false;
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
