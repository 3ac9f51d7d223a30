/*
 * Stands in for the real glyph source with maps and arithmetic, and makes no pixels. Glyph turns
 * the size into a 26.6 key, returns a stored entry if there is one, and otherwise takes a fixed or
 * made-up box, subject to the capacity.
 */
#include "internal/text/fake_source.h"

#include <algorithm>
#include <cmath>

namespace vantrel::text {

const text::Run* FakeSource::Run(draw::RunID id) {
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : &it->second;
}

base::Result<Entry> FakeSource::Glyph(const text::Glyph& g, float px) {
  lastPx_ = px;
  double pixels = static_cast<double>(px) * scale_;
  // The negated test also catches NaN, and the upper limit keeps the 26.6 size within 32 bits.
  if (!(pixels > 0) || pixels > 1e6) return Entry{};  // nothing to draw
  auto ppem = static_cast<uint64_t>(std::llround(pixels * 64));
  uint64_t key = uint64_t(fixedKey(g.Face, g.GID)) << 32 | (ppem & 0xFFFFFFFF);
  if (auto it = stored_.find(key); it != stored_.end()) return it->second;

  Entry e;
  if (auto it = fixed_.find(fixedKey(g.Face, g.GID)); it != fixed_.end()) {
    e = it->second;
  } else {
    int side = std::max(pageSize_, 64);
    int cells = (side / 64) * (side / 64);
    e.W = std::clamp(static_cast<int>(std::lround(pixels * 0.5)), 1, 62);
    e.H = std::clamp(static_cast<int>(std::lround(pixels * 0.7)), 1, 62);
    // With 128-pixel pages there are 4 cells each, so placed_ = 5 gives page 1, X 65, Y 1.
    e.Page = placed_ / cells;
    e.X = 1 + (placed_ % cells) % (side / 64) * 64;
    e.Y = 1 + (placed_ % cells) / (side / 64) * 64;
    e.OffX = 0;
    e.OffY = -e.H;
  }
  if (e.W > 0) {
    // A refused glyph isn't stored, so asking again counts another refusal.
    if (capacity_ >= 0 && placed_ >= capacity_) {
      refused_++;
      return base::Fail(ErrAtlasFull);
    }
    placed_++;
  }
  stored_.emplace(key, e);
  return e;
}

}  // namespace vantrel::text
