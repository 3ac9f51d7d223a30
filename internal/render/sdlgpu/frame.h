#pragma once
// Frame building: turns a window's display list into the data the GPU
// renderer uploads and draws. Shape and glyph instances are 64-byte records
// in the byte layout the vertex shaders index (four vec4s, little-endian,
// no padding); each layer gets an ordered list of batches, runs of
// consecutive instances that one draw call covers; farAt says how many base
// batches come before the far layer. Transforms and clips of the list are
// applied here, in pixels of the target texture, and every glyph is asked
// of the text source (which rasterises it into the atlas as needed). No GPU
// object is touched. Main thread only (it drives the text source); a frame
// keeps its storage, so a warm build allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "internal/draw/list.h"

namespace vantrel::text {
class Source;
}

namespace vantrel::sdlgpu {

// A box, outline or line. Shape codes in Params[2]: 0 fill, 1 outline, 2 line.
struct shapeInst {
  float A[4];       // box: min x, y, max x, y; line: start x, y, end x, y (pixels)
  float Params[4];  // radius, width, shape code, 0 (pixels)
  float Colour[4];  // straight RGBA
  float Clip[4];    // clip in force: min x, y, max x, y (pixels)
};
static_assert(sizeof(shapeInst) == 64);
static_assert(offsetof(shapeInst, A) == 0 && offsetof(shapeInst, Params) == 16 &&
              offsetof(shapeInst, Colour) == 32 && offsetof(shapeInst, Clip) == 48);

// One glyph quad, sampling its atlas page.
struct glyphInst {
  float Rect[4];    // quad: min x, y, max x, y (pixels)
  float UV[4];      // min u, v, max u, v (page pixels / page size)
  float Colour[4];  // straight RGBA
  float Clip[4];    // as for shapes
};
static_assert(sizeof(glyphInst) == 64);
static_assert(offsetof(glyphInst, Rect) == 0 && offsetof(glyphInst, UV) == 16 &&
              offsetof(glyphInst, Colour) == 32 && offsetof(glyphInst, Clip) == 48);

inline constexpr float shapeFill = 0, shapeOutline = 1, shapeLine = 2;

inline constexpr uint8_t batchShapes = 0, batchGlyphs = 1;

struct batch {
  uint8_t kind = batchShapes;
  int32_t page = 0;  // atlas page of a glyph batch; 0 for shapes
  uint32_t first = 0;
  uint32_t count = 0;
};

// Min x, y, max x, y in pixels; empty when a max is not above its min.
using clipBox = std::array<float, 4>;

struct frame {
  std::vector<shapeInst> shapes;
  std::vector<glyphInst> glyphs;
  std::array<std::vector<batch>, draw::LayerCount> layers;
  std::vector<draw::Affine> transforms;
  std::vector<clipBox> clips;
  int dropped = 0;  // glyphs left out because the atlas was full
  int farAt = 0;    // base batches drawn before the far layer
  // The shapes of pulsed commands: their indices in shapes and their alphas
  // before the pulse, and the pulse they are drawn with.
  std::vector<uint32_t> pulsed;
  std::vector<float> pulsedAlpha;
  float pulse = 1;

  // Draws every pulsed shape at pulse p (clamped to 0..1).
  void setPulse(float p);

  // Rebuilds every field from list for a target of width x height pixels at
  // the display scale. An invalid list returns its error and builds nothing.
  [[nodiscard]] base::Error build(const draw::List& list, text::Source& text, uint32_t width,
                                  uint32_t height, float scale);

 private:
  void addBox(const draw::Command& c, float code);
  void addLine(const draw::Command& c);
  // Adds the run of shapes from `from` that continues its layer's open
  // batch; returns the command past it.
  const draw::Command* addShapes(const draw::Command* from, const draw::Command* end);
  void addText(const draw::Command& c, text::Source& text, int pageSize);
  // Notes the newest shape as pulsed.
  void notePulsed();
  // Appends a shape to layer l's batches, for the caller to fill in.
  shapeInst& newShape(draw::Layer l);
  static void setColour(shapeInst& in, const draw::Color& col, const clipBox& clip);
  void addGlyph(draw::Layer l, int32_t page, const glyphInst& g);
  void extendOrStart(draw::Layer l, uint8_t kind, int32_t page, uint32_t index);
  void pushClip(const draw::Rect& r);
  // Takes in the transform on top: its scale and lanes_.
  void inForce();

  bool farSet_ = false;
  float scale_ = 1;  // the linear scale of the transform in force
  // Its A, B, A, B, C, D, C, D, E, F, E, F, for two points at a time.
  alignas(16) float lanes_[12] = {};
  int open_ = -1;    // the layer whose last batch ends with the newest shape
  size_t used_ = 0;  // shapes written so far in this build
};

}  // namespace vantrel::sdlgpu
