#pragma once
// What the frame builder asks of the text system: the device-pixel scale, the
// atlas's frame counter, the shaped run behind a RunID and the atlas entry of
// one glyph at a size (rasterising it on first use). text::System implements
// it; FakeSource (fake_source.h) serves tests and benchmarks from tables.
// Main thread only, like the text system itself.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "internal/draw/geom.h"

namespace vantrel::text {

using FaceID = uint8_t;

// A glyph of a run: its face, its glyph index in that face and its origin
// relative to the run's origin on the baseline, in logical units, y down.
struct Glyph {
  FaceID Face = 0;
  uint16_t GID = 0;
  float X = 0, Y = 0;
};

// A shaped run: its glyphs, the pen position after the last glyph and the
// style's size, in logical units.
struct Run {
  std::vector<Glyph> Glyphs;
  float Advance = 0;
  float Size = 0;
};

// A glyph's bitmap in the atlas: page, top-left corner and size in the page,
// and the offset from the pen position to the bitmap's top-left corner, all
// in whole device pixels, y down. W == 0 is an empty glyph (a space) whose
// Page, X and Y mean nothing.
struct Entry {
  int Page = 0, X = 0, Y = 0, W = 0, H = 0, OffX = 0, OffY = 0;
};

// "text: glyph atlas full for this frame", compared by identity.
extern const base::Error ErrAtlasFull;

class Source {
 public:
  virtual ~Source() = default;

  // Device pixels per logical unit, used for glyph bitmaps; 1 at first.
  virtual void SetScale(float scale) = 0;
  virtual float Scale() const = 0;

  // Advances the atlas's frame counter; called once at the start of a frame.
  virtual void BeginFrame() = 0;

  // The run an id names, or nullptr for an empty, stale or unknown id. The
  // record is the text system's own: use it at once, before more text is
  // shaped or composed.
  virtual const text::Run* Run(draw::RunID id) = 0;

  // The atlas entry of a glyph at px logical units per em (the glyph's X and
  // Y are not used); ErrAtlasFull when no page has room this frame.
  virtual base::Result<Entry> Glyph(const text::Glyph& g, float px) = 0;

  // The side of an atlas page in pixels.
  virtual int PageSize() const = 0;
};

}  // namespace vantrel::text
