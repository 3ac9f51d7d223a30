// The lens bar across the top of every window: its entries from the key map,
// the entry in front and the dimmed Detail, a press that switches lens; and
// the link and line modes that "view.links" cycles.
#include <algorithm>

#include "internal/app/app/app.h"
#include "internal/app/pane/pane.h"
#include "internal/lens/geo/geo.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

namespace {

struct lensRow {
  const char* lens;
  const char* name;
  const char* command;
};

// The order is shared: barEntries builds one entry per row, and drawLensBar and lensBarClick use
// the same index into both, so reordering here moves an entry and its command together.
constexpr lensRow kLensBar[] = {
    {"topology", "Topology", "lens.topology"}, {"timeline", "Timeline", "lens.timeline"},
    {"grid", "Grid", "lens.grid"},             {"stream", "Stream", "lens.stream"},
    {"detail", "Detail", "lens.detail"},       {"treemap", "Treemap", "lens.treemap"},
    {"flow", "Flow", "lens.flow"},             {"geo", "Geo", "lens.geo"},
};

constexpr const char* kLinkModes[] = {"groups", "focus", "all"};
constexpr const char* kLinkNotes[] = {"links: groups, those between groups drawn from what is hovered or focused",
                                      "links: focus, drawn only from what is hovered or focused",
                                      "links: all, every one drawn"};
// The positions are cast to geolens::LineMode in geoOf, so this order must match that enum; the
// first name is also the fallback for an unknown one. kTrailModes is tied to TrailMode in the same
// way.
constexpr const char* kLineModes[] = {"all", "selection", "off"};
constexpr const char* kLineNotes[] = {"lines: all, every one drawn", "lines: selection, only the focus's and selection's",
                                      "lines: off, none drawn"};
constexpr const char* kTrailModes[] = {"selection", "all", "off"};

// The index of name among modes; −1 when absent.
template <size_t N>
int modeIndex(const char* const (&modes)[N], std::string_view name) {
  for (size_t i = 0; i < N; i++)
    if (name == modes[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::vector<ui::LensEntry> barEntries(const command::Keymap& km) {
  std::vector<ui::LensEntry> out;
  for (const lensRow& r : kLensBar) out.push_back({km.Keys({r.command}), r.name, false});
  return out;
}

void app::drawLensBar(ui::UI& u) {
  pane& p = *pane_;
  int active = -1;
  // Bounded by both lengths, as the entries are filled elsewhere and may be fewer than the rows.
  for (size_t i = 0; i < std::size(kLensBar) && i < lensBar_.Entries.size(); i++) {
    if (p.lensName() == kLensBar[i].lens) active = static_cast<int>(i);
    lensBar_.Entries[i].Dim = std::string_view(kLensBar[i].lens) == "detail" && p.focus.empty();
  }
  // Drawn hidden too: the bar's hit rectangles are cleared.
  u.DrawLensBar(lensBar_, active);
}

bool app::lensBarClick(const input::Event& ev) {
  pane& p = *pane_;
  if (!p.chrome || ev.Kind != input::Kind::PointerDown || ev.Button != 1) return false;
  if (ev.Pos.Y >= p.chrome->Top()) return false;
  auto [i, in] = p.chrome->LensBarHit(draw::Point{ev.Pos.X, ev.Pos.Y});
  if (!in) return false;
  // A hit may carry an index outside the table; it runs nothing but still counts as taken, so the
  // press goes no further.
  if (i >= 0 && static_cast<size_t>(i) < std::size(kLensBar)) (void)runCommand(kLensBar[i].command, {});
  return true;
}

void app::useGeo(const kernel::Geo& g) {
  // The configuration is kept along with the panes because cycleLinks reads the present mode from
  // it.
  config.Geo = g;
  for (auto& p : panes) geoOf(*p, g);
}

void app::geoOf(pane& p, const kernel::Geo& g) {
  // An unknown name gives −1, which max turns into 0, the first mode. The indices are stored even
  // when the pane has no map.
  p.geoLines = std::max(modeIndex(kLineModes, g.Lines), 0);
  p.geoTrails = std::max(modeIndex(kTrailModes, g.Trails), 0);
  if (!p.geo) return;
  p.geo->SetLines(static_cast<geolens::LineMode>(p.geoLines));
  p.geo->SetTrails(static_cast<geolens::TrailMode>(p.geoTrails));
}

void app::cycleLinks() {
  if (pane_->lensName() == "geo") {
    // From "off", index 2, the next is 3 % 3 = 0, "all". An unknown name gives −1 and so also
    // starts at "all".
    int i = (modeIndex(kLineModes, config.Geo.Lines) + 1) % 3;
    kernel::Geo g = config.Geo;
    g.Lines = kLineModes[i];
    useGeo(g);
    pane_->note = kLineNotes[i];
    return;
  }
  int i = (modeIndex(kLinkModes, config.Topology.Links) + 1) % 3;
  kernel::Topology t = config.Topology;
  t.Links = kLinkModes[i];
  // Goes through useTopology with a changed copy, as the geo branch does through useGeo, so the
  // mode is applied as well as stored.
  useTopology(t);
  pane_->note = kLinkNotes[i];
}

}  // namespace vantrel::app
