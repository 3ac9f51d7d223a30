#include "cmd/vantrel/discs.h"

#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/layout/layout.h"
#include "internal/theme/theme.h"

namespace vantrel::app {

namespace {
constexpr double kZoomMin = 0.05, kZoomMax = 40, kWheelStep = 1.2;
// The share of the content the fitted placement fills.
constexpr double kFill = 0.85;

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

bool discs::Update(const lens::View& v) {
  if (v.World == world_ && v.Placement == placement_) return false;
  world_ = v.World;
  placement_ = v.Placement;
  if (placement_ && placement_->Len() > 0) {
    layout::Vec p0 = placement_->At(0);
    minX_ = maxX_ = p0.X;
    minY_ = maxY_ = p0.Y;
    for (int64_t i = 1; i < placement_->Len(); i++) {
      layout::Vec p = placement_->At(i);
      minX_ = std::min(minX_, p.X), maxX_ = std::max(maxX_, p.X);
      minY_ = std::min(minY_, p.Y), maxY_ = std::max(maxY_, p.Y);
    }
    if (!fitted_) fit();
  }
  return true;
}

void discs::fit() {
  cx_ = (minX_ + maxX_) / 2;
  cy_ = (minY_ + maxY_) / 2;
  zoom_ = 1;
  fitted_ = true;
}

void discs::Home() { fit(); }

void discs::Pan(draw::Point d, bool far) {
  double step = (far ? 0.5 : 0.1) * std::max(maxX_ - minX_, maxY_ - minY_) / zoom_;
  cx_ += d.X * step;
  cy_ += d.Y * step;
}

void discs::ZoomStep(int steps) { zoom_ = std::clamp(zoom_ * std::pow(kWheelStep, steps), kZoomMin, kZoomMax); }

bool discs::Handle(const input::Event& ev) {
  if (ev.Kind != input::Kind::Wheel || ev.Delta.Y == 0 || content_.W <= 0) return false;
  // The layout point under the pointer stays under it.
  double fitScale = std::min(content_.W / std::max(maxX_ - minX_, 1.0), content_.H / std::max(maxY_ - minY_, 1.0)) * kFill;
  double mx = content_.X + content_.W / 2, my = content_.Y + content_.H / 2;
  double before = fitScale * zoom_;
  double px = cx_ + (ev.Pos.X - mx) / before, py = cy_ + (ev.Pos.Y - my) / before;
  zoom_ = std::clamp(zoom_ * std::pow(kWheelStep, ev.Delta.Y), kZoomMin, kZoomMax);
  double after = fitScale * zoom_;
  cx_ = px - (ev.Pos.X - mx) / after;
  cy_ = py - (ev.Pos.Y - my) / after;
  return true;
}

void discs::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  content_ = f.Content;
  if (!placement_ || !world_ || content_.W <= 0 || content_.H <= 0) return;
  double fitScale = std::min(content_.W / std::max(maxX_ - minX_, 1.0), content_.H / std::max(maxY_ - minY_, 1.0)) * kFill;
  double s = fitScale * zoom_;
  double mx = content_.X + content_.W / 2, my = content_.Y + content_.H / 2;
  float r = static_cast<float>(std::clamp(5.0 * std::sqrt(zoom_), 2.0, 24.0));
  const auto& refs = placement_->Refs;
  list.PushClip(content_);
  for (int64_t i = 0; i < placement_->Len(); i++) {
    layout::Vec p = placement_->At(i);
    auto x = static_cast<float>(mx + (p.X - cx_) * s), y = static_cast<float>(my + (p.Y - cy_) * s);
    if (x < content_.X - r || y < content_.Y - r || x > content_.X + content_.W + r || y > content_.Y + content_.H + r)
      continue;
    model::StatusLevel level = model::StatusLevel::Unknown;
    if (refs && static_cast<size_t>(i) < refs->size())
      if (const model::Entity* e = world_->Entity((*refs)[static_cast<size_t>(i)])) level = e->Status.Level;
    list.FillRect({x - r, y - r, 2 * r, 2 * r}, colourOf(th, level), r);
  }
  list.PopClip();
}

}  // namespace vantrel::app
