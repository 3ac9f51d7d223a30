/*
 * Builds a window's pane and keeps its camera fitted to the space between the bars. make needs the
 * camera first, because the topology lens takes a pointer to it, and the stage last, because it
 * starts on a registered lens. After that the camera must have a size, which fitCamera gives it,
 * before frameNew can frame a placement.
 */
#include "cmd/vantrel/pane.h"

#include <algorithm>
#include <cmath>

#include "cmd/vantrel/series_feed.h"
#include "internal/layout/layout.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"
#include "internal/theme/theme.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

namespace {
constexpr float kLensBar = 26, kBottomBars = 74;
// The share of the frame a fitted placement fills.
constexpr double kFill = 0.85;
}  // namespace

// Defined here, where the types the header only declares are complete, as its unique_ptr members
// need.
pane::~pane() = default;

base::Result<std::unique_ptr<pane>> pane::make(const theme::Theme& th, text::Source* txt) {
  std::unique_ptr<pane> p(new pane());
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
    } else {
      l = std::make_shared<blankLens>();
    }
    if (base::Error err = p->lenses.Add(name, std::move(l))) return base::Fail(err);
  }
  p->stage = std::make_unique<lens::Stage>(*p->lenses.Get("topology"));
  return p;
}

draw::Rect pane::content(const theme::Theme& th) const {
  float top = ui.lensBar ? kLensBar : 0;
  // With the lens bar shown, a height of 800 and a Spacing.S of 8, the lens gets 800 - 26 - 90 =
  // 684.
  return {0, top, w, h - top - (kBottomBars + 2 * th.Spacing.S)};
}

void pane::fitCamera(const theme::Theme& th) {
  draw::Rect c = content(th);
  cam->SetViewport(c.W, c.H);
  cam->SetFrame({0, 0, c.W, c.H});
}

void pane::frameNew() {
  const auto& placed = view.Placement;
  if (moved || !topo || !placed || placed == framed_ || placed->Len() == 0) return;
  auto [fw, fh] = cam->FrameSize();
  // framed_ stays as it was, so the same placement is tried again once the camera has a size.
  if (fw <= 0 || fh <= 0) return;
  layout::Vec p0 = placed->At(0);
  double minX = p0.X, minY = p0.Y, maxX = p0.X, maxY = p0.Y;
  for (int64_t i = 1; i < placed->Len(); i++) {
    layout::Vec q = placed->At(i);
    minX = std::min(minX, q.X), minY = std::min(minY, q.Y);
    maxX = std::max(maxX, q.X), maxY = std::max(maxY, q.Y);
  }
  // A single entity, or a row of them, has no extent on some axis; the floor of 1 keeps the
  // division below finite.
  double bw = std::max(maxX - minX, 1.0), bh = std::max(maxY - minY, 1.0);
  // The zoom is a natural logarithm: a 2000 by 600 placement in a 1000 by 600 frame gives min(0.5,
  // 1) * 0.85 = 0.425, so about -0.86.
  double z = std::log(std::min(fw / bw, fh / bh) * kFill);
  scene::Place home = cam->FrameAt({(minX + maxX) / 2, (minY + maxY) / 2}, z);
  topo->Field().SetHome({{home.Center.X, home.Center.Y}, home.LogZoom});
  if (!shown_) cam->JumpTo(home);
  else if (!(cam->Target() == home)) cam->FlyTo(home, 0);
  framed_ = placed;
  shown_ = true;
}

}  // namespace vantrel::app
