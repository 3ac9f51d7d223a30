#include "internal/text/atlas.h"

#include <gtest/gtest.h>

namespace vantrel::text {

// Found by argument-dependent lookup, so outside the unnamed namespace.
static bool operator==(const Entry& a, const Entry& b) {
  return a.Page == b.Page && a.X == b.X && a.Y == b.Y && a.W == b.W && a.H == b.H && a.OffX == b.OffX &&
         a.OffY == b.OffY;
}

namespace {

GlyphKey key(int gid) { return {0, static_cast<uint16_t>(gid), 13 * 64}; }

TEST(Atlas, ShelfPacking) {
  Atlas a(64, 2);
  EXPECT_EQ(a.Pages(), 0);
  auto e1 = a.Place(key(1), 10, 12, -1, -9);
  auto e2 = a.Place(key(2), 20, 5, 0, 0);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(*e1, (Entry{0, 1, 1, 10, 12, -1, -9}));
  EXPECT_EQ(e2->X, 1 + 10 + 1);
  EXPECT_EQ(e2->Y, 1);
  EXPECT_EQ(Rect(*e1), (PixelRect{1, 1, 11, 13}));
  // 33 + 30 + 1 > 64: a new shelf one pixel below the tallest (12) bitmap.
  auto e3 = a.Place(key(3), 30, 4, 0, 0);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->X, 1 + 10 + 1 + 20 + 1);
  auto e4 = a.Place(key(4), 30, 4, 0, 0);
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->X, 1);
  EXPECT_EQ(e4->Y, 1 + 12 + 1);
  EXPECT_EQ(a.Pages(), 1);
  EXPECT_TRUE(a.Dirty(0));
  a.ClearDirty(0);
  EXPECT_FALSE(a.Dirty(0));
  // Too tall for what is left of the page: a second page.
  auto e5 = a.Place(key(5), 8, 50, 0, 0);
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5->Page, 1);
  EXPECT_EQ(e5->X, 1);
  EXPECT_EQ(a.Len(), 5u);
  ASSERT_NE(a.Lookup(key(4)), nullptr);
  EXPECT_EQ(*a.Lookup(key(4)), *e4);
  EXPECT_EQ(a.Lookup(key(9)), nullptr);
}

TEST(Atlas, Sizes) {
  struct Case {
    int w, h;
    const char* err;  // nullptr: fits
  };
  const Case cases[] = {
      {1022, 10, nullptr},
      {1023, 10, "text: 1023×10 glyph exceeds 1024px atlas page"},
      {10, 1023, "text: 10×1023 glyph exceeds 1024px atlas page"},
      {0, 10, nullptr},
      {-3, 5, nullptr},
  };
  for (const auto& c : cases) {
    Atlas a(0, 0);
    EXPECT_EQ(a.PageSize(), 1024);
    auto e = a.Place(key(1), c.w, c.h, 2, 3);
    if (c.err) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Text(), c.err);
      EXPECT_EQ(a.Len(), 0u);
    } else {
      ASSERT_TRUE(e) << e.error().Text();
      EXPECT_EQ(a.Len(), 1u);
      if (c.w <= 0) {
        // An empty glyph is stored, has no pixels and makes no page.
        EXPECT_EQ(*e, (Entry{0, 0, 0, 0, 0, 2, 3}));
        EXPECT_EQ(a.Pages(), 0);
        ASSERT_NE(a.Lookup(key(1)), nullptr);
      } else {
        EXPECT_EQ(a.Pages(), 1);
      }
    }
  }
}

TEST(Atlas, FullAndEviction) {
  // One page that takes exactly two 20×30 bitmaps, side by side.
  Atlas a(43, 1);
  ASSERT_TRUE(a.Place(key(1), 20, 30, 0, 0));
  ASSERT_TRUE(a.Place(key(2), 20, 30, 0, 0));
  ASSERT_TRUE(a.Place(key(9), 0, 0, 0, 0));
  auto full = a.Place(key(3), 20, 30, 0, 0);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrAtlasFull));
  EXPECT_EQ(full.error().Text(), "text: glyph atlas full for this frame");

  a.PagePixels(0)[5 * 43 + 5] = 200;
  a.ClearDirty(0);
  a.BeginFrame();
  auto e = a.Place(key(3), 20, 30, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->X, 1);
  EXPECT_EQ(e->Y, 1);
  EXPECT_EQ(a.Lookup(key(1)), nullptr);
  EXPECT_EQ(a.Lookup(key(2)), nullptr);
  EXPECT_NE(a.Lookup(key(9)), nullptr);  // empty entries outlive evictions
  EXPECT_EQ(a.Page(0)[5 * 43 + 5], 0);
  EXPECT_TRUE(a.Dirty(0));

  a.Reset();
  EXPECT_EQ(a.Pages(), 0);
  EXPECT_EQ(a.Len(), 0u);
}

TEST(Atlas, LeastRecentlyUsedPage) {
  // Each page holds one 30×30 bitmap.
  Atlas a(40, 2);
  ASSERT_TRUE(a.Place(key(1), 30, 30, 0, 0));
  ASSERT_TRUE(a.Place(key(2), 30, 30, 0, 0));
  a.BeginFrame();
  // Equal lastUsed: the page made first goes.
  auto e = a.Place(key(3), 30, 30, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Page, 0);
  EXPECT_EQ(a.Lookup(key(1)), nullptr);
  a.BeginFrame();
  // A look-up marks its page as used: page 1 (key 2) is now older than 0.
  ASSERT_NE(a.Lookup(key(3)), nullptr);
  a.BeginFrame();
  ASSERT_NE(a.Lookup(key(3)), nullptr);
  e = a.Place(key(4), 30, 30, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Page, 1);
  EXPECT_EQ(a.Lookup(key(2)), nullptr);
  EXPECT_NE(a.Lookup(key(3)), nullptr);
}

}  // namespace
}  // namespace vantrel::text
