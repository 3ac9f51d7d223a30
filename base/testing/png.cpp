/*
 * Moves 8-bit images between memory and PNG files through libpng's simplified API and compares two
 * of them pixel by pixel. MatchGolden ties these together: it reads the golden image, compares,
 * and on failure saves the new picture beside it.
 */
#include "base/testing/png.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace vantrel::base {

namespace {

png_uint_32 formatOf(int channels) {
  switch (channels) {
    case 1: return PNG_FORMAT_GRAY;
    case 2: return PNG_FORMAT_GA;
    case 3: return PNG_FORMAT_RGB;
    default: return PNG_FORMAT_RGBA;
  }
}

}  // namespace

Error WritePNG(const std::string& path, const Image& img) {
  // libpng gets only a pointer and works out the extent from width, height and format, so a Pix of
  // another size is refused before it could read past the end.
  if (img.Channels < 1 || img.Channels > 4 || img.W <= 0 || img.H <= 0 ||
      img.Pix.size() != static_cast<size_t>(img.W) * img.H * img.Channels) {
    return Errorf("png %s: bad image %dx%d with %d channels", path, img.W, img.H, img.Channels);
  }
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(img.W);
  p.height = static_cast<png_uint_32>(img.H);
  p.format = formatOf(img.Channels);
  if (!png_image_write_to_file(&p, path.c_str(), 0, img.Pix.data(), 0, nullptr)) {
    Error err = Errorf("png %s: %s", path, p.message);
    png_image_free(&p);
    return err;
  }
  return {};
}

Result<Image> ReadPNG(const std::string& path) {
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&p, path.c_str())) {
    Error err = Errorf("png %s: %s", path, p.message);
    png_image_free(&p);
    return Fail(err);
  }
  Image img;
  img.W = static_cast<int>(p.width);
  img.H = static_cast<int>(p.height);
  img.Channels = static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(p.format));
  // Replacing the format the file came with makes libpng convert palette and 16-bit data to one
  // byte per channel. It must come before the resize, as PNG_IMAGE_SIZE is computed from p.format.
  p.format = formatOf(img.Channels);
  img.Pix.resize(PNG_IMAGE_SIZE(p));
  if (!png_image_finish_read(&p, nullptr, img.Pix.data(), 0, nullptr)) {
    Error err = Errorf("png %s: %s", path, p.message);
    png_image_free(&p);
    return Fail(err);
  }
  return img;
}

Error CompareImages(const Image& got, const Image& want, int tolerance, int maxPixels) {
  if (got.W != want.W || got.H != want.H || got.Channels != want.Channels) {
    return Errorf("image is %dx%d with %d channels, want %dx%d with %d", got.W, got.H, got.Channels, want.W, want.H,
                  want.Channels);
  }
  int differing = 0, worst = 0;
  const size_t n = static_cast<size_t>(got.W) * got.H;
  const int c = got.Channels;
  for (size_t i = 0; i < n; i++) {
    int d = 0;
    // The largest channel difference stands for the pixel, so one that is off in three channels
    // counts once. The bytes are promoted to int: 2 - 200 gives -198 and not a wrapped value.
    for (int k = 0; k < c; k++) d = std::max(d, std::abs(got.Pix[i * c + k] - want.Pix[i * c + k]));
    worst = std::max(worst, d);
    if (d > tolerance) differing++;
  }
  if (differing > maxPixels) {
    return Errorf("%d pixels differ by more than %d (at most %d)", differing, tolerance, worst);
  }
  return {};
}

Error MatchGolden(const Image& got, const std::string& path, int tolerance, int maxPixels) {
  if (std::getenv("VANTREL_UPDATE_GOLDEN")) return WritePNG(path, got);
  auto want = ReadPNG(path);
  // A golden file that cannot be read takes the same path as a mismatch, so a new test's first run
  // leaves its picture too.
  Error err = want ? CompareImages(got, *want, tolerance, maxPixels) : want.error();
  if (err) {
    std::string gotPath = path + ".got.png";
    if (Error w = WritePNG(gotPath, got)) return JoinErrors(err, w);
    return Errorf("%s: %w (this run's image: %s)", path, err, gotPath);
  }
  return {};
}

}  // namespace vantrel::base
