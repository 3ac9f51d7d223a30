#pragma once
// Which lens of a window is in front, which full lens shows behind an
// overlay that does not cover, and the short fade through the background
// colour from one full lens to the next. Picking is refused while the stage
// is moving (fading, or a closed overlay still animating away).
//
// Threads: the main thread only, like the lenses it holds.
#include <optional>

#include "internal/lens/lens.h"

namespace vantrel::lens {

class Stage {
 public:
  // Front and back are the entry; its lens must not be null.
  explicit Stage(Entry front);

  // Makes the entry's lens the front one, opening it from the point.
  void Show(const Entry& e, const View& v, draw::Point from);
  // Advances the fade.
  void Step(base::Duration dt, const theme::Theme& th);
  // Draws what is on stage.
  void Draw(draw::List& list, const theme::Theme& th, const Frame& f);
  bool Settled() const;
  bool Breathing() const;
  // The pulse of the breathing lens (the front one first); 1 for none.
  float Pulse() const;

  std::optional<model::EntityRef> Hit(draw::Point p) const;
  const model::Event* Mark(draw::Point p) const;
  std::optional<lens::Flow> Flow(draw::Point p) const;
  std::optional<lens::Group> Group(draw::Point p) const;

  const Entry& Front() const { return front_; }
  const Entry& Back() const { return back_; }
  void SetReduceMotion(bool on) { reduce_ = on; }
  // Fade progress, 1 when no fade runs.
  float Progress() const { return t_; }

 private:
  bool fading() const { return t_ < 1; }
  bool behind() const;
  bool shrinking() const;
  bool moving() const { return fading() || shrinking(); }
  void takeFront();

  Entry front_, back_, out_;
  Overlay* frontOver_ = nullptr;
  Overlay* outOver_ = nullptr;
  Marker* frontMarker_ = nullptr;
  FlowPicker* frontFlows_ = nullptr;
  GroupPicker* frontGroups_ = nullptr;
  Breather* frontBreath_ = nullptr;
  Breather* backBreath_ = nullptr;
  float t_ = 1;
  bool reduce_ = false;
};

}  // namespace vantrel::lens
