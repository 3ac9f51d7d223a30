#pragma once
// Squarified tiling of a weighted forest. Items come parents first; every
// item that some later item names as its parent becomes a group tile with an
// optional header band, and its children are tiled inside it, heaviest
// first, so that the rows keep their aspect ratios near 1. Only a leaf's own
// weight counts: a group weighs the sum of its shown children. Leaves whose
// weight is 0, negative, NaN or infinite are left out and counted.
//
// A Layout is a plain value its owner reuses: each Place recomputes it from
// scratch and, once its lists have grown to the largest input seen,
// allocates nothing.
//
// Threads: none of its own; a Layout belongs to one thread at a time.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "internal/draw/geom.h"

namespace vantrel::tile {

struct Item {
  int64_t Parent = -1;  // index of the parent item (before this one), or -1 for the top level
  double Weight = 0;    // a leaf's weight; ignored for a group
};

struct Options {
  float Gap = 0;     // between neighbours and inside a group's edges
  float Header = 0;  // header band of a group that is large enough
};

struct Tile {
  draw::Rect Rect;    // outer rectangle; all zero when not shown
  float Header = 0;   // header band given (0 for a leaf or a small group)
  bool Group = false; // some item names this one as its parent
  bool Shown = false; // effective weight above zero

  // Where the children lie; the tile's own rectangle for a leaf.
  draw::Rect Content() const { return inner; }

 private:
  friend class Layout;
  draw::Rect inner;
};

class Layout {
 public:
  std::vector<Tile> Tiles;  // one per item, in item order
  int64_t Omitted = 0;      // items not shown

  // Lays items out in r. Fails, leaving the layout as it was, when an item's
  // parent is below -1 or does not come before it.
  [[nodiscard]] base::Error Place(std::span<const Item> items, draw::Rect r, Options o);

 private:
  void reset(size_t n);
  void weigh(std::span<const Item> items);
  void group(std::span<const Item> items);
  void open(size_t j, float gap, float header);
  void squarify(size_t from, size_t to, double x, double y, double w, double h, float gap);
  size_t row(size_t from, size_t to, double side, double scale, double& area) const;

  std::vector<double> total;
  std::vector<int32_t> start;
  std::vector<int32_t> kids;
  std::vector<int32_t> cursor;
};

}  // namespace vantrel::tile
