#include "internal/lens/treemap/pick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/pcg.h"

namespace vantrel::treemap {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A tree from (parent, size) pairs; kind nodes are those with parent -1.
Tree tree(std::vector<std::pair<int64_t, double>> nodes) {
  Tree t;
  for (auto [p, s] : nodes) t.Nodes.push_back(Node{{}, {}, p, s, kNaN});
  return t;
}

// "node/more/weight/parent" per tile.
std::vector<std::string> dump(const std::vector<shown>& tiles) {
  std::vector<std::string> out;
  for (const shown& s : tiles) {
    char buf[96];
    snprintf(buf, sizeof buf, "%lld/%lld/%g/%lld", (long long)s.node, (long long)s.more, s.weight,
             (long long)s.parent);
    out.push_back(buf);
  }
  return out;
}

TEST(Pick, EverythingFitsInIndexOrder) {
  // kind 0 holds 1 (holding 3, 4) and 2; node 5 has size 0 and gets nothing.
  Tree t = tree({{-1, kNaN}, {0, 100}, {0, 2}, {1, 3}, {1, 4}, {0, 0}});
  std::vector<shown> tiles{{7, 7, 7, 7}};
  pick(t, -1, 2000, tiles);
  EXPECT_EQ(dump(tiles), (std::vector<std::string>{"0/0/9/-1", "1/0/7/0", "2/0/2/0", "3/0/3/1", "4/0/4/1"}));
}

TEST(Pick, ABudgetOfFiveOverTenLeaves) {
  std::vector<std::pair<int64_t, double>> nodes{{-1, kNaN}};
  for (int i = 1; i <= 10; i++) nodes.push_back({0, double(i)});
  Tree t = tree(nodes);
  std::vector<shown> tiles;
  pick(t, -1, 5, tiles);
  EXPECT_EQ(dump(tiles), (std::vector<std::string>{"0/0/55/-1", "10/0/10/0", "-1/9/45/0"}));
}

TEST(Pick, DrilledInChildrenAreTheTopLevel) {
  Tree t = tree({{-1, kNaN}, {-1, kNaN}, {0, 5}, {1, kNaN}, {3, 2}, {3, 1}});
  std::vector<shown> tiles;
  pick(t, 3, 2000, tiles);
  EXPECT_EQ(dump(tiles), (std::vector<std::string>{"4/0/2/-1", "5/0/1/-1"}));
  // And the rest of a drilled-in level stands at the top too.
  pick(t, 3, 3, tiles);
  EXPECT_EQ(dump(tiles), (std::vector<std::string>{"4/0/2/-1", "-1/1/1/-1"}));
}

TEST(Pick, BadSizesWeighNothingAndAreNotSummed) {
  Tree t = tree({{-1, kNaN}, {0, 4}, {0, 0}, {0, -3}, {0, kNaN}, {0, kInf}, {0, 1}, {0, 1}});
  std::vector<shown> tiles;
  pick(t, -1, 5, tiles);
  // Kind, the 4, then a rest tile with the two 1s only.
  EXPECT_EQ(dump(tiles), (std::vector<std::string>{"0/0/6/-1", "1/0/4/0", "-1/2/2/0"}));
  // A group's own size never counts.
  Tree g = tree({{-1, kNaN}, {0, 1000}, {1, 2}});
  pick(g, -1, 2000, tiles);
  EXPECT_EQ(dump(tiles), (std::vector<std::string>{"0/0/2/-1", "1/0/2/0", "2/0/2/1"}));
}

TEST(Pick, EqualTotalsByIndex) {
  Tree t = tree({{-1, kNaN}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}});
  std::vector<shown> tiles;
  pick(t, -1, 6, tiles);
  EXPECT_EQ(dump(tiles), (std::vector<std::string>{"0/0/5/-1", "1/0/1/0", "2/0/1/0", "-1/3/3/0"}));
}

TEST(Largest, PopsByTotalThenIndex) {
  std::vector<double> total{1, 5, 3, 5, 0.5, 3};
  largest h{{}, &total};
  for (int64_t i : {4, 0, 5, 1, 2, 3}) h.push(i);
  std::vector<int64_t> got;
  while (!h.ids.empty()) got.push_back(h.pop());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 2, 5, 0, 4}));
}

// Random forests under random budgets: the list fits the budget, parents
// come first, and the top-level weights sum to the whole positive weight.
TEST(Pick, RandomForests) {
  base::PCG rng(51, 134);
  std::vector<shown> tiles;
  for (int round = 0; round < 50; round++) {
    int kinds = 1 + rng.IntN(4), n = kinds + rng.IntN(400);
    std::vector<std::pair<int64_t, double>> nodes;
    for (int i = 0; i < n; i++) {
      if (i < kinds) {
        nodes.push_back({-1, kNaN});
      } else {
        nodes.push_back({rng.IntN(i), rng.IntN(8) == 0 ? kNaN : double(1 + rng.IntN(100))});
      }
    }
    Tree t = tree(nodes);
    weights w;
    weigh(t, w);
    double all = 0;
    for (int64_t k : w.tops) all += w.totals[k];
    int64_t limit = 3 + rng.IntN(60);
    pick(t, -1, limit, tiles);
    ASSERT_LE(int64_t(tiles.size()), limit);
    double top = 0;
    for (size_t i = 0; i < tiles.size(); i++) {
      ASSERT_LT(tiles[i].parent, int64_t(i));
      if (tiles[i].parent < 0) top += tiles[i].weight;
      if (tiles[i].parent >= 0) {
        ASSERT_GE(tiles[tiles[i].parent].node, 0);
      }
    }
    EXPECT_NEAR(top, all, 1e-9 * all) << round;

    // New sizes for some nodes, groups among them: reweighing gives the
    // very totals of a new weigh.
    std::vector<int32_t> changed;
    for (int k = 0; k < 1 + rng.IntN(20); k++) {
      int32_t j = int32_t(rng.IntN(n));
      const double sizes[] = {kNaN, kInf, -1, 0, 1e-300, double(1 + rng.IntN(1000)) / 7};
      t.Nodes[size_t(j)].Size = sizes[rng.IntN(6)];
      changed.push_back(j);
    }
    reweigh(t, w, changed);
    weights fresh;
    weigh(t, fresh);
    ASSERT_EQ(w.totals.size(), fresh.totals.size());
    for (size_t j = 0; j < w.totals.size(); j++) {
      ASSERT_EQ(w.totals[j], fresh.totals[j]) << round << " node " << j;
    }
  }
}

}  // namespace
}  // namespace vantrel::treemap
