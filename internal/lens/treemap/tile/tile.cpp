/*
 * Turns a parent-indexed list of weights into nested rectangles. Place checks the parents, sums
 * weights upwards, sorts siblings into ranges of kids, then tiles the top level and each shown
 * group in index order. The steps share total, start and kids, so weighing must precede grouping,
 * and both must precede tiling.
 */
#include "internal/lens/treemap/tile/tile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::tile {

namespace {

const base::Error& errParents() {
  static const base::Error e = base::New("tile: every parent must come before its children");
  return e;
}

// One cell shrunk by half a gap on every side; positions and sizes are
// narrowed to float before the gap is applied.
draw::Rect shrink(double x, double y, double w, double h, float gap) {
  float half = gap / 2;
  return {static_cast<float>(x) + half, static_cast<float>(y) + half,
          std::max(static_cast<float>(w) - gap, 0.0f), std::max(static_cast<float>(h) - gap, 0.0f)};
}

}  // namespace

base::Error Layout::Place(std::span<const Item> items, draw::Rect r, Options o) {
  // Checked before reset, so a failure leaves the previous layout intact.
  for (size_t i = 0; i < items.size(); i++) {
    int64_t p = items[i].Parent;
    if (p < -1 || p >= static_cast<int64_t>(i)) return errParents();
  }
  size_t n = items.size();
  reset(n);
  weigh(items);
  group(items);
  float g = o.Gap;
  // Every cell later loses half a gap per side, so the area grows by that much first and the outer
  // tiles end on r's edges. With width 200 and gap 4, two equal squares get 102 each and shrink to
  // 98.
  squarify(start[n], start[n + 1], double(r.X) - g / 2.0, double(r.Y) - g / 2.0, double(r.W) + g,
           double(r.H) + g, g);
  // Index order guarantees a group's own rectangle is set before its children are tiled inside it.
  for (size_t j = 0; j < n; j++) {
    if (!Tiles[j].Shown || !Tiles[j].Group) continue;
    open(j, g, o.Header);
    const draw::Rect& in = Tiles[j].inner;
    squarify(start[j], start[j + 1], in.X, in.Y, in.W, in.H, g);
  }
  return {};
}

void Layout::reset(size_t n) {
  // assign keeps the capacity already grown.
  Tiles.assign(n, Tile{});
  total.assign(n, 0.0);
  // Slots 0 to n-1 are parents and slot n is the top level; one more entry closes the last range.
  start.assign(n + 2, 0);
  kids.assign(n, 0);
  cursor.assign(n + 1, 0);
  Omitted = 0;
}

void Layout::weigh(std::span<const Item> items) {
  size_t n = items.size();
  for (size_t i = 0; i < n; i++) {
    if (items[i].Parent >= 0) Tiles[items[i].Parent].Group = true;
  }
  for (size_t j = 0; j < n; j++) {
    double w = items[j].Weight;
    // NaN fails w > 0, and a group starts at 0 so only its children count.
    total[j] = !Tiles[j].Group && w > 0 && !std::isinf(w) ? w : 0;
  }
  // Backwards, each total is complete before it is added to its parent's.
  for (size_t i = n; i-- > 0;) {
    if (total[i] > 0 && items[i].Parent >= 0) total[items[i].Parent] += total[i];
    Tiles[i].Shown = total[i] > 0;
    if (!Tiles[i].Shown) Omitted++;
  }
}

void Layout::group(std::span<const Item> items) {
  size_t n = items.size();
  auto slot = [&](size_t i) { return items[i].Parent < 0 ? n : static_cast<size_t>(items[i].Parent); };
  for (size_t i = 0; i < n; i++) {
    // Counting sort: parents -1, 0, 0, -1 give start 0, 2, 2, 2, 2, 4 once summed.
    if (Tiles[i].Shown) start[slot(i) + 1]++;
  }
  for (size_t i = 0; i <= n; i++) start[i + 1] += start[i];
  std::copy(start.begin(), start.begin() + static_cast<ptrdiff_t>(n + 1), cursor.begin());
  for (size_t i = 0; i < n; i++) {
    if (Tiles[i].Shown) kids[cursor[slot(i)]++] = static_cast<int32_t>(i);
  }
  auto heavier = [&](int32_t a, int32_t b) {
    // std::sort is not stable, so the index settles ties.
    if (total[a] != total[b]) return total[a] > total[b];
    return a < b;
  };
  for (size_t s = 0; s <= n; s++) {
    if (start[s + 1] - start[s] > 1) std::sort(kids.begin() + start[s], kids.begin() + start[s + 1], heavier);
  }
}

void Layout::open(size_t j, float gap, float header) {
  Tile& t = Tiles[j];
  const draw::Rect& r = t.Rect;
  if (r.H >= 2 * header && r.W >= 2 * header) t.Header = header;
  // The top gets no half gap here; the children's own shrink leaves half a gap below the header.
  t.inner = {r.X + gap / 2, r.Y + t.Header, std::max(r.W - gap, 0.0f),
             std::max(r.H - t.Header - gap / 2, 0.0f)};
}

// Adds items while the worst aspect ratio does not grow. Sorted input means only the heaviest (c)
// and the newest need checking. With side 100 and areas 4000, 2000, 2000 the worst goes 2.5, 1.8,
// 3.2, so the row takes two.
size_t Layout::row(size_t from, size_t to, double side, double scale, double& area) const {
  double side2 = side * side;
  double c = total[kids[from]] * scale * side2;
  double s = 0, prev = std::numeric_limits<double>::infinity();
  size_t i = from;
  for (; i < to; i++) {
    double a = total[kids[i]] * scale;
    double next = s + a;
    double worst = std::max(c / (next * next), (next * next) / (a * side2));
    if (i > from && worst > prev) break;
    s = next;
    prev = worst;
  }
  area = s;
  return i - from;
}

void Layout::squarify(size_t from, size_t to, double x, double y, double w, double h, float gap) {
  if (from >= to) return;
  double sum = 0;
  for (size_t k = from; k < to; k++) sum += total[kids[k]];
  // Avoids dividing by zero; nested groups collapse the same way.
  if (sum <= 0 || w <= 0 || h <= 0) {
    draw::Rect z{static_cast<float>(x) + gap / 2, static_cast<float>(y) + gap / 2, 0, 0};
    for (size_t k = from; k < to; k++) Tiles[kids[k]].Rect = Tiles[kids[k]].inner = z;
    return;
  }
  double scale = w * h / sum;
  double fx = x, fy = y, fw = w, fh = h;
  size_t k = from;
  while (k < to) {
    double side = std::min(fw, fh);
    double area = 0;
    size_t count = row(k, to, side, scale, area);
    double thick = area / side;
    bool column = fw >= fh;
    double offset = 0;
    for (size_t m = k; m < k + count; m++) {
      Tile& t = Tiles[kids[m]];
      double len = total[kids[m]] * scale / thick;
      t.Rect = column ? shrink(fx, fy + offset, thick, len, gap) : shrink(fx + offset, fy, len, thick, gap);
      // Holds for leaves; open replaces it for groups.
      t.inner = t.Rect;
      offset += len;
    }
    if (column) {
      fw = std::max(fw - thick, 0.0);
      fx += thick;
    } else {
      fh = std::max(fh - thick, 0.0);
      fy += thick;
    }
    k += count;
  }
}

}  // namespace vantrel::tile
