/*
 * Chooses the tiles of a treemap in two stages. weigh lays the children out as index ranges and
 * sums leaf sizes upward, and reweigh repairs those sums after size changes. pick then pops the
 * heaviest node from a heap, pushes its children in its place, and repeats while the budget
 * allows; whatever is still in the heap becomes rest tiles. The code relies on each parent having
 * a lower index than its children.
 */
#include "internal/lens/treemap/pick.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace vantrel::treemap {

void weigh(const Tree& tree, weights& w) {
  size_t n = tree.Nodes.size();
  w.totals.assign(n, 0.0);
  w.start.assign(n + 1, 0);
  w.kids.assign(n, 0);
  w.tops.clear();
  for (size_t i = 0; i < n; i++) {
    int64_t p = tree.Nodes[i].Parent;
    if (p >= 0) {
      // Counts go one slot late so that the running sum below turns them into range starts.
      // Parents -1, 0, 0, 1, 1 count to 0, 2, 2, 0, 0, 0 and sum to 0, 2, 4, 4, 4, 4: node 1's
      // children are kids[2] and kids[3].
      w.start[p + 1]++;
    } else {
      w.tops.push_back(static_cast<int64_t>(i));
    }
  }
  for (size_t i = 0; i < n; i++) w.start[i + 1] += w.start[i];
  std::vector<int64_t>& fill = w.kids;
  {
    // Place each child at the next free slot of its parent's range, in index order.
    std::vector<int64_t> cursor(w.start.begin(), w.start.end() - 1);
    for (size_t i = 0; i < n; i++) {
      int64_t p = tree.Nodes[i].Parent;
      if (p >= 0) fill[cursor[p]++] = static_cast<int64_t>(i);
    }
  }
  // Going backward, a node's total is final before it is added to its parent's.
  for (size_t j = n; j-- > 0;) {
    const Node& node = tree.Nodes[j];
    bool leaf = w.start[j] == w.start[j + 1];
    // NaN fails the comparison with 0, so it weighs nothing, like negative sizes.
    if (leaf && node.Size > 0 && !std::isinf(node.Size)) w.totals[j] = node.Size;
    if (node.Parent >= 0) w.totals[node.Parent] += w.totals[j];
  }
}

void reweigh(const Tree& tree, weights& w, std::span<const int32_t> changed) {
  std::vector<int64_t> up;
  for (int32_t j : changed) {
    if (w.start[j] != w.start[j + 1]) continue;  // a group's own size does not count
    double size = tree.Nodes[j].Size;
    double total = size > 0 && !std::isinf(size) ? size : 0;
    // An unchanged total spares its ancestors, and a duplicate in changed ends here.
    if (total == w.totals[j]) continue;
    w.totals[j] = total;
    for (int64_t p = tree.Nodes[j].Parent; p >= 0; p = tree.Nodes[p].Parent) up.push_back(p);
  }
  // Children stand after their parents: from the last ancestor back, each
  // sums children that are final, from its last child to its first as weigh
  // adds them.
  std::sort(up.begin(), up.end(), std::greater<>());
  up.erase(std::unique(up.begin(), up.end()), up.end());
  for (int64_t p : up) {
    double sum = 0;
    // Floating-point sums depend on the order of addition, so another order could differ from
    // weigh in the last bits.
    for (int64_t k = w.start[p + 1]; k-- > w.start[p];) sum += w.totals[w.kids[k]];
    w.totals[p] = sum;
  }
}

// Takes heap positions, not node indices, and is true when position i belongs nearer the root,
// which means the larger total.
bool largest::less(size_t i, size_t j) const {
  double a = (*total)[ids[i]], b = (*total)[ids[j]];
  if (a != b) return a > b;
  return ids[i] < ids[j];
}

void largest::push(int64_t x) {
  ids.push_back(x);
  size_t j = ids.size() - 1;
  while (j > 0) {
    size_t i = (j - 1) / 2;
    if (!less(j, i)) break;
    std::swap(ids[i], ids[j]);
    j = i;
  }
}

// The heap must not be empty. The last id moves to the root and sinks among the first n entries,
// while the popped one waits at the back.
int64_t largest::pop() {
  size_t n = ids.size() - 1;
  std::swap(ids[0], ids[n]);
  size_t i = 0;
  for (;;) {
    size_t j = 2 * i + 1;
    if (j >= n) break;
    if (j + 1 < n && less(j + 1, j)) j++;
    if (!less(j, i)) break;
    std::swap(ids[i], ids[j]);
    i = j;
  }
  int64_t x = ids.back();
  ids.pop_back();
  return x;
}

namespace {

// rest tiles: one per parent tile, summing the nodes left in the heap.
void rest(const Tree& tree, const largest& heap, int64_t root, const std::vector<int64_t>& positions,
          std::vector<shown>& tiles) {
  size_t first = tiles.size();
  std::vector<int64_t> restOf(positions.size() + 1, -1);  // by parent tile + 1
  for (int64_t id : heap.ids) {
    int64_t p = tree.Nodes[id].Parent;
    // A node enters the heap only as a starting node or when its parent is chosen, so positions[p]
    // is set here.
    int64_t parent = p < 0 || p == root ? -1 : positions[p];
    int64_t& at = restOf[parent + 1];
    if (at < 0) {
      at = static_cast<int64_t>(tiles.size());
      tiles.push_back(shown{-1, 0, 0, parent});
    }
    tiles[at].more++;
    tiles[at].weight += (*heap.total)[id];
  }
  std::sort(tiles.begin() + static_cast<ptrdiff_t>(first), tiles.end(),
            [](const shown& a, const shown& b) { return a.parent < b.parent; });
}

}  // namespace

std::vector<shown>& pick(const Tree& tree, int64_t root, int64_t limit, std::vector<shown>& tiles) {
  weights w;
  weigh(tree, w);
  return pick(tree, w, root, limit, tiles);
}

std::vector<shown>& pick(const Tree& tree, const weights& w, int64_t root, int64_t limit, std::vector<shown>& tiles) {
  tiles.clear();
  largest heap{{}, &w.totals};
  auto startSet = [&](auto&& f) {
    if (root < 0) {
      for (int64_t t : w.tops) f(t);
    } else {
      for (int64_t k = w.start[root]; k < w.start[root + 1]; k++) f(w.kids[k]);
    }
  };
  startSet([&](int64_t j) {
    // Nodes without weight never enter the heap, so they get no tile and are not counted in more.
    if (w.totals[j] > 0) heap.push(j);
  });
  size_t n = tree.Nodes.size();
  std::vector<bool> chosen(n, false);
  int64_t taken = 0, opened = 0;
  // One more pop can cost a tile for the node, a rest tile for its children and one for the
  // starting level, hence the 3. With limit 5 and one group of ten leaves, the group passes at 0 +
  // 0 + 3, the first leaf at 1 + 1 + 3, and the next fails at 2 + 1 + 3.
  while (!heap.ids.empty() && taken + opened + 3 <= limit) {
    int64_t j = heap.pop();
    chosen[j] = true;
    if (w.start[j] < w.start[j + 1]) {
      for (int64_t k = w.start[j]; k < w.start[j + 1]; k++) {
        if (w.totals[w.kids[k]] > 0) heap.push(w.kids[k]);
      }
      opened++;
    }
    taken++;
  }
  std::vector<int64_t> positions(n, -1);
  for (size_t j = 0; j < n; j++) {
    if (!chosen[j]) continue;
    int64_t p = tree.Nodes[j].Parent;
    // The root itself gets no tile, so its children stand at the top.
    int64_t parent = p < 0 || p == root ? -1 : positions[p];
    positions[j] = static_cast<int64_t>(tiles.size());
    tiles.push_back(shown{static_cast<int64_t>(j), 0, w.totals[j], parent});
  }
  rest(tree, heap, root, positions, tiles);
  return tiles;
}

}  // namespace vantrel::treemap
