#pragma once
// Which nodes of a containment tree get tiles: the tree is opened greedily
// from the largest node down within a tile budget, and what did not fit is
// summed into one rest tile per parent. Package-internal.
//
// Threads: the caller's; no state of its own.
#include <cstdint>
#include <span>
#include <vector>

#include "internal/lens/treemap/tree.h"

namespace vantrel::treemap {

// One tile to show.
struct shown {
  int64_t node = -1;   // index in the tree, or -1 for a rest tile
  int64_t more = 0;    // nodes a rest tile sums
  double weight = 0;   // effective total, or a rest tile's sum
  int64_t parent = -1; // index in the same list of the enclosing tile, or -1 at the top
};

// Effective totals (a node with children weighs their sum, never its own
// size; a leaf's size counts only when positive and finite) and the
// children of each node in index order, as ranges of kids.
struct weights {
  std::vector<double> totals;
  std::vector<int64_t> start;  // node i's children are kids[start[i] .. start[i+1])
  std::vector<int64_t> kids;
  std::vector<int64_t> tops;   // nodes without a parent
};
void weigh(const Tree& tree, weights& w);
// Weighs afresh the nodes whose sizes changed (the tree's shape unchanged)
// and their ancestors, each sum taken in weigh's order, so that the totals
// equal those of a new weigh.
void reweigh(const Tree& tree, weights& w, std::span<const int32_t> changed);

// A max-heap of node indices by total (the lower index first on a tie),
// kept in the usual sift-up and sift-down protocol so that its storage order
// is that of the algorithm.
struct largest {
  std::vector<int64_t> ids;
  const std::vector<double>* total = nullptr;

  bool less(size_t i, size_t j) const;
  void push(int64_t x);
  int64_t pop();
};

// The shown tiles below root (-1 for the top) within limit tiles: chosen
// nodes in index order, parents before children, then the rest tiles by
// parent. tiles' storage is reused.
std::vector<shown>& pick(const Tree& tree, int64_t root, int64_t limit, std::vector<shown>& tiles);
// The same over the tree's weights.
std::vector<shown>& pick(const Tree& tree, const weights& w, int64_t root, int64_t limit, std::vector<shown>& tiles);

}  // namespace vantrel::treemap
