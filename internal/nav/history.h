#pragma once
// A window's view as a value (Place), the comparison of two of them (Same)
// and a window's back and forward history of at most 64 places.
//
// Threads: plain values; a History belongs to one thread.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "internal/scene/camera.h"
#include "internal/timewin/timewin.h"
#include "sdk/model/ref.h"
#include "sdk/model/vocab.h"

namespace vantrel::nav {

// An entity near the view and the camera centre's offset from it.
struct Anchor {
  model::EntityRef Ref;
  scene::Vec Offset;
  bool operator==(const Anchor&) const = default;
};

inline constexpr size_t kAnchors = 3;

// What a window shows. The zero value is valid: no lens named, the camera
// at the origin, nothing focused, filtered, compared or anchored.
struct Place {
  std::string Lens;
  scene::Place Camera;
  model::EntityRef Focus;
  timewin::Window Window;
  std::string Filter;
  bool Apart = false;
  // The treemap's drill root: an entity, else a kind; both empty: the top.
  model::EntityRef Root;
  model::Kind RootKind;
  std::string Flow;  // "source/unit"; empty for none
  model::EntityRef Other;
  base::Duration Ago;
  bool Swapped = false;
  // Used slots first; an empty Ref ends them.
  std::array<Anchor, kAnchors> Anchors{};

  // Field by field.
  bool operator==(const Place&) const = default;
  // The same view: windows with the same Live and Span and, when fixed, the
  // same end instant (a live window's End is ignored); every other field
  // exactly equal.
  bool Same(const Place& o) const;
};

class History {
 public:
  static constexpr size_t kMax = 64;

  // Appends to the back list (dropping the oldest of 64) and empties the
  // forward list.
  void Push(const Place& p);
  bool CanBack() const { return !back_.empty(); }
  bool CanForward() const { return !ahead_.empty(); }
  // The newest place of the back list, the place being left moving onto the
  // forward list; (zero, false) with nothing there.
  std::pair<Place, bool> Back(const Place& leaving);
  // The mirror of Back.
  std::pair<Place, bool> Forward(const Place& leaving);
  // The back list newest first without exact repeats (the newest kept),
  // built in out from length 0.
  std::vector<Place>& Recent(std::vector<Place>& out) const;

  // Oldest first; the forward list's next place last.
  const std::vector<Place>& BackList() const { return back_; }
  const std::vector<Place>& AheadList() const { return ahead_; }

 private:
  std::vector<Place> back_, ahead_;
};

}  // namespace vantrel::nav
