/*
 * Builds a pane with its camera, lenses and stage, and keeps the camera, data feeds and motion
 * setting in step afterwards. make has to come first, since the other methods use the camera and
 * stage it creates. fitCamera gives the camera its frame from content, and frameNew then fits new
 * placements into that frame, remembering the last framing so that small layout changes do not
 * move the view. useFeed replaces the feeds and stop closes them.
 */
#include "internal/app/pane/pane.h"

#include <algorithm>
#include <cmath>

#include "internal/app/feeds/event_feed.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/lens/detail/detail.h"
#include "internal/lens/geo/geo.h"
#include "internal/lens/grid/grid.h"
#include "internal/layout/layout.h"
#include "internal/lens/topology/pane.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/scene/camera.h"
#include "internal/theme/theme.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

namespace {
constexpr float kLensBar = 26, kBottomBars = 74;
// The share of the frame a fitted placement fills.
constexpr double kFill = 0.85;
// The most cells a grid's feed ranks.
constexpr int64_t kTopCells = 500;
// A new placement is framed again only when its fitted view moves or zooms
// by more than this share of the view, or when part of it would leave the
// view: a settling layout that only shuffles a few nodes keeps the camera
// (and the window) still.
constexpr double kReframe = 0.1;
}  // namespace

pane::~pane() = default;

base::Result<std::unique_ptr<pane>> pane::make(const theme::Theme& th, text::Source* txt) {
  std::unique_ptr<pane> p(new pane());
  // Made before the lenses, because the topology lens takes a pointer to this camera.
  p->cam = std::make_unique<scene::Camera>(scene::NewCamera({.Stiffness = th.Motion.CameraSpring}));
  for (const char* name : kLensNames) {
    std::shared_ptr<lens::Lens> l;
    if (std::string_view(name) == "topology") {
      auto t = std::make_shared<topology::Pane>(p->cam.get(), txt, &th.Motion);
      p->topo = t.get();
      l = std::move(t);
    } else if (auto made = metricLens(name, txt, *p)) {
      l = std::move(made);
    } else if (std::string_view(name) == "detail" && (l = newDetail(txt, p->detail))) {
    } else if (std::string_view(name) == "geo" && (l = newGeo(txt, th, *p))) {
    } else {
      l = std::make_shared<blankLens>();
    }
    if (base::Error err = p->lenses.Add(name, std::move(l))) return base::Fail(err);
  }
  p->stage = std::make_unique<lens::Stage>(*p->lenses.Get("topology"));
  return p;
}

// With the lens bar shown, h 700 and a spacing of 8, the content starts at 26 and is 700 - 26 -
// (74 + 16) = 584 high.
draw::Rect pane::content(const theme::Theme& th) const {
  float top = ui.lensBar ? kLensBar : 0;
  return {0, top, w, h - top - (kBottomBars + 2 * th.Spacing.S)};
}

void pane::fitCamera(const theme::Theme& th) {
  draw::Rect c = content(th);
  cam->SetViewport(c.W, c.H);
  cam->SetFrame({0, 0, c.W, c.H});
}

void pane::frameNew() {
  const auto& placed = view.Placement;
  if (moved || !waiting.Anchors[0].Ref.empty() || !topo || !placed || placed == framed_ || placed->Len() == 0) return;
  auto [fw, fh] = cam->FrameSize();
  if (fw <= 0 || fh <= 0) return;
  layout::Vec p0 = placed->At(0);
  double minX = p0.X, minY = p0.Y, maxX = p0.X, maxY = p0.Y;
  for (int64_t i = 1; i < placed->Len(); i++) {
    layout::Vec q = placed->At(i);
    minX = std::min(minX, q.X), minY = std::min(minY, q.Y);
    maxX = std::max(maxX, q.X), maxY = std::max(maxY, q.Y);
  }
  // At least 1 each way, so a single node or a straight line of nodes does not divide by zero.
  double bw = std::max(maxX - minX, 1.0), bh = std::max(maxY - minY, 1.0);
  // The zoom is a natural logarithm, and the tighter side decides. A frame of 1000 by 700 over
  // bounds of 500 by 700 gives min(2, 1) * 0.85, so z is log(0.85), about -0.16.
  double z = std::log(std::min(fw / bw, fh / bh) * kFill);
  double cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
  framed_ = placed;
  if (shown_) {
    // The world extent the last framing shows.
    double vw = fw / std::exp(home_.z), vh = fh / std::exp(home_.z);
    bool leaves = minX < home_.cx - vw / 2 || maxX > home_.cx + vw / 2 || minY < home_.cy - vh / 2 ||
                  maxY > home_.cy + vh / 2;
    bool shifts = std::abs(cx - home_.cx) > kReframe * vw || std::abs(cy - home_.cy) > kReframe * vh ||
                  std::abs(z - home_.z) > std::log1p(kReframe);
    // framed_ is set already, so this placement is not measured again, while home_ still holds the
    // framing that later ones are compared with.
    if (!leaves && !shifts) return;
  }
  home_ = {cx, cy, z};
  scene::Place home = cam->FrameAt({cx, cy}, z);
  topo->Field().SetHome({{home.Center.X, home.Center.Y}, home.LogZoom});
  if (!shown_) cam->JumpTo(home);
  else if (!(cam->Target() == home)) cam->FlyTo(home, 0);
  shown_ = true;
}

void pane::useFeed(const std::shared_ptr<seriesFeed>& base, bool first) {
  // The old feeds are closed before their pointers are replaced. One pane takes base itself as
  // series and the others a sibling; a null base leaves them all null.
  stop();
  auto sibling = [&]() -> std::shared_ptr<seriesFeed> { return base ? base->sibling() : nullptr; };
  series = first ? base : sibling();
  lanes = sibling();
  cells = sibling();
  sizes = sibling();
  cmpFeeds[0] = sibling();
  cmpFeeds[1] = sibling();
  if (cells) cells->setTop(kTopCells);
  events.reset();
  if (base) events = std::make_unique<eventFeed>(base->instances(), base->held(), base->logger());
}

void pane::stop() {
  for (seriesFeed* f : {series.get(), lanes.get(), cells.get(), sizes.get(), cmpFeeds[0].get(), cmpFeeds[1].get()})
    if (f) f->close();
  if (events) events->stop();
}

void pane::setReduceMotion(bool on) {
  cam->SetReduceMotion(on);
  stage->SetReduceMotion(on);
  if (topo) topo->Topology().SetReduceMotion(on);
  if (detail) detail->Detail().SetReduceMotion(on);
  if (grid) grid->SetReduceMotion(on);
  if (treemap) treemap->SetReduceMotion(on);
  if (geo) geo->SetReduceMotion(on);
  // These setters reach lenses that the pane holds no typed pointer for here, or that registered
  // themselves in metricLens.
  for (const auto& set : motion) set(on);
}

}  // namespace vantrel::app
