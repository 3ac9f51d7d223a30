/*
 * Draws placed entities as round fills over a background field and adapts the scene camera to the
 * interface that field drives. Update stores the snapshot and placement; Draw frames a new
 * placement if needed, then paints field and discs through one camera. Input goes to the field
 * through Handle, and whatever the field takes ends the automatic framing.
 */
#include "cmd/vantrel/discs.h"

#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/layout/layout.h"
#include "internal/theme/theme.h"

namespace vantrel::app {

namespace {
// The share of the frame a fitted box fills.
constexpr double kFill = 0.85;

// Levels without a case keep the Unknown colour; Crit and Down share Fail.
draw::Color colourOf(const theme::Theme& th, model::StatusLevel l) {
  const theme::Colour* c = &th.Status.Unknown;
  switch (l) {
    case model::StatusLevel::OK: c = &th.Status.OK; break;
    case model::StatusLevel::Warn: c = &th.Status.Warn; break;
    case model::StatusLevel::Crit:
    case model::StatusLevel::Down: c = &th.Status.Fail; break;
    default: break;
  }
  return {c->R, c->G, c->B, c->A};
}
}  // namespace

draw::Point viewCamera::Viewport() const {
  auto [w, h] = cam_.Viewport();
  return {w, h};
}

field::Box viewCamera::View() const {
  scene::Box b = cam_.View();
  return {b.MinX, b.MinY, b.MaxX, b.MaxY};
}

// Sides count as at least 1, so a single point does not divide by zero. The tighter axis decides:
// a 200 by 100 box in a 400 by 400 frame gives min(2, 4) x 0.85 = 1.7, a log zoom of about 0.53.
field::Place viewCamera::Fit(field::Box b) const {
  double w = std::max(b.MaxX - b.MinX, 1.0), h = std::max(b.MaxY - b.MinY, 1.0);
  auto [fw, fh] = cam_.FrameSize();
  double z = std::log(std::min(std::max(fw, 1.0) / w, std::max(fh, 1.0) / h) * kFill);
  scene::Place p = cam_.FrameAt({(b.MinX + b.MaxX) / 2, (b.MinY + b.MaxY) / 2}, z);
  return {{p.Center.X, p.Center.Y}, p.LogZoom};
}

bool discs::Update(const lens::View& v) {
  if (v.World == world_ && v.Placement == placement_) return false;
  world_ = v.World;
  // A new snapshot alone leaves framed_ set, so status changes recolour the discs without moving
  // the camera.
  if (v.Placement != placement_) framed_ = false;
  placement_ = v.Placement;
  return true;
}

bool discs::Handle(const input::Event& ev) {
  bool took = field_.Handle(ev);
  if (took) moved_ = true;
  return took;
}

void discs::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  // Until the person moves the view, every new placement is framed whole:
  // the first at once, later ones by a flight.
  if (!framed_ && !moved_ && placement_ && placement_->Len() > 0 && f.Content.W > 0 && f.Content.H > 0) {
    layout::Vec p0 = placement_->At(0);
    field::Box b{p0.X, p0.Y, p0.X, p0.Y};
    for (int64_t i = 1; i < placement_->Len(); i++) {
      layout::Vec p = placement_->At(i);
      b = {std::min(b.MinX, p.X), std::min(b.MinY, p.Y), std::max(b.MaxX, p.X), std::max(b.MaxY, p.Y)};
    }
    field::Place home = cam_.Fit(b);
    field_.SetHome(home);
    // Flying only when the target differs avoids starting a flight to where the camera is already
    // heading.
    if (!shown_) cam_.Scene().JumpTo({{home.Center.X, home.Center.Y}, home.LogZoom});
    else if (!(cam_.Scene().Target() == scene::Place{{home.Center.X, home.Center.Y}, home.LogZoom}))
      cam_.FlyTo(home, 0);
    // Set only after framing, so an empty placement or content area is tried again on a later
    // Draw.
    framed_ = shown_ = true;
  }
  field_.Draw(list, th, f.Scale);
  if (!placement_ || !world_) return;
  const draw::Rect& c = f.Content;
  // Discs of a few world units, never smaller than a few points.
  float r = static_cast<float>(std::clamp(6.0 * cam_.Zoom(), 2.5, 28.0));
  const auto& refs = placement_->Refs;
  list.PushClip(c);
  for (int64_t i = 0; i < placement_->Len(); i++) {
    layout::Vec p = placement_->At(i);
    draw::Point s = cam_.WorldToScreen({p.X, p.Y});
    // The margin r keeps discs that straddle the edge: at zoom 1 the radius is 6, so a centre 5
    // points outside still shows, cut by the clip.
    if (s.X < c.X - r || s.Y < c.Y - r || s.X > c.X + c.W + r || s.Y > c.Y + c.H + r) continue;
    // Stays Unknown when the placement has no ref for this index or the snapshot lacks the entity.
    model::StatusLevel level = model::StatusLevel::Unknown;
    if (refs && static_cast<size_t>(i) < refs->size())
      if (const model::Entity* e = world_->Entity((*refs)[static_cast<size_t>(i)])) level = e->Status.Level;
    list.FillRect({s.X - r, s.Y - r, 2 * r, 2 * r}, colourOf(th, level), r);
  }
  list.PopClip();
}

}  // namespace vantrel::app
