#pragma once
// The display list: the one record of what a window shows in one frame.
// Drawers append plain 64-byte commands (fills, outlines, lines, text runs,
// clip and transform pushes and pops, layer markers); the renderer validates
// the list and turns it into GPU work. The list holds no pixels, no GPU
// objects and no pointers; Reset keeps its storage, so a warm list refilled
// every frame allocates nothing. One thread (the window's, the main thread)
// writes and reads a list; it takes no locks.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "internal/draw/geom.h"

namespace vantrel::draw {

// One command. Fields a kind does not use are zero.
struct Command {
  draw::Kind Kind{};
  draw::Layer Layer{};    // the layer current at the append; for a marker, the new layer
  uint8_t Pulsed = 0;     // 1: the alpha is scaled by the list's pulse when drawn
  draw::Rect Rect;  // fill, stroke, push-clip
  Point P0;         // line start, text origin
  Point P1;         // line end
  draw::Color Color;  // fill, stroke, line, text
  float Radius = 0;  // fill, stroke
  float Width = 0;   // stroke, line
  RunID Run = 0;     // text: the run; push-transform: the transform's index
};
static_assert(sizeof(Command) == 64);
static_assert(std::is_trivially_copyable_v<Command>);

class List {
 public:
  // Empties commands and transforms (keeping their storage), back to the
  // base layer and depth 0.
  void Reset();

  size_t Len() const { return cmds_.size(); }
  std::span<const Command> Commands() const { return cmds_; }

  // The matrix a push-transform command of this list refers to; nullopt for
  // any other command or an index this list does not hold.
  std::optional<Affine> Transform(const Command& c) const;

  // Stores d clamped to 0..1 (NaN stores 0).
  void SetDepth(float d);
  float Depth() const { return depth_; }

  // The pulse: the factor a pulsed command's alpha is drawn with, clamped
  // to 0..1 (NaN stores 1). A renderer may draw a kept list again with only
  // the pulse changed, so a breathing halo needs no new list.
  void SetPulse(float p);
  float Pulse() const { return pulse_; }
  // Commands appended while on are pulsed (their colour is the unpulsed one).
  void SetPulsed(bool on) { pulsed_ = on ? 1 : 0; }
  bool Pulsed() const { return pulsed_ != 0; }
  // The colour c is drawn with: a pulsed command's alpha times the pulse.
  draw::Color Drawn(const Command& c) const {
    draw::Color col = c.Color;
    if (c.Pulsed) col.A *= pulse_;
    return col;
  }

  // Makes l current and appends a marker, even when l is already current.
  void SetLayer(draw::Layer l);
  draw::Layer CurrentLayer() const { return layer_; }

  void FillRect(draw::Rect r, draw::Color c, float radius);
  void StrokeRect(draw::Rect r, draw::Color c, float radius, float width);
  void Line(Point from, Point to, draw::Color c, float width);
  void Text(RunID run, Point origin, draw::Color c);
  void PushClip(draw::Rect r);
  void PopClip();
  void PushTransform(const Affine& t);
  void PopTransform();

  // Checks the clip and transform nesting. The appends keep the counts, so
  // this reads no command.
  [[nodiscard]] base::Error Validate() const;

  // The list as text, one line per command; name gives a run's text.
  std::string Dump(const std::function<std::string(RunID)>& name) const;

 private:
  Command& add(draw::Kind k);

  std::vector<Command> cmds_;
  std::vector<Affine> transforms_;
  draw::Layer layer_ = LayerBase;
  float depth_ = 0;
  float pulse_ = 1;
  uint8_t pulsed_ = 0;
  // Open clips and transforms, and the first pop of an empty stack.
  int clips_ = 0, xforms_ = 0;
  int64_t badAt_ = -1;
  bool badClip_ = false;
};

// The appends drawn thousands of times a frame are inline.
inline Command& List::add(draw::Kind k) {
  Command& c = cmds_.emplace_back();
  c.Kind = k;
  c.Layer = layer_;
  c.Pulsed = pulsed_;
  return c;
}

inline void List::FillRect(draw::Rect r, draw::Color col, float radius) {
  Command& c = add(KindFill);
  c.Rect = r;
  c.Color = col;
  c.Radius = radius;
}

inline void List::StrokeRect(draw::Rect r, draw::Color col, float radius, float width) {
  Command& c = add(KindStroke);
  c.Rect = r;
  c.Color = col;
  c.Radius = radius;
  c.Width = width;
}

inline void List::Line(Point from, Point to, draw::Color col, float width) {
  Command& c = add(KindLine);
  c.P0 = from;
  c.P1 = to;
  c.Color = col;
  c.Width = width;
}

}  // namespace vantrel::draw
