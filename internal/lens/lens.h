#pragma once
// The lens contract: a lens is one interchangeable way of looking at the
// world. `Lens` is what every lens implements, `Overlay` a lens drawn over
// another, and the small optional capabilities (`Breather`, `FlowPicker`,
// `GroupPicker`, `Marker`, `Locator`, `Mover`) are found at run time with
// dynamic_cast. A lens is given a `View` when it opens and on every world
// change, and a `Frame` on every draw. A window keeps its lenses in a
// name-keyed `Registry`; the `Stage` (stage.h) decides which one is in front.
//
// Threads: the registry and every lens belong to the main thread. The world
// snapshot and placement a View points to are immutable and shared.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/draw/geom.h"
#include "sdk/data/window.h"
#include "sdk/model/groups.h"
#include "sdk/model/record.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::theme {
struct Theme;
}
namespace vantrel::input {
struct Event;
}
namespace vantrel::data {
struct Filter;
}
namespace vantrel::layout {
class Placement;
}

namespace vantrel::lens {

// What a lens looks at. The shell owns one per window.
struct View {
  model::SnapshotPtr World;
  std::shared_ptr<const layout::Placement> Placement;  // may be null
  model::Groups Merge;                                 // may be absent
  model::EntityRef Focus;                              // empty for none
  std::vector<model::EntityRef> Selected;
  std::shared_ptr<const data::Filter> Filter;  // null for none
};

// One draw's geometry and time, in logical units.
struct Frame {
  draw::Rect Full;     // the whole window
  draw::Rect Content;  // what the shell's bars leave to the lens
  float Scale = 1;     // pixels per logical unit
  data::TimeWindow Window;
  bool Live = false;  // the time window follows the present
};

struct Flow {
  model::EntityRef From, To;
  model::Traffic Traffic;
  bool Thin = false;
};

// The entities of a group mark: a view of the lens's own storage, valid
// until the lens regroups.
struct Group {
  std::span<const model::EntityRef> Refs;
  // The first reference; the empty one when there is none.
  model::EntityRef Lead() const { return Refs.empty() ? model::EntityRef() : Refs.front(); }
  size_t Size() const { return Refs.size(); }
};

class Lens {
 public:
  virtual ~Lens() = default;
  // Leaves the front, before the next lens opens.
  virtual void Close() = 0;
  // Appends this frame's commands.
  virtual void Draw(draw::List& list, const theme::Theme& th, const Frame& f) = 0;
  // True when the lens took the event.
  virtual bool Handle(const input::Event& ev) = 0;
  // The entity under the point, if any.
  virtual std::optional<model::EntityRef> Hit(draw::Point p) = 0;
  // Becomes front (or is shown again), opening from the screen point.
  virtual void Open(const View& v, draw::Point from) = 0;
  // No animation left.
  virtual bool Settled() = 0;
  // Advances the animations; every registered lens, front or not.
  virtual void Step(base::Duration dt, const theme::Theme& th) = 0;
  // True when something changed that needs a frame.
  virtual bool Update(const View& v) = 0;
};

class Overlay : public Lens {
 public:
  // True while the overlay hides everything behind it.
  virtual bool Covers() = 0;
  // True while anything of it is on screen, its closing animation included.
  virtual bool Visible() = 0;
};

class Breather {
 public:
  virtual ~Breather() = default;
  virtual bool Breathing() = 0;
  // The pulse its breathing halos are drawn with now (draw::List::Pulse).
  virtual float Pulse() { return 1; }
};

class FlowPicker {
 public:
  virtual ~FlowPicker() = default;
  virtual std::optional<Flow> FlowAt(draw::Point p) = 0;
};

class GroupPicker {
 public:
  virtual ~GroupPicker() = default;
  virtual std::optional<Group> GroupAt(draw::Point p) = 0;
};

class Marker {
 public:
  virtual ~Marker() = default;
  // The world event whose mark is under the point; null for none.
  virtual const model::Event* MarkAt(draw::Point p) = 0;
};

class Locator {
 public:
  virtual ~Locator() = default;
  virtual std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) = 0;
};

class Mover {
 public:
  virtual ~Mover() = default;
  // Frames everything.
  virtual void Home() = 0;
  // One step in the direction; a larger one when far.
  virtual void Pan(draw::Point direction, bool far) = 0;
  // Whole zoom steps; the sign gives the direction.
  virtual void ZoomStep(int steps) = 0;
};

struct Entry {
  std::string Name;
  std::shared_ptr<lens::Lens> Lens;
};

// The lenses of one window, in registration order.
class Registry {
 public:
  // Fails with "lens %q already added" when the name is taken; then nothing changes.
  [[nodiscard]] base::Error Add(std::string name, std::shared_ptr<Lens> l);
  // The entry of that name; nullopt when absent.
  std::optional<Entry> Get(std::string_view name) const;
  // The lenses in registration order (the list itself).
  const std::vector<Lens*>& All() const { return all_; }
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::vector<Lens*> all_;
};

// Appends a display form of a name: text of at most n bytes whole, longer
// text cut to at most n − 1 bytes at a character boundary and ended with "…".
std::string& AppendShort(std::string& buf, std::string_view text, size_t n = 40);

}  // namespace vantrel::lens
