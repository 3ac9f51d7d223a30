#pragma once
// The text system: strings become shaped runs of positioned glyphs, named by
// 32-bit RunIDs that drawers put into text commands. Labels go through an LRU
// run cache keyed by text and style; text built afresh every frame (values,
// tick labels) goes through the composer, a ring of 64 per-frame slots that
// joins cached single-character runs. Glyph bitmaps live in the atlas.
//
// One System lives as long as the main loop and is used on the main thread
// only; nothing is locked. A Run pointer it hands out is the slot's own record:
// use it at once and keep the id, not the pointer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/text/atlas.h"
#include "internal/text/raster.h"
#include "internal/text/source.h"
#include "internal/theme/theme.h"

namespace vantrel::text {

// RunID bits: none is 0; a cached run is generation (0-4094) << 20 | slot + 1;
// a composed run is 0xFFF << 20 | use stamp (0-16383) << 6 | composer slot.
using RunID = draw::RunID;

inline constexpr RunID kComposedBase = 0xFFF00000u;
inline constexpr int kComposerSlots = 64;
inline constexpr int kMaxRuns = 0xFFFFF;  // the largest slot number an id holds
inline bool isComposed(RunID id) { return id >= kComposedBase; }

// Family, weight and size (logical units) of a run; sizes compare exactly.
struct Style {
  std::string Family;
  theme::Weight Weight = theme::Weight::Regular;
  float Size = 0;
  bool operator==(const Style&) const = default;
};

// Positive distances in logical units.
struct LineMetrics {
  float Ascent = 0, Descent = 0, LineGap = 0;
  float Height() const { return Ascent + Descent + LineGap; }
  bool operator==(const LineMetrics&) const = default;
};

// A value of 0 or less takes the default: 8192 runs, 1024-pixel pages, 4
// pages. Runs is capped at kMaxRuns.
struct Options {
  int Runs = 0;
  int PageSide = 0;
  int PageLimit = 0;
};

class Face;
class Shaper;
class RunCache;
struct ShapedGlyph;
struct Segment;

// Glyph, Run and Entry are the frame builder's types (source.h).
class System final : public Source {
 public:
  // Loads the seven faces; fails only on a face that does not parse.
  [[nodiscard]] static base::Result<std::unique_ptr<System>> New(Options opts = {});
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The cached run of the text in the style, shaped on a miss. A hit
  // allocates nothing; the bytes are copied only on a miss.
  RunID Shape(std::string_view text, const Style& style) { return ShapeBytes(text, style); }
  RunID ShapeBytes(std::string_view bytes, const Style& style);
  // The cached id (now the most recently used), or none; never shapes.
  std::optional<RunID> Cached(std::string_view bytes, const Style& style);
  // A per-frame run, valid until 64 further composed runs; a style whose first
  // face is not fixed-pitch gets an ordinary cached run instead.
  RunID Compose(std::string_view bytes, const Style& style);

  // The run an id names, or null for an empty, stale or foreign id.
  const text::Run* Run(RunID id) const;
  const text::Run* Run(RunID id) override { return std::as_const(*this).Run(id); }
  // The text the run was made from, under the same rules.
  std::optional<std::string_view> RunText(RunID id) const;

  float Measure(std::string_view text, const Style& style) { return MeasureBytes(text, style); }
  float MeasureBytes(std::string_view bytes, const Style& style);
  // From the first face of the style's chain.
  LineMetrics Metrics(const Style& style) const;
  // The family of a loaded face; "" for none.
  std::string_view FaceFamily(FaceID face) const;
  int FaceCount() const { return static_cast<int>(faces_.size()); }

  // Device pixels per logical unit, set by the renderer every frame.
  float Scale() const override { return scale_; }
  void SetScale(float scale) override { scale_ = scale; }

  text::Atlas& Atlas() { return atlas_; }
  const text::Atlas& Atlas() const { return atlas_; }
  void BeginFrame() override { atlas_.BeginFrame(); }
  int PageSize() const override { return atlas_.PageSize(); }

  // The bitmap of a glyph at px logical units per em (times Scale() in device
  // pixels), rasterised on first use. A size that is not a positive number
  // gives the empty entry; a bitmap larger than a page fails with "text: %d×%d
  // glyph exceeds %dpx atlas page"; a full atlas with ErrAtlasFull.
  [[nodiscard]] base::Result<Entry> Glyph(const text::Glyph& glyph, float px) override;

 private:
  struct loadedFace;
  struct chain {
    FaceID faces[3] = {};
  };
  struct composed {
    text::Run run;
    std::string text;
    uint32_t use = 0;
    bool made = false;
  };
  struct segment {
    int start = 0, end = 0;
    FaceID face = 0;
  };

  System();
  const chain& chainOf(const Style& style) const;
  void shape(std::string_view bytes, const Style& style, text::Run& out);

  std::vector<std::unique_ptr<loadedFace>> faces_;
  chain chains_[2][3];  // [family][weight]
  std::unique_ptr<RunCache> runs_;
  std::vector<composed> composer_;
  int next_ = 0;
  text::Atlas atlas_;
  float scale_ = 1;
  std::unique_ptr<Shaper> shaper_;
  Rasterizer raster_;
  std::vector<char32_t> runeBuf_;
  std::vector<segment> segments_;
  std::vector<ShapedGlyph> shaped_;
  std::vector<Segment> outline_;
};

}  // namespace vantrel::text
