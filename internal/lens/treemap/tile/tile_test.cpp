#include "internal/lens/treemap/tile/tile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/pcg.h"
#include "base/testing/alloc_counter.h"

namespace vantrel::tile {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expectRect(const draw::Rect& got, draw::Rect want) {
  EXPECT_FLOAT_EQ(got.X, want.X);
  EXPECT_FLOAT_EQ(got.Y, want.Y);
  EXPECT_FLOAT_EQ(got.W, want.W);
  EXPECT_FLOAT_EQ(got.H, want.H);
}

bool inside(const draw::Rect& in, const draw::Rect& out, float eps) {
  return in.X >= out.X - eps && in.Y >= out.Y - eps && in.X + in.W <= out.X + out.W + eps &&
         in.Y + in.H <= out.Y + out.H + eps;
}

TEST(Place, EmptyList) {
  Layout l;
  ASSERT_FALSE(l.Place({}, {0, 0, 100, 100}, {4, 16}));
  EXPECT_TRUE(l.Tiles.empty());
  EXPECT_EQ(l.Omitted, 0);
}

TEST(Place, SingleItemFillsTheRectangle) {
  Layout l;
  std::vector<Item> items{{-1, 7}};
  ASSERT_FALSE(l.Place(items, {10, 20, 100, 50}, {4, 16}));
  expectRect(l.Tiles[0].Rect, {10, 20, 100, 50});
  expectRect(l.Tiles[0].Content(), {10, 20, 100, 50});
  EXPECT_TRUE(l.Tiles[0].Shown);
  EXPECT_FALSE(l.Tiles[0].Group);
  EXPECT_EQ(l.Tiles[0].Header, 0);
}

TEST(Place, TwoEqualItemsInATwoToOneRectangleAreSquares) {
  Layout l;
  std::vector<Item> items{{-1, 1}, {-1, 1}};
  ASSERT_FALSE(l.Place(items, {0, 0, 200, 100}, {0, 0}));
  expectRect(l.Tiles[0].Rect, {0, 0, 100, 100});
  expectRect(l.Tiles[1].Rect, {100, 0, 100, 100});
  // With a gap they sit one gap apart and keep the outer edges.
  ASSERT_FALSE(l.Place(items, {0, 0, 200, 100}, {4, 0}));
  expectRect(l.Tiles[0].Rect, {0, 0, 98, 100});
  expectRect(l.Tiles[1].Rect, {102, 0, 98, 100});
}

TEST(Place, ParentsOutOfOrderFailAndKeepTheLayout) {
  Layout l;
  std::vector<Item> good{{-1, 1}, {0, 2}};
  ASSERT_FALSE(l.Place(good, {0, 0, 50, 50}, {0, 0}));
  std::vector<Layout> before{l};
  struct Case {
    const char* name;
    std::vector<Item> items;
  } cases[] = {
      {"parent -2", {{-1, 1}, {-2, 1}}},
      {"own index", {{-1, 1}, {1, 1}}},
      {"later parent", {{1, 1}, {-1, 1}}},
  };
  for (const Case& c : cases) {
    base::Error err = l.Place(c.items, {0, 0, 10, 10}, {0, 0});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), "tile: every parent must come before its children") << c.name;
    ASSERT_EQ(l.Tiles.size(), 2u) << c.name;
    expectRect(l.Tiles[1].Rect, before[0].Tiles[1].Rect);
    EXPECT_TRUE(l.Tiles[0].Group) << c.name;
  }
}

TEST(Place, BadWeightsAreOmitted) {
  for (double w : {0.0, -1.0, kNaN, kInf, -kInf}) {
    Layout l;
    std::vector<Item> items{{-1, 1}, {-1, w}};
    ASSERT_FALSE(l.Place(items, {0, 0, 100, 100}, {2, 0}));
    EXPECT_FALSE(l.Tiles[1].Shown) << w;
    expectRect(l.Tiles[1].Rect, {0, 0, 0, 0});
    EXPECT_EQ(l.Omitted, 1) << w;
    // The good item takes the whole rectangle.
    expectRect(l.Tiles[0].Rect, {0, 0, 100, 100});
  }
  // A group whose children are all omitted is hidden whatever its own weight.
  Layout l;
  std::vector<Item> items{{-1, 1}, {-1, 50}, {1, 0}, {1, kNaN}};
  ASSERT_FALSE(l.Place(items, {0, 0, 100, 100}, {0, 0}));
  EXPECT_TRUE(l.Tiles[1].Group);
  EXPECT_FALSE(l.Tiles[1].Shown);
  EXPECT_EQ(l.Omitted, 3);
  expectRect(l.Tiles[0].Rect, {0, 0, 100, 100});
}

TEST(Place, AGroupWeighsItsChildrenNotItself) {
  Layout l;
  // Group 0 (own weight 100) holds 1 and 2; leaf 3 weighs 3: both halves.
  std::vector<Item> items{{-1, 100}, {0, 1}, {0, 2}, {-1, 3}};
  ASSERT_FALSE(l.Place(items, {0, 0, 200, 100}, {0, 0}));
  EXPECT_FLOAT_EQ(l.Tiles[0].Rect.W * l.Tiles[0].Rect.H, 10000);
  EXPECT_FLOAT_EQ(l.Tiles[3].Rect.W * l.Tiles[3].Rect.H, 10000);
  EXPECT_NEAR(l.Tiles[2].Rect.W * l.Tiles[2].Rect.H, 2 * l.Tiles[1].Rect.W * l.Tiles[1].Rect.H, 1e-2);
}

TEST(Place, HeaderOnlyFromTwiceItsHeight) {
  struct Case {
    float h;
    float header;
  } cases[] = {{40, 10}, {20, 10}, {19.5f, 0}};
  for (const Case& c : cases) {
    Layout l;
    std::vector<Item> items{{-1, 0}, {0, 1}};
    ASSERT_FALSE(l.Place(items, {0, 0, 100, c.h}, {4, 10}));
    const Tile& g = l.Tiles[0];
    EXPECT_EQ(g.Header, c.header) << c.h;
    // The child starts half a gap below the header band (or the top edge)
    // and ends one gap inside the group's other edges.
    expectRect(l.Tiles[1].Rect, {4, c.header + 2, 92, c.h - c.header - 6});
    expectRect(g.Content(), {2, c.header, 96, c.h - c.header - 2});
  }
}

TEST(Place, ZeroSizedRectanglePutsKidsAtItsCorner) {
  Layout l;
  std::vector<Item> items{{-1, 1}, {-1, 2}, {1, 1}};
  ASSERT_FALSE(l.Place(items, {5, 6, 0, 30}, {0, 8}));
  for (const Tile& t : l.Tiles) {
    EXPECT_TRUE(t.Shown);
    expectRect(t.Rect, {5, 6, 0, 0});
  }
}

// Random forests: nesting, areas in proportion to weight, equal ties
// ordered by index, and no allocation once the lists have grown.
TEST(Place, RandomForests) {
  base::PCG rng(51, 132);
  for (int round = 0; round < 40; round++) {
    int n = 1 + rng.IntN(300);
    std::vector<Item> items(n);
    for (int i = 0; i < n; i++) {
      items[i].Parent = i == 0 || rng.IntN(3) == 0 ? -1 : rng.IntN(i);
      // Small integer weights make ties common.
      items[i].Weight = rng.IntN(10) == 0 ? 0 : 1 + rng.IntN(5);
    }
    draw::Rect r{3, 7, float(50 + rng.IntN(500)), float(50 + rng.IntN(500))};
    Layout l;
    ASSERT_FALSE(l.Place(items, r, {0, 0}));
    std::vector<double> total(n, 0);
    for (int i = n - 1; i >= 0; i--) {
      bool group = false;
      for (int j = i + 1; j < n; j++) group |= items[j].Parent == i;
      if (!group) total[i] = items[i].Weight;
      if (items[i].Parent >= 0) total[items[i].Parent] += total[i];
    }
    double all = 0;
    for (int i = 0; i < n; i++) {
      if (items[i].Parent < 0) all += total[i];
    }
    for (int i = 0; i < n; i++) {
      const Tile& t = l.Tiles[i];
      ASSERT_EQ(t.Shown, total[i] > 0) << i;
      if (!t.Shown) continue;
      // Without gaps or headers every tile's area is its share of r.
      double want = total[i] / all * r.W * r.H;
      EXPECT_NEAR(double(t.Rect.W) * t.Rect.H, want, 1e-4 * r.W * r.H) << "round " << round << " item " << i;
      if (items[i].Parent >= 0) {
        EXPECT_TRUE(inside(t.Rect, l.Tiles[items[i].Parent].Content(), 1e-3f)) << i;
      } else {
        EXPECT_TRUE(inside(t.Rect, r, 1e-3f)) << i;
      }
    }
    // Same input, same rectangles, also with gaps and headers, and a warm
    // layout allocates nothing.
    ASSERT_FALSE(l.Place(items, r, {2, 12}));
    Layout again;
    ASSERT_FALSE(again.Place(items, r, {2, 12}));
    base::AllocCounter allocs;
    ASSERT_FALSE(l.Place(items, r, {2, 12}));
    if (base::AllocCounter::Supported()) {
      EXPECT_EQ(allocs.Count(), 0u);
    }
    for (int i = 0; i < n; i++) {
      const draw::Rect &a = l.Tiles[i].Rect, &b = again.Tiles[i].Rect;
      ASSERT_TRUE(a.X == b.X && a.Y == b.Y && a.W == b.W && a.H == b.H) << i;
    }
  }
}

TEST(Place, EqualWeightsOrderedByIndex) {
  Layout l;
  std::vector<Item> items{{-1, 1}, {-1, 2}, {-1, 1}, {-1, 1}};
  ASSERT_FALSE(l.Place(items, {0, 0, 100, 100}, {0, 0}));
  // The heaviest first, then 0, 2, 3: each starts at or after the one before.
  auto pos = [&](int i) { return l.Tiles[i].Rect.X * 1000 + l.Tiles[i].Rect.Y; };
  EXPECT_LT(pos(1), pos(0));
  EXPECT_LT(pos(0), pos(2));
  EXPECT_LT(pos(2), pos(3));
}

}  // namespace
}  // namespace vantrel::tile
