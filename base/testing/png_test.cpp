/*
 * Writes generated images to a per-process scratch directory, reads them back byte for byte, then
 * probes the comparison's limits with two known changes.
 */
#include "base/testing/png.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vantrel::base {
namespace {

// The bytes step by 7 and wrap at 256 (byte 37 is 259 - 256 = 3), so neighbouring bytes differ and
// a swapped channel order would show.
Image ramp(int w, int h, int channels) {
  Image img{w, h, channels, {}};
  for (int i = 0; i < w * h * channels; i++) img.Pix.push_back(static_cast<uint8_t>(i * 7));
  return img;
}

TEST(PNG, RoundTripAndCompare) {
  auto dir = std::filesystem::temp_directory_path() / ("png_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (int channels : {1, 3, 4}) {
    Image img = ramp(5, 3, channels);
    std::string path = (dir / ("ramp" + std::to_string(channels) + ".png")).string();
    ASSERT_FALSE(WritePNG(path, img));
    auto back = ReadPNG(path);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Channels, channels);
    EXPECT_EQ(back->Pix, img.Pix);
    EXPECT_FALSE(MatchGolden(img, path, 0));
  }

  Image a = ramp(4, 4, 1), b = a;
  // Pixel 3 goes from 21 to 23 and pixel 9 from 63 to 72. Tolerance 9 accepts both, tolerance 2
  // leaves only pixel 9, which the limit of 1 allows, and tolerance 1 counts both.
  b.Pix[3] = static_cast<uint8_t>(b.Pix[3] + 2);
  b.Pix[9] = static_cast<uint8_t>(b.Pix[9] + 9);
  EXPECT_FALSE(CompareImages(a, b, 9));
  EXPECT_FALSE(CompareImages(a, b, 2, 1));
  EXPECT_EQ(CompareImages(a, b, 1).Text(), "2 pixels differ by more than 1 (at most 9)");
  EXPECT_TRUE(CompareImages(a, ramp(4, 5, 1), 255));

  // A mismatch leaves this run's image beside the golden one.
  std::string golden = (dir / "golden.png").string();
  ASSERT_FALSE(WritePNG(golden, a));
  if (!std::getenv("VANTREL_UPDATE_GOLDEN")) {
    EXPECT_TRUE(MatchGolden(b, golden, 1));
    EXPECT_TRUE(std::filesystem::exists(golden + ".got.png"));
  }
  EXPECT_FALSE(ReadPNG((dir / "missing.png").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::base
