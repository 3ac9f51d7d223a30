// The pointer on the world view: a press and release within 4 units is a
// click (focus, select with Shift, open, drill, expand), the side buttons
// go back and forward, and what the pointer rests on is the hover that the
// lenses emphasise and the peek card shows. Focus, selection, opening,
// lens switching and unfocus, each a visit of a new place.
#include <algorithm>
#include <cmath>

#include "internal/app/app/app.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/topology/pane.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

namespace {
// Turns pointer events into clicks, hover changes and navigation for the current pane. point()
// tracks the pointer and passes a short press to click(), which picks an action from the front
// lens, the Shift key and what was hit. Focus, opening, drilling and lens switching each build a
// nav::Place and hand it to visit(), while the selection is changed directly and followed by
// updateLenses(). The hover is recomputed after each event, so it also follows whatever a click
// just changed.
constexpr float kClick = 4;     // the most a click travels, exclusive
constexpr float kLensBarHeight = 26;  // the lens bar's height
}  // namespace

// Travel is the length of the path while pressed, not the distance from press to release: moving 2
// units right and 2 back gives 4, which is no longer a click.
void app::point(const input::Event& ev) {
  pointer& ptr = pane_->ptr;
  switch (ev.Kind) {
    case input::Kind::PointerMove:
      if (ptr.pressed) ptr.travel += std::hypot(ev.Pos.X - ptr.pos.X, ev.Pos.Y - ptr.pos.Y);
      ptr.pos = {ev.Pos.X, ev.Pos.Y};
      ptr.in = true;
      break;
    case input::Kind::PointerDown: press(ev); break;
    case input::Kind::PointerUp:
      if (ev.Button == 1 && ptr.pressed) {
        // Cleared before click() runs, because updateHover() below shows no hover while the button
        // is held.
        ptr.pressed = false;
        if (ptr.travel < kClick) click(ev.Mods, ev.Pos.X, ev.Pos.Y);
      }
      break;
    case input::Kind::PointerLeave: ptr.in = false; break;
    default: break;
  }
  updateHover();
}

// Only button 1 starts a press; the navigation buttons act at once on the way down and leave the
// press state alone.
void app::press(const input::Event& ev) {
  pointer& ptr = pane_->ptr;
  switch (ev.Button) {
    case 1:
      ptr.pos = {ev.Pos.X, ev.Pos.Y};
      ptr.pressed = true;
      // Each press measures from zero, so an earlier drag cannot spoil the next click.
      ptr.travel = 0;
      break;
    case 3:
    case 4: back(); break;
    case 5: forward(); break;
    default: break;
  }
}

void app::click(input::Mod mods, float x, float y) {
  pane& p = *pane_;
  std::optional<model::EntityRef> hit = p.stage->Hit({x, y});
  const std::string& front = p.lensName();
  if (front == "detail") {
    // The entity already in focus is what detail shows, so a click on it does nothing.
    if (hit && !(*hit == p.focus)) openOn(*hit);
    return;
  }
  if (front == "compare") {
    if (hit) leaveCompare(*hit);
    return;
  }
  // Shift over empty ground also returns here, so a missed Shift click keeps the selection and
  // focus.
  if (mods & input::ModShift) {
    if (hit) toggleSelected(*hit);
    return;
  }
  if (!hit) {
    // A group or treemap cell that takes the click keeps the selection; only a click that nothing
    // takes goes on to clear it.
    if (openAt(x, y)) return;
    selected.clear();
    (void)unfocus();
  } else if (*hit == p.focus) {
    (void)open();
  } else {
    selected.clear();
    focusOn(*hit);
  }
}

// Looks for one target in a fixed order: event mark, entity, flow, then group. Each lookup runs
// only if those before it found nothing, so at most one kind is set.
void app::updateHover() {
  pane& p = *pane_;
  const pointer& ptr = p.ptr;
  hover& was = p.hov;
  // The next hover, built in place of the scratch so nothing allocates.
  model::EntityRef ref;
  const model::Event* ev = nullptr;
  lens::Flow band;
  bool onFlow = false;
  model::EntityRef lead;
  int64_t count = 0;
  // When this is false the lookups are skipped and the blank values below clear the old hover.
  // With the lens bar shown, y = 25 is on the bar and y = 26 is on the world.
  bool open = ptr.in && !ptr.pressed && !hooks->paletteOpen() && !(p.ui.lensBar && ptr.pos.Y < kLensBarHeight);
  if (open) {
    const lens::Stage& s = *p.stage;
    ev = s.Mark(ptr.pos);
    if (!ev)
      if (auto hit = s.Hit(ptr.pos)) ref = std::move(*hit);
    if (!ev && ref.empty())
      if (auto f = s.Flow(ptr.pos)) band = std::move(*f), onFlow = true;
    if (!ev && ref.empty() && !onFlow)
      if (auto g = s.Group(ptr.pos)) lead = g->Lead(), count = int64_t(g->Size());
  }
  // An unchanged target returns before the time is reset, so small moves over one entity do not
  // restart it. The count is compared too: a group growing from 5 to 6 under the same lead is a
  // new hover.
  if (ref == was.ref && ev == was.ev && onFlow == was.onFlow && band.From == was.flow.From &&
      band.To == was.flow.To && lead == was.lead && count == was.count)
    return;
  was.ref = std::move(ref);
  was.ev = ev;
  was.flow = std::move(band);
  was.onFlow = onFlow;
  was.lead = std::move(lead);
  was.count = count;
  was.since = clock->Steady();
  // Reads was.ref, since the local ref has been moved from. An empty ref takes the emphasis off
  // the lens.
  if (p.grid) p.grid->SetHover(was.ref);
  if (p.topo) p.topo->Topology().SetHover(was.ref);
}

// Keeps each entity in the selection at most once and in the order it was picked.
void app::toggleSelected(const model::EntityRef& ref) {
  auto it = std::find(selected.begin(), selected.end(), ref);
  if (it != selected.end()) selected.erase(it);
  else selected.push_back(ref);
  updateLenses();
}

namespace {

// A place of the lens with only the camera, focus, window and filter.
nav::Place bare(std::string lens, const scene::Place& cam, const model::EntityRef& focus, const timewin::Window& win,
                const std::string& filter) {
  // Root and RootKind keep their defaults, so unlike a place copied from here() this one carries
  // no drilled root.
  nav::Place to;
  to.Lens = std::move(lens);
  to.Camera = cam;
  to.Focus = focus;
  to.Window = win;
  to.Filter = filter;
  return to;
}

}  // namespace

void app::focusOn(const model::EntityRef& ref) {
  auto cam = ops->focusPlace(*pane_, ref);
  // Without a camera place for the entity there is no visit, and the focus stays as it was.
  if (!cam) return;
  visit(bare(pane_->lensName(), *cam, ref, win, pane_->filterText));
}

// Tries drillFocus() first and opens detail only when that declines; with no focus it leaves a
// hint in the note instead of an error.
base::Error app::open() {
  pane& p = *pane_;
  if (p.lensName() == "detail") return {};
  if (drillFocus()) return {};
  if (p.focus.empty()) {
    p.note = "Detail shows the focus: click an entity, or find one with ";
    if (keys) p.note += keys->Keys({"palette.open"});
    return {};
  }
  openOn(p.focus);
  return {};
}

void app::openOn(const model::EntityRef& ref) {
  // Opening must work even for an entity without a camera place, so the camera's current target
  // stands in, where focusOn() would give up.
  scene::Place cam = ops->focusPlace(*pane_, ref).value_or(pane_->cam->Target());
  visit(bare("detail", cam, ref, win, pane_->filterText));
}

base::Error app::switchTo(std::string_view name) {
  if (pane_->lensName() == name) return {};
  // Detail needs a focus, so it goes through open() and its checks rather than straight to a
  // visit.
  if (name == "detail") return open();
  nav::Place to = here();
  to.Lens = std::string(name);
  if (name == "topology")
    if (auto cam = frameSelection()) to.Camera = *cam;
  visit(to);
  return {};
}

// Gives a camera only for a non-empty selection that the topology can fit; otherwise switchTo()
// keeps the present camera.
std::optional<scene::Place> app::frameSelection() {
  if (selected.empty() || !pane_->topo) return std::nullopt;
  std::vector<model::EntityRef> refs;
  refs.reserve(selected.size() + 1);
  const model::EntityRef& f = pane_->focus;
  // The focus joins the frame once: focus A with B and C selected fits A, B, C, while focus B with
  // B and C selected fits just those two.
  if (!f.empty() && std::find(selected.begin(), selected.end(), f) == selected.end()) refs.push_back(f);
  refs.insert(refs.end(), selected.begin(), selected.end());
  auto [cam, ok] = pane_->topo->Topology().FitRefs(refs);
  if (!ok) return std::nullopt;
  return cam;
}

// Steps back one layer per call: first out of detail or compare, then the focus, the selection and
// the filter.
base::Error app::unfocus() {
  pane& p = *pane_;
  const std::string& front = p.lensName();
  if (front == "detail" || front == "compare") {
    nav::Place to = here();
    to.Lens = p.stage->Back().Name;
    visit(to);
  } else if (!p.focus.empty()) {
    clearFocus();
  } else if (!selected.empty()) {
    selected.clear();
    updateLenses();
  } else if (!p.filterText.empty()) {
    filterTo("");
  } else {
    // Nothing is left to clear here, but click() may have just emptied the selection without
    // telling the lenses.
    updateLenses();
  }
  return {};
}

void app::clearFocus() {
  if (pane_->focus.empty()) return;
  nav::Place to = here();
  to.Focus = model::EntityRef();
  visit(to);
}

// Starts from here() so that only the root and its kind change in the visited place.
void app::drill(const model::EntityRef& root, const model::Kind& kind) {
  nav::Place to = here();
  to.Root = root;
  to.RootKind = kind;
  visit(to);
}

// Tells click() whether the spot was taken; false lets the click count as one on empty ground.
bool app::openAt(float x, float y) {
  const std::string& front = pane_->lensName();
  if (front == "geo") return expandAt(x, y);
  if (front == "treemap") return drillAt(x, y);
  return false;
}

bool app::expandAt(float x, float y) {
  pane& p = *pane_;
  auto g = p.stage->Group({x, y});
  // Expand is an optional callback, so it is tested before the call.
  if (!g || !p.geoCalls.Expand) return false;
  p.geoCalls.Expand(*g);
  return true;
}

bool app::drillAt(float x, float y) {
  pane& p = *pane_;
  if (!p.treemap) return false;
  auto t = p.treemap->Target({x, y});
  if (!t) return false;
  drill(t->Ref, t->Kind);
  return true;
}

}  // namespace vantrel::app
