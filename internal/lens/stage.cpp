/*
 * Keeps the front lens, the full lens behind it and the outgoing one, and decides from them what
 * is drawn, whether everything is at rest and whether picking is answered. Show rearranges the
 * entries, Step advances the fade, and Draw and the queries read the result. Optional abilities
 * are found by dynamic_cast and cached as raw pointers, which the entries keep alive.
 */
#include "internal/lens/stage.h"

#include <algorithm>

#include "internal/draw/list.h"
#include "internal/theme/theme.h"

namespace vantrel::lens {

Stage::Stage(Entry front) : front_(front), back_(std::move(front)) { takeFront(); }

// Has to run after front_ or back_ changes, or the cached pointers would still refer to the former
// lens. A lens without an ability leaves a null pointer.
void Stage::takeFront() {
  Lens* f = front_.Lens.get();
  frontOver_ = dynamic_cast<Overlay*>(f);
  frontMarker_ = dynamic_cast<Marker*>(f);
  frontFlows_ = dynamic_cast<FlowPicker*>(f);
  frontGroups_ = dynamic_cast<GroupPicker*>(f);
  frontBreath_ = dynamic_cast<Breather*>(f);
  backBreath_ = dynamic_cast<Breather*>(back_.Lens.get());
}

bool Stage::behind() const { return frontOver_ != nullptr && !frontOver_->Covers(); }
bool Stage::shrinking() const { return outOver_ != nullptr && outOver_->Visible(); }

void Stage::Show(const Entry& e, const View& v, draw::Point from) {
  if (e.Name == front_.Name) {
    e.Lens->Open(v, from);
    return;
  }
  front_.Lens->Close();
  e.Lens->Open(v, from);
  Entry previous = std::move(front_);
  // The old front's kind is noted before frontOver_ is overwritten below. When a full lens leaves,
  // outOver_ becomes null and shrinking() stays false.
  bool previousFull = frontOver_ == nullptr;
  outOver_ = frontOver_;
  front_ = e;
  out_ = previous;
  Lens* f = front_.Lens.get();
  frontOver_ = dynamic_cast<Overlay*>(f);
  if (frontOver_ == nullptr) {
    back_ = front_;
    // Full to full is the one change that fades; a leaving overlay animates itself away over the
    // new lens instead.
    if (outOver_ == nullptr) t_ = reduce_ ? 1 : 0;
  } else if (previousFull) {
    // An overlay that follows another overlay leaves back_ alone, so the last full lens stays
    // behind.
    back_ = std::move(previous);
  }
  takeFront();
}

void Stage::Step(base::Duration dt, const theme::Theme& th) {
  if (t_ >= 1) return;
  // Without this check a duration of zero would be divided by below.
  int64_t normal = th.Motion.Normal.Nanoseconds();
  if (normal <= 0) {
    t_ = 1;
    return;
  }
  t_ = std::min(1.0f, t_ + static_cast<float>(dt.Nanoseconds()) / static_cast<float>(normal));
}

void Stage::Draw(draw::List& list, const theme::Theme& th, const Frame& f) {
  if (fading()) {
    // Eased progress: at t 0.25 s is 0.15625 and the veil 0.3125. At t 0.5 the veil is full, which
    // hides the switch from the old lens to the new one.
    float s = t_ * t_ * (3 - 2 * t_);
    float strength;
    if (t_ < 0.5f) {
      out_.Lens->Draw(list, th, f);
      strength = std::min(2 * s, 1.0f);
    } else {
      front_.Lens->Draw(list, th, f);
      strength = std::min(2 - 2 * s, 1.0f);
    }
    const theme::Colour& bg = th.Colours.Background;
    list.FillRect(f.Full, draw::Color{bg.R, bg.G, bg.B, bg.A * strength}, 0);
    return;
  }
  if (behind()) {
    back_.Lens->Draw(list, th, f);
    front_.Lens->Draw(list, th, f);
    return;
  }
  front_.Lens->Draw(list, th, f);
  if (shrinking()) out_.Lens->Draw(list, th, f);
}

bool Stage::Settled() const {
  if (fading()) return false;
  if (!front_.Lens->Settled()) return false;
  if (shrinking() && !outOver_->Settled()) return false;
  if (behind() && !back_.Lens->Settled()) return false;
  return true;
}

bool Stage::Breathing() const {
  if (frontBreath_ != nullptr && frontBreath_->Breathing()) return true;
  return behind() && backBreath_ != nullptr && backBreath_->Breathing();
}

float Stage::Pulse() const {
  if (frontBreath_ != nullptr && frontBreath_->Breathing()) return frontBreath_->Pulse();
  if (behind() && backBreath_ != nullptr && backBreath_->Breathing()) return backBreath_->Pulse();
  return 1;
}

std::optional<model::EntityRef> Stage::Hit(draw::Point p) const {
  if (moving()) return std::nullopt;
  return front_.Lens->Hit(p);
}

const model::Event* Stage::Mark(draw::Point p) const {
  if (frontMarker_ == nullptr || moving()) return nullptr;
  return frontMarker_->MarkAt(p);
}

std::optional<Flow> Stage::Flow(draw::Point p) const {
  if (frontFlows_ == nullptr || moving()) return std::nullopt;
  return frontFlows_->FlowAt(p);
}

std::optional<Group> Stage::Group(draw::Point p) const {
  if (frontGroups_ == nullptr || moving()) return std::nullopt;
  return frontGroups_->GroupAt(p);
}

}  // namespace vantrel::lens
