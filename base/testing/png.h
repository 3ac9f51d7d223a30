#pragma once
// PNG files for image tests: write what a test drew, read a golden image back
// and compare the two with a tolerance. With VANTREL_UPDATE_GOLDEN set in the
// environment, MatchGolden rewrites the golden file instead of comparing.
// Plain functions; any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

// Rows packed top to bottom, Channels bytes a pixel: 1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA.
struct Image {
  int W = 0, H = 0, Channels = 1;
  std::vector<uint8_t> Pix;
};

[[nodiscard]] Error WritePNG(const std::string& path, const Image& img);
// Reads a PNG in its own channel count (palette images as RGB or RGBA).
[[nodiscard]] Result<Image> ReadPNG(const std::string& path);

// Success when the images have the same size and channels and at most
// maxPixels pixels have a channel differing by more than tolerance; the
// error says how many differ and by how much at most.
[[nodiscard]] Error CompareImages(const Image& got, const Image& want, int tolerance, int maxPixels = 0);

// Compares got with the golden PNG at path; on a mismatch the image is also
// written beside it as <path>.got.png for a look. With VANTREL_UPDATE_GOLDEN
// set, writes the golden file and succeeds.
[[nodiscard]] Error MatchGolden(const Image& got, const std::string& path, int tolerance, int maxPixels = 0);

}  // namespace vantrel::base
