/*
 * Checks that the embedded fonts are present and of the expected format, and that unknown families
 * and weights are reported as errors.
 */
#include "internal/theme/fonts.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace vantrel::theme {
namespace {

// The sfnt tag that opens a font file: CFF OpenType or TrueType outlines.
std::string tag(std::string_view data) { return std::string(data.substr(0, 4)); }

TEST(FontData, EveryFamilyAndWeight) {
  // The explicit length matters: without it the string would end at the leading null byte and be
  // empty.
  const std::string cff = "OTTO", truetype("\0\1\0\0", 4);
  for (Weight w : {Weight::Regular, Weight::Medium, Weight::SemiBold}) {
    auto inter = FontData("Inter", w);
    auto mono = FontData("JetBrains Mono", w);
    ASSERT_TRUE(inter && mono) << base::Sprintf("%v", w);
    EXPECT_EQ(tag(*inter), cff);
    EXPECT_EQ(tag(*mono), truetype);
    // A size floor catches a file that has the right tag but almost no content.
    EXPECT_GT(inter->size(), 10000u);
    EXPECT_GT(mono->size(), 10000u);
  }
  // Each weight is its own file.
  EXPECT_NE(FontData("Inter", Weight::Regular)->data(), FontData("Inter", Weight::SemiBold)->data());
  EXPECT_EQ(tag(FallbackFontData()), truetype);
  EXPECT_EQ(FallbackFamily(), "DejaVu Sans");
}

TEST(FontData, UnknownFamily) {
  // "inter" pins down that family names match case-sensitively.
  for (const char* family : {"Comic", "inter", ""}) {
    auto f = FontData(family, Weight::Regular);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), base::Sprintf("theme: unknown font family %q", family));
  }
  // One past SemiBold: this has to come back as an error, where building a file name from it would
  // abort.
  EXPECT_FALSE(FontData("Inter", static_cast<Weight>(3)));
}

}  // namespace
}  // namespace vantrel::theme
