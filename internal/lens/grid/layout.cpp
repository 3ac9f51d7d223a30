// Tile geometry: the head line and tile area, the limit of what fits, the
// tiling, the glide between tilings, hit testing and where a tile is.
#include <algorithm>
#include <cmath>

#include "internal/lens/grid/grid.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::grid {

// Cols must not be 0, or the modulo divides by zero; tileAt and ScreenOf check this before they
// ask for a tile.
draw::Rect Tiles::Rect(int64_t i, const draw::Rect& area) const {
  return {area.X + (W + Gap) * static_cast<float>(i % Cols), area.Y + (H + Gap) * static_cast<float>(i / Cols), W, H};
}

// There is one gap fewer than rows: 25 rows of 22.08 give 25 · 24.08 - 2 = 600.
float Tiles::Height() const { return Rows == 0 ? 0 : static_cast<float>(Rows) * (H + Gap) - Gap; }

Tiles Layout(int64_t n, const draw::Rect& area) {
  Tiles best;
  if (n <= 0 || !(area.W > 0)) return best;
  float W = area.W, H = area.H;
  // A column needs 24 plus the gap of 2, and the last has no gap, hence W + 2: a width of 1000
  // allows 38.
  int64_t maxCols = std::max<int64_t>(1, static_cast<int64_t>((W + 2) / 26));
  float maxH = std::min((H - 2) * 0.5f, 220.0f);
  bool found = false;
  for (int64_t cols = 1; cols <= maxCols; cols++) {
    int64_t rows = (n + cols - 1) / cols;
    float w = (W - 2 * static_cast<float>(cols - 1)) / static_cast<float>(cols);
    float h = std::min({w / 1.5f, (H - 2 * static_cast<float>(rows - 1)) / static_cast<float>(rows), maxH});
    // The negated test also drops NaN. With the w / 1.5 above, accepted tiles are 1.5 to 2.5 times
    // as wide as high.
    if (!(h > 0) || w / h > 2.5f) continue;
    bool big = h >= 20, bestBig = best.H >= 20;
    bool wins = !found || (big && !bestBig) || (big == bestBig && w * h > best.W * best.H);
    if (wins) {
      best = {cols, rows, w, h, 2};
      found = true;
    }
  }
  // No column count fits, for instance when the area has no height. The tiles then keep a usable
  // shape and may run past the bottom: 3 tiles in 100 × 0 become 32 × 12.8.
  if (!found) {
    int64_t rows = (n + maxCols - 1) / maxCols;
    float w = (W - 2 * static_cast<float>(maxCols - 1)) / static_cast<float>(maxCols);
    best = {maxCols, rows, w, w / 2.5f, 2};
  }
  return best;
}

draw::Rect Lerp(const Tiles& from, const Tiles& to, int64_t i, const draw::Rect& area, float t) {
  // An empty from has no positions to start at, so the tile stands at its target throughout.
  draw::Rect a = from.Cols > 0 ? from.Rect(i, area) : to.Rect(i, area), b = to.Rect(i, area);
  auto mix = [t](float x, float y) { return x + (y - x) * t; };
  float fw = from.Cols > 0 ? from.W : to.W, fh = from.Cols > 0 ? from.H : to.H;
  return {mix(a.X, b.X), mix(a.Y, b.Y), mix(fw, to.W), mix(fh, to.H)};
}

void Lens::setLimit(int64_t n) {
  if (n == limit_) return;
  limit_ = n;
  describe();
}

void Lens::layout(const theme::Theme& th, const draw::Rect& content) {
  float L = th.Spacing.L, M = th.Spacing.M;
  float line = txt_->Metrics({th.Type.UIFamily, theme::Weight::Regular, th.Type.Body}).Height();
  float headH = line + M;
  float inner = content.W - 2 * L;
  float areaH = std::max(content.H - M - L - headH, 0.0f);
  // Counts tiles of 30 × 20 with their gaps, 0.03125 being 1/32: an area of 100 × 50 holds 3 · 2 =
  // 6. Narrower areas can give zero or less, which the clamp raises to 1.
  int64_t lim = static_cast<int64_t>(std::trunc((inner + 2) * 0.03125f)) *
                static_cast<int64_t>(std::trunc((areaH + 2) / 22));
  setLimit(std::clamp<int64_t>(lim, 1, 500));
  draw::Rect head{content.X + L, content.Y + M, inner, headH};
  draw::Rect area{content.X + L, content.Y + M + headH, inner, areaH};
  int64_t n = Shown();
  bool sameArea = area.X == geom_.area.X && area.Y == geom_.area.Y && area.W == geom_.area.W && area.H == geom_.area.H;
  if (!(geom_.valid && sameArea && n == geom_.n)) {
    // Saved before Layout overwrites it. Only a new count in an unchanged area glides; a moved or
    // resized area jumps.
    move_.from = geom_.tiles;
    move_.t = 1;
    if (geom_.valid && sameArea && geom_.n > 0 && n > 0 && !reduce_) move_.t = 0;
    geom_.tiles = Layout(n, area);
    geom_.n = n;
  }
  geom_.head = head;
  geom_.area = area;
  geom_.valid = true;
}

draw::Rect Lens::tileRect(int64_t i) const {
  if (move_.t >= 1) return geom_.tiles.Rect(i, geom_.area);
  float t = move_.t;
  // Smoothstep eases both ends: t = 0.25 gives 0.156 and t = 0.5 gives 0.5.
  return Lerp(move_.from, geom_.tiles, i, geom_.area, (3 - 2 * t) * t * t);
}

std::optional<int64_t> Lens::tileAt(draw::Point p) const {
  const draw::Rect& a = geom_.area;
  if (!geom_.valid || !a.Contains(p) || geom_.tiles.Cols <= 0) return std::nullopt;
  if (move_.t < 1) return movingTileAt(p);
  const Tiles& t = geom_.tiles;
  auto col = static_cast<int64_t>((p.X - a.X) / (t.W + t.Gap));
  auto row = static_cast<int64_t>((p.Y - a.Y) / (t.H + t.Gap));
  int64_t i = row * t.Cols + col;
  // The column check keeps a point at the right edge from wrapping to the next row, the count
  // check drops the unfilled end of the last row, and Contains drops the gaps.
  if (col < t.Cols && i < Shown() && tileRect(i).Contains(p)) return i;
  return std::nullopt;
}

// During a glide the tiles follow no regular grid and may overlap, so each is tested and the
// highest index wins.
std::optional<int64_t> Lens::movingTileAt(draw::Point p) const {
  for (int64_t i = Shown() - 1; i >= 0; i--)
    if (tileRect(i).Contains(p)) return i;
  return std::nullopt;
}

std::optional<model::EntityRef> Lens::Hit(draw::Point p) {
  auto i = tileAt(p);
  if (!i) return std::nullopt;
  // A tile index is a display position; rank_ turns it into an index into cells_.
  return cells_[rank_[*i]].ref;
}

std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) {
  auto c = cellOf(ref);
  if (!c || !geom_.valid || geom_.tiles.Cols <= 0) return std::nullopt;
  auto pos = std::find(rank_.begin(), rank_.end(), *c) - rank_.begin();
  if (pos >= Shown()) return std::nullopt;
  draw::Rect r = tileRect(pos);
  return draw::Point{r.X + r.W / 2, r.Y + r.H / 2};
}

void Lens::Step(base::Duration dt, const theme::Theme& th) {
  if (move_.t >= 1) return;
  auto d = static_cast<float>(th.Motion.Normal.Nanoseconds());
  // A zero duration ends the glide at once instead of dividing by zero.
  if (d <= 0)
    move_.t = 1;
  else
    move_.t = std::min(move_.t + static_cast<float>(dt.Nanoseconds()) / d, 1.0f);
}

bool Lens::Settled() { return move_.t >= 1; }

// More than a query: it runs layout, so it can change the limit and the tiling and start a glide.
// An empty tiling has width 0 and still yields 1.
int64_t Lens::SparkPixels(const draw::Rect& rect, const theme::Theme& th, float scale) {
  layout(th, rect);
  return std::max<int64_t>(1, static_cast<int64_t>(scale * geom_.tiles.W));
}

}  // namespace vantrel::grid
