// A window's place: taking it (here), showing one (show), and moving
// through the window's history (visit, back, forward, leaveCompare); the
// pane's feeds kept pointed at what it shows, and their arrivals handed to
// the lenses.
#include <algorithm>
#include <cmath>

#include "internal/app/app/app.h"
#include "internal/app/app/compare.h"
#include "internal/app/app/flowchoice.h"
#include "internal/app/feeds/event_feed.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/lens/detail/detail.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

namespace {

bool finite(const scene::Place& c) {
  return std::isfinite(c.Center.X) && std::isfinite(c.Center.Y) && std::isfinite(c.LogZoom);
}

}  // namespace

nav::Place app::here() const {
  const pane& p = *pane_;
  nav::Place at;
  at.Lens = p.lensName();
  at.Camera = p.cam->Target();
  at.Focus = p.focus;
  at.Window = win;
  at.Filter = p.filterText;
  at.Apart = p.apart;
  if (p.treemap) {
    treemap::Root r = p.treemap->Root();
    at.Root = r.Ref;
    at.RootKind = r.Kind;
  }
  if (at.Lens == "compare") {
    at.Other = p.other;
    at.Ago = p.ago;
    at.Swapped = p.swapped;
  }
  if (at.Lens == "flow") at.Flow = p.flow ? flowChoiceText(p) : hooks->flowChoice(*pane_);
  return at;
}

void app::show(const nav::Place& to) {
  pane& p = *pane_;
  // Asked of the lens in front before anything changes.
  draw::Point from = openFrom(to);
  p.focus = to.Focus;
  win = to.Window;
  p.apart = to.Apart;
  p.other = to.Other;
  p.ago = to.Ago;
  p.swapped = to.Swapped;
  useFilter(to.Filter);
  updateLenses();
  if (p.treemap) p.treemap->SetRoot({to.Root, to.RootKind});
  if (!to.Flow.empty()) {
    if (p.flow) wantFlowText(p, to.Flow);
    else hooks->wantFlow(p, to.Flow);
  }
  // A camera with a number that is not finite (a hand-edited or remote
  // place) leaves the camera where it is headed. A flight counts as a move:
  // new placements no longer frame over it.
  scene::Place cam = cameraFor(to);
  if (finite(cam) && !(cam == p.cam->Target())) {
    p.cam->FlyTo(cam, 0);
    p.moved = true;
  }
  // An unknown lens, a detail place without a focus and a comparison that
  // cannot be formed show the base lens.
  std::optional<lens::Entry> e = p.lenses.Get(to.Lens);
  if (!e || (to.Lens == "detail" && to.Focus.empty()) || (to.Lens == "compare" && !pairFor(*this, p, to)))
    e = p.stage->Back();
  p.stage->Show(*e, p.view, from);
  followBack();
  if (p.detail && p.detail->Detail().Opened()) openSeries(to.Focus);
  else if (p.series) p.series->close();
  p.poked = true;
}

void app::visit(const nav::Place& to) {
  pane_->history.Push(kept());
  show(to);
}

void app::back() {
  auto [to, ok] = pane_->history.Back(kept());
  if (ok) show(to);
}

void app::forward() {
  auto [to, ok] = pane_->history.Forward(kept());
  if (ok) show(to);
}

void app::leaveCompare(const model::EntityRef& ref) {
  nav::Place to = here();
  to.Lens = pane_->stage->Back().Name;
  to.Focus = ref;
  to.Other = model::EntityRef();
  to.Ago = base::Duration();
  to.Swapped = false;
  visit(to);
}

namespace {

// Follows the list unless it is the one followed (follow takes a copy).
void follow(seriesFeed* f, const std::vector<data::SeriesRef>& refs) {
  if (f && !(f->on() && f->refs() == refs)) f->follow(refs);
}

void close(seriesFeed* f) {
  if (f && f->on()) f->close();
}

}  // namespace

int64_t topCells(int64_t limit) { return std::min<int64_t>((std::clamp<int64_t>(limit, 0, 500) + 49) / 50 * 50, 500); }

void app::followBack() {
  pane& p = *pane_;
  const std::string& base = p.stage->Back().Name;
  if (base == "treemap" && p.treemap) follow(p.sizes.get(), p.treemap->Series());
  else close(p.sizes.get());
  if (base == "grid" && p.grid) {
    follow(p.cells.get(), p.grid->Series());
    close(p.lanes.get());
    return;
  }
  if (base == "timeline" && p.timeline.Entities) {
    if (p.lanes) p.lanes->openHeadlines(p.timeline.Entities());
    close(p.cells.get());
    return;
  }
  close(p.lanes.get());
  close(p.cells.get());
}

void app::openSeries(const model::EntityRef& ref) {
  pane& p = *pane_;
  if (!p.detail) return;
  detail::Lens& l = p.detail->Detail();
  if (!p.series) {
    l.SetSeries(ref, {});
    return;
  }
  const model::Groups& g = p.view.Merge;
  const std::vector<model::EntityRef>* members = g.Absent() ? nullptr : &g.Members(g.FaceOf(ref));
  if (members && !members->empty()) p.series->open(*members);
  else p.series->open(std::span(&ref, 1));
  // Nothing offered: the lens stops waiting at once.
  if (p.series->refs().empty()) l.SetSeries(ref, {});
}

bool app::pollSeries() {
  pane& p = *pane_;
  const std::string& base = p.stage->Back().Name;
  data::TimeWindow w = dataWindow();
  draw::Rect area = p.content(th);
  bool any = false;
  if (p.series) {
    detail::Lens* l = p.detail && p.detail->Detail().Opened() ? &p.detail->Detail() : nullptr;
    int64_t px = l ? l->SparkPixels(area, th.Spacing, p.scale) : 0;
    if (auto r = p.series->poll(w.From, w.To, px, win.Live); r && l) {
      l->SetSeries(l->Ref(), r->series);
      any = true;
    }
  }
  if (p.lanes) {
    bool shown = base == "timeline" && p.timeline.SparkPixels;
    int64_t px = shown ? p.timeline.SparkPixels(area, th, p.scale) : 0;
    if (auto r = p.lanes->poll(w.From, w.To, px, win.Live); r && shown) {
      if (p.timeline.SetSeries) p.timeline.SetSeries(r->series);
      any = true;
    }
  }
  if (p.cells) {
    bool shown = base == "grid" && p.grid;
    int64_t px = 0;
    if (shown) {
      p.cells->setTop(topCells(p.grid->Limit()));
      px = p.grid->SparkPixels(area, th, p.scale);
    }
    if (auto r = p.cells->poll(w.From, w.To, px, win.Live); r && shown) {
      grid::Load load = r->partial || r->failed ? grid::Load::LoadPartial
                        : r->ranked             ? grid::Load::LoadRanked
                                                : grid::Load::LoadComplete;
      p.grid->SetSeries(r->series, load);
      any = true;
    }
  }
  // Only the latest value of each tile counts.
  if (p.sizes) {
    if (auto r = p.sizes->poll(w.From, w.To, 16, win.Live); r && p.treemap) {
      p.treemap->SetSeries(r->series);
      any = true;
    }
  }
  if (pollCompare(*this, p)) any = true;
  return hooks->pollCompare(p) || any;
}

bool app::pollEvents() {
  pane& p = *pane_;
  if (!p.events) return false;
  bool wanted = p.stage->Back().Name == "stream" && !win.Live;
  data::TimeWindow w = dataWindow();
  auto [got, ok] = p.events->poll(w.From, w.To, wanted);
  if (!ok) return false;
  if (p.stream.SetEvents) p.stream.SetEvents(std::move(got));
  return true;
}

}  // namespace vantrel::app
