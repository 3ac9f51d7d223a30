// The module dots, the panels' per-tick rebuild, the status strip's content
// and the chrome a window draws over its lens.
#include <cstdio>
#include <optional>

#include "base/alloc_hook.h"
#include "internal/app/app/app.h"
#include "internal/app/app/observing.h"
#include "internal/app/world/world.h"
#include "internal/control/acting/acting.h"
#include "internal/draw/list.h"
#include "internal/lens/geo/geo.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"
#include "sdk/data/filter.h"
#include "sdk/units/units.h"

namespace vantrel::app {

namespace {
// Four bytes, not three characters: the middle dot takes two in UTF-8, and status trims its
// trailing separator by this byte size.
constexpr std::string_view kSep = " \xc2\xb7 ";  // " · "
constexpr std::string_view kTimes = "\xc3\x97";  // "×"
}  // namespace

// The precision follows the size, so the text stays short at either end: 1234.6 gives "1235×",
// 56.78 gives "56.8×", 1.5 gives "1.50×" and 0.00456 gives "0.00456×".
void appendZoom(std::string& out, double z) {
  char buf[32];
  int n;
  if (z >= 1000)
    n = std::snprintf(buf, sizeof buf, "%.0f", z);
  else if (z >= 10 || z < 0.01)
    n = std::snprintf(buf, sizeof buf, "%.3g", z);
  else
    n = std::snprintf(buf, sizeof buf, "%.2f", z);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  out.append(kTimes);
}

// Each rebuild runs into its own local before the results are joined; a chain of || over the calls
// would skip the later ones once one had changed.
bool app::syncPanels(bool changed) {
  bool s = updateSources(changed);
  bool u = updateUpdates();
  bool h = hooks->updateUpdates();
  return s || u || h;
}

// Fills scratch and compares it with the dots last shown, so an unchanged tick leaves every pane
// alone. The swap keeps both buffers for reuse.
bool app::redot() {
  base::AllocTag watched(base::AllocPath::Change);
  if (!world) return false;
  world->dots(scratch);
  if (scratch == dots) return false;
  std::swap(dots, scratch);
  stale.clear();
  for (const ui::ModuleDot& d : dots)
    if (d.State != ui::ModuleState::Live && !d.Off && !d.Locked) stale.emplace_back(d.Name);
  for (auto& p : panes) {
    if (p->staleShown == stale) continue;
    p->staleShown = stale;
    p->staleMarks++;
    if (p->topo) p->topo->Topology().SetStale(p->staleShown);
  }
  return true;
}

// Builds into the member strip and returns a reference to it, so the next call overwrites what the
// last one gave. On the right each piece brings its own separator, as in "filter x · 3 of 12
// entities · zoom 1.50×".
const ui::Status& app::status(float scale) {
  pane& p = *pane_;
  ui::Status& st = strip;
  char num[32];
  st.Left.assign(driver);
  st.Left.append(kSep);
  int n = std::snprintf(num, sizeof num, "%.2f", static_cast<double>(scale));
  if (n > 0) st.Left.append(num, static_cast<size_t>(n));
  st.Left.append(kTimes);

  std::string& r = st.Right;
  r.clear();
  st.RightOutside.clear();
  // Counted in bytes of the note alone, without the separator after it: "bookmarks: bad" gives 14
  // here and the range {0, 14} below.
  st.RightLead = static_cast<int>(p.note.size());
  if (!p.note.empty()) {
    st.RightOutside.push_back({0, static_cast<int>(p.note.size())});
    r.append(p.note).append(kSep);
  }
  if (p.follows) {
    if (int64_t at = placeOf(p.follows); at > 0) {
      r.append("following window ");
      units::AppendCount(r, at);
      r.append(kSep);
    }
  }
  const lens::View& v = p.view;
  if (v.World) {
    if (v.Filter) {
      // Counting walks every entity, so it is done again only when the world or the filter differs
      // from the pair last counted.
      if (p.matched.world != v.World || p.matched.filter != v.Filter) {
        p.matched.world = v.World;
        p.matched.filter = v.Filter;
        p.matched.n = 0;
        v.World->Entities([&](const model::Entity& e) {
          if (v.Filter->Match(e)) p.matched.n++;
        });
      }
      r.append("filter ").append(p.filterText).append(kSep);
      units::AppendCount(r, p.matched.n);
      r.append(" of ");
    }
    units::AppendCount(r, v.World->Len());
    r.append(" entities");
  }
  // The zoom of the lens in front: the topology camera's, the map's over the
  // whole Earth; none for a lens without a camera.
  std::optional<double> zoom;
  if (p.stage->Front().Lens.get() == p.topo) zoom = p.cam->Zoom();
  else if (p.geo && p.stage->Front().Lens.get() == p.geo) zoom = p.geo->Magnification();
  if (zoom) {
    if (v.World) r.append(kSep);
    r.append("zoom ");
    appendZoom(r, *zoom);
  }
  // No piece after the note or the following window: no separator either.
  if (r.ends_with(kSep)) r.resize(r.size() - kSep.size());

  // Assigned in place: a warm frame allocates nothing.
  if (acts)
    st.Action.assign(acts->line);
  else
    st.Action.clear();
  st.ActionLevel = acts ? acts->level : model::StatusLevel::Unknown;
  st.Modules = dots;
  obs->news();
  stripVersion();
  return st;
}

}  // namespace vantrel::app
