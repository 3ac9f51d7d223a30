#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/testing/png.h"
#include "internal/text/text.h"

namespace vantrel::text {
namespace {

using theme::Weight;

std::unique_ptr<System> newGlyphSystem(Options o = {}) {
  auto s = System::New(o);
  if (!s) ADD_FAILURE() << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

text::Glyph first(System& s, std::string_view text, const Style& style) {
  return s.Run(s.Shape(text, style))->Glyphs.at(0);
}

TEST(Glyph, Sizes) {
  auto s = newGlyphSystem();
  const Style inter{"Inter", Weight::Regular, 13};
  const text::Glyph m = first(*s, "M", inter);

  auto e = s->Glyph(m, 13);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(s->Atlas().Pages(), 1);
  EXPECT_EQ(e->X, 1);
  EXPECT_EQ(e->Y, 1);
  // An M of 13 px: about 9-10 px tall, standing on the baseline.
  EXPECT_GE(e->H, 9);
  EXPECT_LE(e->H, 12);
  EXPECT_LT(e->OffY, -8);
  EXPECT_GE(e->OffY + e->H, 0);
  EXPECT_LE(e->OffY + e->H, 1);
  EXPECT_EQ(s->Atlas().Len(), 1u);

  // Found again without a second placement, also through the scale: 6.5 at
  // scale 2 is the same 13 device pixels.
  auto again = s->Glyph(m, 13);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->X, e->X);
  s->SetScale(2);
  ASSERT_TRUE(s->Glyph(m, 6.5f));
  EXPECT_EQ(s->Atlas().Len(), 1u);
  s->SetScale(1);

  // One 64th of a pixel apart: two keys.
  ASSERT_TRUE(s->Glyph(m, 13 + 1.0f / 64));
  EXPECT_EQ(s->Atlas().Len(), 2u);

  // A space has no outline: an empty entry, stored, and no page touched.
  s->Atlas().ClearDirty(0);
  auto space = s->Glyph(first(*s, " ", inter), 13);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->W, 0);
  EXPECT_EQ(s->Atlas().Len(), 3u);
  EXPECT_FALSE(s->Atlas().Dirty(0));

  // Sizes that are not positive numbers give the empty entry, unstored.
  for (float px : {0.0f, -13.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                   -std::numeric_limits<float>::infinity(), 1e-4f}) {
    auto z = s->Glyph(m, px);
    ASSERT_TRUE(z) << px;
    EXPECT_EQ(z->W, 0) << px;
  }
  // (1e-4 rounds to PPEM 0.)
  EXPECT_EQ(s->Atlas().Len(), 3u);

  // Too large for a page, however large: the error, nothing stored.
  for (float px : {2000.0f, 1e30f}) {
    auto big = s->Glyph(m, px);
    ASSERT_FALSE(big) << px;
    EXPECT_NE(big.error().Text().find("glyph exceeds 1024px atlas page"), std::string::npos) << big.error().Text();
  }
  EXPECT_EQ(s->Glyph(m, 2000.0f).error().Text().substr(0, 6), "text: ");
  EXPECT_EQ(s->Glyph(first(*s, " ", inter), 1e30f)->W, 0);
  EXPECT_EQ(s->Atlas().Len(), 3u);
  // A face the system does not have draws nothing.
  EXPECT_EQ(s->Glyph({9, 1, 0, 0}, 13)->W, 0);
}

TEST(Glyph, AtlasFullThroughTheSystem) {
  // Pages of 64 pixels, one of them: a few 40 px glyphs fill it.
  auto s = newGlyphSystem({.PageSide = 64, .PageLimit = 1});
  const Style mono{"JetBrains Mono", Weight::Regular, 40};
  const text::Run* r = s->Run(s->Shape("ABCDEFGH", mono));
  ASSERT_NE(r, nullptr);
  int placed = 0;
  base::Error full;
  for (const auto& g : r->Glyphs) {
    auto e = s->Glyph(g, 40);
    if (!e) {
      full = e.error();
      break;
    }
    placed++;
  }
  ASSERT_TRUE(base::Is(full, ErrAtlasFull)) << full.Text();
  ASSERT_GT(placed, 0);
  // Next frame the page is evicted and its glyphs are drawn again.
  s->BeginFrame();
  auto e = s->Glyph(r->Glyphs[static_cast<size_t>(placed)], 40);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->X, 1);
  EXPECT_EQ(s->Atlas().Len(), 1u);
}

// A line in each of the seven faces at 13 and 20 px, as the atlas page
// holds it. Look at internal/text/testdata/atlas_page.png after a change.
TEST(Glyph, GoldenPage) {
  auto s = newGlyphSystem();
  const std::string latin = "Vantrel 0123456789 fox: {jumps} & quick @ 12.5 ms";
  for (float size : {13.0f, 20.0f}) {
    for (const char* family : {"Inter", "JetBrains Mono"}) {
      for (Weight w : {Weight::Regular, Weight::Medium, Weight::SemiBold}) {
        const text::Run* r = s->Run(s->Shape(latin, {family, w, size}));
        ASSERT_NE(r, nullptr);
        for (const auto& g : r->Glyphs) ASSERT_TRUE(s->Glyph(g, size));
      }
    }
    // Armenian and Hebrew: only the fallback has them.
    const text::Run* r = s->Run(s->Shape("\u0532\u0561\u0580\u0565\u0582 \u05E9\u05DC\u05D5\u05DD \u263A\u2603",
                                         {"Inter", Weight::Regular, size}));
    ASSERT_NE(r, nullptr);
    for (const auto& g : r->Glyphs) ASSERT_TRUE(s->Glyph(g, size));
  }
  ASSERT_EQ(s->Atlas().Pages(), 1);
  base::Image img{1024, 1024, 1, {}};
  auto page = s->Atlas().Page(0);
  img.Pix.assign(page.begin(), page.end());
  // The rasteriser is deterministic; the tolerance absorbs float
  // differences between compilers.
  auto err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/atlas_page.png", 2, 16);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantrel::text
